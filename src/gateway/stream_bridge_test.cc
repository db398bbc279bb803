// StreamBridge through real gateways over real gRPC, with the real streams
// controller module: the set-up refusals, the exact frames on the stream
// socket, half-close in both directions and in both orders, and how a
// bridge ends when its stream, its peer or its gateway goes away.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "core/testing/spawn_fault.h"
#include "gateway/testing/stream_test_util.h"
#include "streamutil/stream_socket.h"

namespace kelmoria::gateway {
namespace {

using testing::BridgeClient;
using testing::FindWith;
using testing::PluginEnd;
using testing::StreamWorld;
using testing::StreamWorldOptions;
using testing::WaitForWith;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Strings = std::vector<std::string>;

constexpr char kRunning[] = "stream bridge running, waiting for termination signal";
constexpr char kDeleteSent[] = "successfully sent stream delete request to streams_controller";
constexpr char kCutOff[] =
    "stream bridge cut off: stream closed before the peer's half-close arrived; data may be "
    "incomplete";

// Waits until `participant` watches the deletion of `id`: a deletion
// announced before that reaches its side only with its next ping.
void WaitWatching(testing::LogCapture& logs, const std::string& participant,
                  const std::string& id) {
  EXPECT_TRUE(WaitForWith(logs, "subscribed to delete events",
                          {{"participant_id", participant}, {"stream_id", id}}));
}

// A stream created by `creator` whose bridge has joined it (as listener).
std::pair<std::string, BridgeClient> CreateAndBridge(testing::LogCapture& logs,
                                                     PluginEnd& creator) {
  auto [st, id] = creator.CreateStream();
  EXPECT_TRUE(st.ok()) << st.error_message();
  BridgeClient call = creator.OpenBridge(id);
  EXPECT_TRUE(WaitForWith(logs, kRunning, {{"plugin_id", creator.id()}, {"stream_id", id}}));
  WaitWatching(logs, creator.id(), id);
  return {id, std::move(call)};
}

// Joins `id` with a bridge of `p` (as dialer) and waits until it runs.
BridgeClient JoinBridge(testing::LogCapture& logs, PluginEnd& p, const std::string& id,
                        std::chrono::milliseconds deadline = 20s) {
  BridgeClient call = p.OpenBridge(id, deadline);
  EXPECT_TRUE(WaitForWith(logs, kRunning, {{"plugin_id", p.id()}, {"stream_id", id}}));
  WaitWatching(logs, p.id(), id);
  return call;
}

// A participant of the test itself, on the stream socket that a bridge
// sees: what it sends and receives are the raw frames.
streamutil::WrappedStreamSocketPtr JoinRaw(testing::LogCapture& logs, StreamWorld& w,
                                           const std::string& id) {
  static const logging::Logger* logger =
      new logging::Logger(logging::NewModuleLogger("test:raw-peer"));
  auto joined = streamutil::EstablishAndRegisterHandle(
      core::Context::Background(), w.shared_bus(), logger, logger, id, std::nullopt, "raw.peer");
  EXPECT_TRUE(joined.has_value()) << joined.error().Message();
  WaitWatching(logs, "raw.peer", id);
  return joined ? *joined : nullptr;
}

std::string RawReceive(streamutil::WrappedStreamSocket& raw) {
  auto got = raw.Receive(core::Context::Background(), 5s);
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  return got ? *got : "<none>";
}

// The next message the plugin receives, as BridgeClient::ReadAll spells it.
std::string ReadOne(BridgeClient& c) {
  v1::StreamData d;
  if (!c.stream->Read(&d)) return "<end>";
  return d.end_of_send() ? (d.payload().empty() ? "<eos>" : d.payload() + "<eos>") : d.payload();
}

// The cleanup reasons of the delete requests one instance's bridges sent.
Strings DeleteReasons(const testing::LogCapture& logs, const PluginEnd& p) {
  Strings out;
  for (const auto& line : FindWith(logs, kDeleteSent, {{"plugin_id", p.id()}}))
    out.push_back(line.attrs.at("reason"));
  return out;
}

bool Contains(const Strings& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(GatewayStreamBridgeTest, SetUpRefusalsSendNoDelete) {
  testing::ScopedLogCapture logs;
  StreamWorld w;
  PluginEnd& a = w.AddPlugin("alpha.aaaa1111", "alpha");
  PluginEnd& b = w.AddPlugin("beta.bbbb2222", "beta");
  PluginEnd& stranger = w.AddPlugin("idle.0000aaaa", "idle", /*registered=*/false);
  auto [st, id] = a.CreateStream();
  ASSERT_TRUE(st.ok());
  // The creator took its role already: its bridge cannot take it again.
  ASSERT_TRUE(a.Connect(id).first.ok());

  struct Case {
    const char* what;
    PluginEnd* plugin;
    std::optional<std::string> header;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"unregistered", &stranger, id, grpc::StatusCode::UNAUTHENTICATED, "plugin not registered"},
      {"no header", &b, std::nullopt, grpc::StatusCode::INVALID_ARGUMENT,
       "missing 'x-plugin-stream-id' metadata header"},
      {"empty header", &b, "", grpc::StatusCode::INVALID_ARGUMENT,
       "metadata header 'x-plugin-stream-id' cannot be empty"},
      {"unknown stream", &b, "00000000-0000-4000-8000-000000000000", grpc::StatusCode::INTERNAL,
       "failed to establish stream connection"},
      {"role taken by connect", &a, id, grpc::StatusCode::INTERNAL,
       "failed to establish stream connection"},
  };
  for (const auto& c : cases) {
    BridgeClient call = c.plugin->OpenBridge(c.header);
    grpc::Status got = call.Finish();
    EXPECT_EQ(got.error_code(), c.code) << c.what << ": " << got.error_message();
    EXPECT_EQ(got.error_message(), c.message) << c.what;
  }
  for (const auto& r : w.recorder().ControlRequests()) EXPECT_FALSE(r.starts_with("delete ")) << r;
  EXPECT_TRUE(logs->Find(kDeleteSent).empty());
  EXPECT_EQ(logs->Find("stream bridge authentication rejected").size(), 1u);
  EXPECT_EQ(logs->Find("stream bridge setup failed").size(), 2u);
  EXPECT_TRUE(w.controller().GetStream(id).has_value());
}

// The peer side here is a participant of the test, so every frame on the
// stream socket is seen byte for byte. The peer closes first, so the bridge
// outlives both half-closes until the peer leaves the stream.
TEST(GatewayStreamBridgeTest, ExactFramesAndHalfCloseBothWays) {
  testing::ScopedLogCapture logs;
  StreamWorld w;
  PluginEnd& a = w.AddPlugin("alpha.aaaa1111", "alpha");
  auto [id, call] = CreateAndBridge(*logs, a);
  auto raw = JoinRaw(*logs, w, id);
  ASSERT_TRUE(raw);
  const core::Context bg = core::Context::Background();

  // Peer to plugin: data, empty data, half-close; what follows is dropped.
  for (const std::string& frame : {"\x00pong"s, "\x00"s, "\x01"s, "\x01"s,
                                   "\x00"
                                   "after"s}) {
    ASSERT_FALSE(raw->Send(bg, frame, 5s));
  }
  EXPECT_EQ(ReadOne(call), "pong");
  EXPECT_EQ(ReadOne(call), "");
  EXPECT_EQ(ReadOne(call), "<eos>");
  ASSERT_TRUE(WaitForWith(*logs, "dropping stream data received after peer half-close",
                          {{"plugin_id", a.id()}, {"payload_size", "5"}}));
  EXPECT_EQ(
      FindWith(*logs, "dropping duplicate peer half-close frame", {{"plugin_id", a.id()}}).size(),
      1u);

  // Plugin to peer: the same, with a payload that rides on end_of_send.
  ASSERT_TRUE(call.Send("hello"));
  ASSERT_TRUE(call.Send(""));
  ASSERT_TRUE(call.Send("last", /*end_of_send=*/true));
  ASSERT_TRUE(call.Send("late"));
  EXPECT_EQ(RawReceive(*raw), "\x00hello"s);
  EXPECT_EQ(RawReceive(*raw), "\x00"s);
  EXPECT_EQ(RawReceive(*raw), "\x00last"s);
  EXPECT_EQ(RawReceive(*raw), "\x01"s);
  ASSERT_TRUE(WaitForWith(*logs, "dropping stream data received after end_of_send",
                          {{"plugin_id", a.id()}, {"payload_size", "4"}}));

  // Both directions are closed, the peer first: the bridge waits for the
  // peer to leave, and then ends well.
  ASSERT_TRUE(WaitForWith(*logs, "stream bridge local send direction closed",
                          {{"plugin_id", a.id()}, {"peer_closed", "true"}}));
  ASSERT_FALSE(raw->Close());
  Strings rest;
  grpc::Status st = call.Finish(&rest);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(rest.empty());
  Strings reasons = DeleteReasons(*logs, a);
  EXPECT_TRUE(Contains(reasons, "bridge_handle_closed"));
  ASSERT_FALSE(reasons.empty());
  EXPECT_EQ(reasons.back(), "bridge_cleanup_on_exit");
  EXPECT_FALSE(w.controller().GetStream(id).has_value());
}

TEST(GatewayStreamBridgeTest, BadFramesAndOversizedDataEndTheBridgeWithInternal) {
  testing::ScopedLogCapture logs;
  StreamWorld w;
  PluginEnd& a = w.AddPlugin("alpha.aaaa1111", "alpha");
  struct Case {
    std::string peer_frame;      // sent by the peer when set
    size_t plugin_payload_size;  // else sent by the plugin
    std::string message;
  };
  const Case cases[] = {
      {"\x01\x00"s, 0,
       "stream bridge error: stream frame decode error: half-close bridge frame carries 1 "
       "unexpected payload bytes"},
      {"\x02"s, 0,
       "stream bridge error: stream frame decode error: unknown bridge frame type 0x02"},
      {""s, 0, "stream bridge error: stream frame decode error: empty bridge frame"},
      // 5 bytes of field header: one over the plugin message limit.
      {"-", plugin::kMaxMessageBytes - 4,
       "stream bridge error: stream receive error: grpc: received message larger than max (4194305 "
       "vs. 4194304)"},
  };
  for (const auto& c : cases) {
    auto [id, call] = CreateAndBridge(*logs, a);
    auto raw = JoinRaw(*logs, w, id);
    ASSERT_TRUE(raw);
    if (c.peer_frame != "-") {
      ASSERT_FALSE(raw->Send(core::Context::Background(), c.peer_frame, 5s));
    } else {
      call.Send(std::string(c.plugin_payload_size, 'x'));
    }
    grpc::Status st = call.Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << c.message;
    EXPECT_EQ(st.error_message(), c.message);
    // The bridge's deletion takes the peer's side down too.
    auto after = raw->Receive(core::Context::Background(), 5s);
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(after.error().Is(core::ErrSocketClosed())) << after.error().Message();
  }
  EXPECT_EQ(logs->Find("stream bridge forwarding failed").size(), std::size(cases));
}

// Two plugins, each on its own gateway: data both ways (up to the largest
// message the protocol carries), the plugin closing first on one side and
// the peer first on the other.
// A StreamData that does not decode is the plugin's fault, not the end of
// its data: its call ends with Internal, and the peer's bridge sees the
// stream cut off, never a clean end of the data.
TEST(GatewayStreamBridgeTest, UndecodableStreamDataEndsBothSidesWithAnError) {
  testing::ScopedLogCapture logs;
  StreamWorld w;
  PluginEnd& a = w.AddPlugin("alpha.aaaa1111", "alpha");
  PluginEnd& b = w.AddPlugin("beta.bbbb2222", "beta");
  auto [created, id] = a.CreateStream();
  ASSERT_TRUE(created.ok()) << created.error_message();
  auto ctx = a.Ctx(10s);
  ctx->AddMetadata(std::string(plugin::kStreamIdHeader), id);
  testing::RawStreamCall ca(a.channel(), "/plugin.v1.PluginService/StreamBridge", std::move(ctx));
  ASSERT_TRUE(WaitForWith(*logs, kRunning, {{"plugin_id", a.id()}, {"stream_id", id}}));
  WaitWatching(*logs, a.id(), id);
  BridgeClient cb = JoinBridge(*logs, b, id, 10s);

  for (int i = 0; i < 5; ++i) {
    v1::StreamData d;
    d.set_payload("frame" + std::to_string(i));
    ASSERT_TRUE(ca.Write(d.SerializeAsString()));
  }
  // Read before the bad frame: frames still queued when the stream goes
  // are lost by design, which is not what this test is about.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ReadOne(cb), "frame" + std::to_string(i));
  ASSERT_TRUE(ca.Write("\xff\xff\xff\xff\x0f"s));

  grpc::Status st_a = ca.Finish();
  EXPECT_EQ(st_a.error_code(), grpc::StatusCode::INTERNAL) << st_a.error_message();
  EXPECT_EQ(st_a.error_message(),
            "stream bridge error: stream receive error: undecodable StreamData message (5 bytes)");
  Strings got_b;
  grpc::Status st_b = cb.Finish(&got_b);
  EXPECT_EQ(st_b.error_code(), grpc::StatusCode::ABORTED) << st_b.error_message();
  EXPECT_EQ(st_b.error_message(), kCutOff);
  EXPECT_TRUE(got_b.empty()) << got_b.front();
  // The call's end can reach the plugin before the delete request returns.
  EXPECT_TRUE(WaitForWith(*logs, kDeleteSent,
                          {{"plugin_id", a.id()}, {"reason", "bridge_disconnect_error"}}));
  EXPECT_FALSE(Contains(DeleteReasons(*logs, a), "bridge_disconnect_eof"));
}

// A forwarding task the system will not start fails that one bridge with a
// clear status; its stream goes, the peer sees it cut off, and the next
// bridge is served.
TEST(GatewayStreamBridgeTest, ForwardingTaskThatCannotStartFailsOnlyItsBridge) {
  testing::ScopedLogCapture logs;
  StreamWorld w;
  PluginEnd& a = w.AddPlugin("alpha.aaaa1111", "alpha");
  PluginEnd& b = w.AddPlugin("beta.bbbb2222", "beta");
  auto [id, ca] = CreateAndBridge(*logs, a);
  {
    core::testing::ScopedSpawnFault fault(
        [](std::string_view name) { return name.starts_with("gw-br-down"); });
    BridgeClient cb = b.OpenBridge(id, 10s);
    grpc::Status st_b = cb.Finish();
    EXPECT_EQ(st_b.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st_b.error_message();
    EXPECT_TRUE(st_b.error_message().starts_with(
        "stream bridge forwarding not started: cannot start task gw-br-down"))
        << st_b.error_message();
  }
  grpc::Status st_a = ca.Finish();
  EXPECT_EQ(st_a.error_code(), grpc::StatusCode::ABORTED) << st_a.error_message();
  EXPECT_EQ(st_a.error_message(), kCutOff);
  Strings rb = DeleteReasons(*logs, b);
  ASSERT_FALSE(rb.empty());
  EXPECT_EQ(rb.back(), "bridge_cleanup_on_exit");
  EXPECT_EQ(FindWith(*logs, "stream bridge forwarding not started", {{"plugin_id", b.id()}}).size(),
            1u);

  auto [next, ca2] = CreateAndBridge(*logs, a);
  BridgeClient cb2 = JoinBridge(*logs, b, next);
  ASSERT_TRUE(ca2.Send("a1", /*end_of_send=*/true));
  EXPECT_EQ(ReadOne(cb2), "a1");
  EXPECT_EQ(ReadOne(cb2), "<eos>");
  ASSERT_TRUE(cb2.Send("b1", /*end_of_send=*/true));
  Strings got_a;
  grpc::Status end_a = ca2.Finish(&got_a);
  EXPECT_TRUE(end_a.ok()) << end_a.error_message();
  EXPECT_EQ(got_a, (Strings{"b1", "<eos>"}));
  grpc::Status end_b = cb2.Finish();
  EXPECT_TRUE(end_b.ok()) << end_b.error_message();
}

TEST(GatewayStreamBridgeTest, TwoBridgesCarryDataAndBothCloseOrders) {
  testing::ScopedLogCapture logs;
  StreamWorld w;
  PluginEnd& a = w.AddPlugin("alpha.aaaa1111", "alpha");
  PluginEnd& b = w.AddPlugin("beta.bbbb2222", "beta");
  auto [id, ca] = CreateAndBridge(*logs, a);
  BridgeClient cb = JoinBridge(*logs, b, id);

  // The largest StreamData: its payload plus 5 bytes of field header.
  const std::string largest(plugin::kMaxMessageBytes - 5, 'L');
  ASSERT_TRUE(ca.Send("a1"));
  ASSERT_TRUE(ca.Send(largest));
  ASSERT_TRUE(ca.Send("a3", /*end_of_send=*/true));
  EXPECT_EQ(ReadOne(cb), "a1");
  EXPECT_TRUE(ReadOne(cb) == largest);
  EXPECT_EQ(ReadOne(cb), "a3");
  EXPECT_EQ(ReadOne(cb), "<eos>");

  ASSERT_TRUE(cb.Send("b1"));
  ASSERT_TRUE(cb.Send("b2", /*end_of_send=*/true));
  Strings got_a;
  grpc::Status st_a = ca.Finish(&got_a);
  EXPECT_TRUE(st_a.ok()) << st_a.error_message();
  EXPECT_EQ(got_a, (Strings{"b1", "b2", "<eos>"}));
  Strings got_b;
  grpc::Status st_b = cb.Finish(&got_b);
  EXPECT_TRUE(st_b.ok()) << st_b.error_message();
  EXPECT_TRUE(got_b.empty());

  // A closed first and ended on the peer's half-close; B, whose peer
  // closed first, ended when A's side deleted the stream.
  Strings ra = DeleteReasons(*logs, a);
  Strings rb = DeleteReasons(*logs, b);
  EXPECT_TRUE(Contains(ra, "bridge_disconnect_eof"));
  EXPECT_TRUE(Contains(rb, "bridge_handle_closed"));
  ASSERT_FALSE(ra.empty());
  ASSERT_FALSE(rb.empty());
  EXPECT_EQ(ra.back(), "bridge_cleanup_on_exit");
  EXPECT_EQ(rb.back(), "bridge_cleanup_on_exit");
}

// A's task is held up after its half-close went out, before its bridge
// hears of it, until B's half-close is in: A's bridge reads the two the
// other way round, yet it is still the one that deletes the stream (its own
// went out first), and both calls end cleanly instead of each waiting for
// the other's delete until the deadline.
TEST(GatewayStreamBridgeTest, HalfClosesReadOutOfTurnStillEndBothCalls) {
  testing::ScopedLogCapture logs;
  StreamWorld w;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  GatewayOptions held = testing::TestOptions();
  held.after_local_half_close = [released] { released.wait(); };
  PluginEnd& a = w.AddPlugin("alpha.aaaa1111", "alpha", /*registered=*/true, held);
  PluginEnd& b = w.AddPlugin("beta.bbbb2222", "beta");
  // Released on every way out, before the world goes.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Release() { (*this)(); }
  } release_now{release};

  auto [id, ca] = CreateAndBridge(*logs, a);
  BridgeClient cb = JoinBridge(*logs, b, id);
  ASSERT_TRUE(ca.Send("a1", /*end_of_send=*/true));
  EXPECT_EQ(ReadOne(cb), "a1");
  EXPECT_EQ(ReadOne(cb), "<eos>");
  ASSERT_TRUE(cb.Send("b1", /*end_of_send=*/true));
  ASSERT_TRUE(WaitForWith(*logs, "stream bridge peer send direction closed",
                          {{"plugin_id", a.id()}, {"stream_id", id}, {"local_closed", "false"}}));
  release_now();

  Strings got_a;
  grpc::Status st_a = ca.Finish(&got_a);
  EXPECT_TRUE(st_a.ok()) << st_a.error_message();
  EXPECT_EQ(got_a, (Strings{"b1", "<eos>"}));
  Strings got_b;
  grpc::Status st_b = cb.Finish(&got_b);
  EXPECT_TRUE(st_b.ok()) << st_b.error_message();
  EXPECT_TRUE(got_b.empty());
  EXPECT_TRUE(Contains(DeleteReasons(*logs, a), "bridge_disconnect_eof"));
  EXPECT_FALSE(Contains(DeleteReasons(*logs, b), "bridge_disconnect_eof"));
}

// The other side leaving before its half-close must not read as a
// complete stream on this side.
TEST(GatewayStreamBridgeTest, PeerLeavingBeforeItsHalfCloseEndsWithAborted) {
  testing::ScopedLogCapture logs;
  StreamWorld w;
  PluginEnd& a = w.AddPlugin("alpha.aaaa1111", "alpha");
  PluginEnd& b = w.AddPlugin("beta.bbbb2222", "beta");
  enum class Leave { kDeletesStream, kCancelsCall };
  for (Leave leave : {Leave::kDeletesStream, Leave::kCancelsCall}) {
    auto [id, ca] = CreateAndBridge(*logs, a);
    BridgeClient cb = JoinBridge(*logs, b, id);
    ASSERT_TRUE(ca.Send("partial"));
    EXPECT_EQ(ReadOne(cb), "partial");
    grpc::Status st_a;
    if (leave == Leave::kDeletesStream) {
      ASSERT_TRUE(a.Delete(id).ok());
      st_a = ca.Finish();
      // A's own bridge lost its stream before B's half-close as well.
      EXPECT_EQ(st_a.error_code(), grpc::StatusCode::ABORTED) << st_a.error_message();
      EXPECT_EQ(st_a.error_message(), kCutOff);
    } else {
      ca.ctx->TryCancel();
      st_a = ca.Finish();
      EXPECT_EQ(st_a.error_code(), grpc::StatusCode::CANCELLED) << st_a.error_message();
    }
    Strings got_b;
    grpc::Status st_b = cb.Finish(&got_b);
    EXPECT_EQ(st_b.error_code(), grpc::StatusCode::ABORTED) << st_b.error_message();
    EXPECT_EQ(st_b.error_message(), kCutOff);
    EXPECT_TRUE(got_b.empty());
  }
  EXPECT_EQ(logs->Find("stream bridge cut off before the data was complete").size(), 3u);
}

// The deletion race: A has sent its last data and half-close and then
// receives B's half-close, so A ends and deletes the stream, while A's last
// frames still wait on B's stream socket behind a write that B's plugin
// does not read yet. Those frames go with the socket; B must not end well.
TEST(GatewayStreamBridgeTest, StreamDeletedBeforeThePeersHalfCloseArrivedIsNotSuccess) {
  testing::ScopedLogCapture logs;
  StreamWorld w;
  PluginEnd& a = w.AddPlugin("alpha.aaaa1111", "alpha");
  PluginEnd& b = w.AddPlugin("beta.bbbb2222", "beta");
  auto [id, ca] = CreateAndBridge(*logs, a);
  BridgeClient cb = JoinBridge(*logs, b, id);

  // More than B's transport takes without B reading: B's bridge stalls in
  // its write, and A's last frames stay queued on B's socket.
  const std::string bulk(3 << 20, 'B');
  ASSERT_TRUE(ca.Send(bulk));
  ASSERT_TRUE(ca.Send("tail", /*end_of_send=*/true));
  ASSERT_TRUE(WaitForWith(*logs, "stream bridge local send direction closed",
                          {{"plugin_id", a.id()}, {"peer_closed", "false"}}));
  ASSERT_TRUE(cb.Send("", /*end_of_send=*/true));
  Strings got_a;
  grpc::Status st_a = ca.Finish(&got_a);
  EXPECT_TRUE(st_a.ok()) << st_a.error_message();
  EXPECT_EQ(got_a, (Strings{"<eos>"}));
  ASSERT_TRUE(WaitForWith(*logs, "received stream deletion event, closing wrapper",
                          {{"participant_id", b.id()}}));

  Strings got_b;
  grpc::Status st_b = cb.Finish(&got_b);
  const bool complete = got_b == Strings{bulk, "tail", "<eos>"};
  EXPECT_FALSE(complete) << "the race was not reached: B's bridge took every frame in time";
  EXPECT_EQ(st_b.error_code(), grpc::StatusCode::ABORTED) << st_b.error_message();
  EXPECT_EQ(st_b.error_message(), kCutOff);
}

TEST(GatewayStreamBridgeTest, GatewayStopEndsTheBridgeAfterABoundedDrain) {
  testing::ScopedLogCapture logs;
  StreamWorldOptions options;
  options.gateway.bridge_drain_timeout = 100ms;
  StreamWorld w(options);
  PluginEnd& a = w.AddPlugin("alpha.aaaa1111", "alpha");
  PluginEnd& b = w.AddPlugin("beta.bbbb2222", "beta");
  auto [id, ca] = CreateAndBridge(*logs, a);
  BridgeClient cb = JoinBridge(*logs, b, id);

  // B does not read, so B's bridge is stuck in a write when its gateway
  // stops (A's half-close could only leave once B's bridge took the bulk
  // off the socket); the drain gives up on it after its bound.
  ASSERT_TRUE(ca.Send(std::string(3 << 20, 'B')));
  ASSERT_TRUE(ca.Send("tail", /*end_of_send=*/true));
  ASSERT_TRUE(
      WaitForWith(*logs, "stream bridge local send direction closed", {{"plugin_id", a.id()}}));
  b.gateway().Stop();
  ASSERT_TRUE(WaitForWith(*logs, "stream bridge handle cleanup did not exit within drain timeout",
                          {{"plugin_id", b.id()}}));
  grpc::Status st_b = cb.Finish();
  EXPECT_EQ(st_b.error_code(), grpc::StatusCode::CANCELLED) << st_b.error_message();
  EXPECT_EQ(st_b.error_message(), "server stopping");
  EXPECT_TRUE(Contains(DeleteReasons(*logs, b), "bridge_server_stopping"));

  // A's peer went away before its half-close.
  grpc::Status st_a = ca.Finish();
  EXPECT_EQ(st_a.error_code(), grpc::StatusCode::ABORTED) << st_a.error_message();
  EXPECT_EQ(st_a.error_message(), kCutOff);
}

}  // namespace
}  // namespace kelmoria::gateway
