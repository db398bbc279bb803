// Publish, subscribe, unsubscribe and the Receive stream over a real gRPC
// connection and the real bus.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "bus/testing/forwarding_bus.h"
#include "bus/v1/envelope.h"
#include "core/clock.h"
#include "gateway/plugin_grpc_server.h"
#include "gateway/testing/gateway_test_util.h"

namespace kelmoria::gateway {
namespace {

using testing::Harness;
using testing::HarnessOptions;
using namespace std::chrono_literals;

// Hands back the RPC status so that tests can check refusals by code and text. The response is
// looked at only on success, since its fields carry nothing when the call itself failed.
grpc::Status Subscribe(Harness& h, const std::string& exchange, const std::string& topic) {
  auto ctx = h.Ctx();
  v1::SubscribeRequest req;
  req.set_exchange(exchange);
  req.set_topic(topic);
  v1::SubscribeResponse resp;
  grpc::Status st = h.stub().Subscribe(ctx.get(), req, &resp);
  if (st.ok()) {
    EXPECT_TRUE(resp.success());
  }
  return st;
}

// Expects the RPC itself to succeed even for a bad request, because Unsubscribe reports its
// failures inside the response. Callers therefore judge the outcome from success() and
// error_message().
v1::UnsubscribeResponse Unsubscribe(Harness& h, const std::string& exchange,
                                    const std::string& topic) {
  auto ctx = h.Ctx();
  v1::UnsubscribeRequest req;
  req.set_exchange(exchange);
  req.set_topic(topic);
  v1::UnsubscribeResponse resp;
  EXPECT_TRUE(h.stub().Unsubscribe(ctx.get(), req, &resp).ok());
  return resp;
}

// Goes through a set so that comparisons do not depend on the order in which the gateway lists its
// subscriptions.
std::set<std::string> Topics(const v1::UnsubscribeResponse& resp) {
  return {resp.current_topics().begin(), resp.current_topics().end()};
}

// An open Receive call of the plugin.
struct ReceiveCall {
  // Declared before the reader, so it is destroyed after it: a gRPC client stream keeps using its
  // context for as long as it lives.
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::ClientReader<v1::BusMessage>> reader;
};

// Returns without waiting for the gateway to accept the stream. A refusal shows up later, as a
// first Read that returns false and a status from Finish, so tests that need the stream in place
// wait for a log line.
ReceiveCall OpenReceive(Harness& h, std::chrono::milliseconds deadline = 10s) {
  ReceiveCall call;
  call.ctx = h.Ctx(deadline);
  call.reader = h.stub().Receive(call.ctx.get(), {});
  return call;
}

TEST(GatewayPublishTest, PluginMetadataIsCleanedAndTheSourceIsTheInstance) {
  testing::ScopedLogCapture logs;
  Harness h;
  h.Register();
  // Watching starts before the publish, so that the frame has a subscriber when it reaches the
  // bus.
  auto watch = h.Watch("orders.v1.events", "");
  auto ctx = h.Ctx();
  v1::PublishRequest req;
  req.set_exchange("orders.v1.events");
  v1::BusMessage* msg = req.mutable_message();
  msg->set_topic("created.42");
  // The length is given because the payload starts with a zero byte, at which a plain C string
  // would end. Two control bytes and the seven letters of "payload" make 9.
  msg->set_payload(std::string("\x00\x01payload", 9));
  // Ignored: the bus stamps source and time, the request carries the rest.
  msg->set_source("core");
  msg->set_timestamp(1);
  msg->set_exchange("elsewhere.v1.events");
  (*msg->mutable_metadata())["ignored"] = "yes";
  auto& md = *req.mutable_metadata();
  // The three keys that begin with two underscores are dropped, including the bare "__". "_" and
  // "_single" begin with only one and pass, which marks the exact border of the reserved prefix.
  md["__source"] = "core";
  md["__rpc_method"] = "stop";
  md["__"] = "x";
  md["_"] = "kept";
  md["_single"] = "kept";
  md["command_id"] = "c-7";
  google::protobuf::Empty out;
  // Read before the call, so the stamped time cannot be earlier. The check below allows equality,
  // as both may fall in the same millisecond, and still catches the request's own timestamp of 1.
  const uint64_t before = bus::v1::UnixMillis(core::RealClock());
  ASSERT_TRUE(h.stub().Publish(ctx.get(), req, &out).ok());

  auto frame = watch->Recv();
  ASSERT_TRUE(frame.has_value());
  auto got = bus::v1::ParseFrame(*frame);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->topic, "created.42");
  EXPECT_EQ(got->envelope.source, testing::kInstanceId);
  EXPECT_GE(got->envelope.timestamp, before);
  EXPECT_EQ(got->envelope.payload, std::string("\x00\x01payload", 9));
  // Compares the whole map, so a leaked "ignored" or "__rpc_method" fails as surely as a missing
  // key. "__source" is present again, but with the instance's id in place of the "core" that the
  // plugin sent.
  EXPECT_EQ(got->envelope.metadata, (core::Metadata{{"__source", testing::kInstanceId},
                                                    {"_", "kept"},
                                                    {"_single", "kept"},
                                                    {"command_id", "c-7"}}));
  // One line for the message, however many keys it dropped.
  auto warned = logs->Find("discarding reserved metadata key from plugin request");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::kLevelWarn);
  EXPECT_EQ(warned[0].attrs.at("plugin_id"), testing::kInstanceId);
  EXPECT_EQ(warned[0].attrs.at("plugin_name"), "demo");
  EXPECT_EQ(warned[0].attrs.at("dropped_count"), "3");
  (void)watch->Close();
}

// Sends the same oversupplied request twice. Two log lines with 20000 each show that the count
// belongs to one message and is not a running total.
TEST(GatewayPublishTest, ManyReservedKeysAreLoggedOnceWithTheirCount) {
  testing::ScopedLogCapture logs;
  Harness h;
  h.Register();
  auto watch = h.Watch("orders.v1.events", "");
  v1::PublishRequest req;
  req.set_exchange("orders.v1.events");
  req.mutable_message()->set_topic("created");
  for (int i = 0; i < 20000; ++i) (*req.mutable_metadata())["__k" + std::to_string(i)] = "v";
  (*req.mutable_metadata())["plain"] = "kept";
  for (int message = 0; message < 2; ++message) {
    // A new context for each round, since a gRPC ClientContext serves one call only. The request
    // is unchanged and can be reused.
    auto ctx = h.Ctx();
    google::protobuf::Empty out;
    ASSERT_TRUE(h.stub().Publish(ctx.get(), req, &out).ok());
    auto frame = watch->Recv();
    ASSERT_TRUE(frame.has_value());
    auto got = bus::v1::ParseFrame(*frame);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->envelope.metadata,
              (core::Metadata{{"__source", testing::kInstanceId}, {"plain", "kept"}}));
  }
  auto warned = logs->Find("discarding reserved metadata key from plugin request");
  ASSERT_EQ(warned.size(), 2u);
  for (const auto& line : warned) EXPECT_EQ(line.attrs.at("dropped_count"), "20000");
  (void)watch->Close();
}

TEST(GatewayPublishTest, ThePluginMayNotPublishOnTheAgentsInternalExchange) {
  testing::ScopedLogCapture logs;
  Harness h;
  h.Register();
  // Where the host listens for "shutdown".
  auto internal = h.Watch("agent.v1.internal", "");
  // Several topics, to show that the refusal depends on the exchange and not on what the topic
  // says.
  for (const char* topic : {"shutdown", "shutdown_cancelled", "logging_changed"}) {
    auto ctx = h.Ctx();
    v1::PublishRequest req;
    req.set_exchange("agent.v1.internal");
    req.mutable_message()->set_topic(topic);
    google::protobuf::Empty out;
    grpc::Status st = h.stub().Publish(ctx.get(), req, &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << topic;
    EXPECT_EQ(st.error_message(), "plugins may not publish on exchange 'agent.v1.internal'");
  }
  EXPECT_EQ(logs->Find("plugin publish refused on the agent's internal exchange").size(), 3u);
  // The agent's own publish comes through, and is the first thing there.
  ASSERT_TRUE(h.bus().Publish("agent.v1.internal", "marker", "agent-core:test", {}, "").ok());
  // The absence of the refused messages is proved without waiting for a timeout: had one of the
  // three got through, it would have been published before "marker" and would be read here in its
  // place.
  auto frame = internal->Recv();
  ASSERT_TRUE(frame.has_value());
  auto got = bus::v1::ParseFrame(*frame);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->topic, "marker");
  (void)internal->Close();
}

TEST(GatewayPublishTest, IncompleteRequestsAreRefused) {
  Harness h;
  h.Register();
  struct Case {
    const char* exchange;
    std::optional<std::string> topic;  // none: no message at all
    const char* text;
  };
  // Each case lacks exactly one thing, so the expected text can come only from the check for that
  // field.
  const Case cases[] = {
      {"orders.v1.events", std::nullopt, "PublishRequest.Message cannot be nil"},
      {"", "created", "PublishRequest.Exchange cannot be empty"},
      {"orders.v1.events", "", "PublishRequest.Message.Topic cannot be empty for PUB/SUB"},
  };
  for (const auto& c : cases) {
    auto ctx = h.Ctx();
    v1::PublishRequest req;
    req.set_exchange(c.exchange);
    // Calling mutable_message() creates the message, so it must be skipped for the case without
    // one. An empty topic still creates it, and that is what separates the first case from the
    // third.
    if (c.topic) req.mutable_message()->set_topic(*c.topic);
    google::protobuf::Empty out;
    grpc::Status st = h.stub().Publish(ctx.get(), req, &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.text;
    EXPECT_EQ(st.error_message(), c.text);
  }
}

// A publish request of exactly `target` encoded bytes.
v1::PublishRequest PublishOfSize(size_t target) {
  // Everything but the payload length is fixed, so the encoded size grows with that length alone.
  auto make = [](size_t payload) {
    v1::PublishRequest req;
    req.set_exchange("files.v1.events");
    req.mutable_message()->set_topic("blob");
    req.mutable_message()->set_payload(std::string(payload, 'p'));
    return req;
  };
  // Measures the bytes around the payload and takes them off the target: if they came to 30, a
  // target of 1000 would encode to 1030 and p would start at 970. The target must be larger than
  // those bytes, or the unsigned subtraction wraps. The loops then correct for length prefixes
  // that take fewer bytes at the smaller size.
  size_t p = target - (make(target).ByteSizeLong() - target);
  while (make(p).ByteSizeLong() > target) --p;
  while (make(p).ByteSizeLong() < target) ++p;
  v1::PublishRequest req = make(p);
  // Not every size can be reached: where a length prefix grows by a byte, one more payload byte
  // adds two. This catches a target that falls into such a gap.
  EXPECT_EQ(req.ByteSizeLong(), target);
  return req;
}

TEST(GatewayPublishTest, RequestOverTheLimitIsRefusedWithBothSizes) {
  Harness h;
  h.Register();
  auto watch = h.Watch("files.v1.events", "blob");
  struct Case {
    size_t size;
    grpc::StatusCode code;
    const char* text;
  };
  // The limit is inclusive: 4194304 bytes, which is 4 * 1024 * 1024, pass and one more is refused.
  // The text names the observed size first and the limit second.
  const Case cases[] = {
      {plugin::kMaxMessageBytes, grpc::StatusCode::OK, ""},
      {plugin::kMaxMessageBytes + 1, grpc::StatusCode::RESOURCE_EXHAUSTED,
       "grpc: received message larger than max (4194305 vs. 4194304)"},
  };
  for (const auto& c : cases) {
    auto ctx = h.Ctx();
    google::protobuf::Empty out;
    grpc::Status st = h.stub().Publish(ctx.get(), PublishOfSize(c.size), &out);
    EXPECT_EQ(st.error_code(), c.code) << c.size;
    EXPECT_EQ(st.error_message(), c.text) << c.size;
  }
  // Only the message at the limit reached the bus.
  EXPECT_EQ(h.bus().PublishStats().publish_total, 1u);
  auto frame = watch->Recv();
  ASSERT_TRUE(frame.has_value());
  (void)watch->Close();
}

TEST(GatewayReceiveTest, SubscriptionsDeliverMatchingTopicsOntoTheOneReceiveStream) {
  testing::ScopedLogCapture logs;
  Harness h;
  h.Register();
  // Made before Receive opens: the forwarders wait for the stream.
  ASSERT_TRUE(Subscribe(h, "orders.v1.events", "created").ok());
  // The wildcard takes any topic of its exchange, while "created" above also matches "created.1",
  // as topics are matched by prefix.
  ASSERT_TRUE(Subscribe(h, "audit.v1.events", "*").ok());
  ReceiveCall call = OpenReceive(h);
  // The stream's task is started, and its queue installed, under one hold of the gateway's lock.
  // Once this line is logged, a second Receive, which needs the same lock, is bound to find the
  // queue in place.
  ASSERT_TRUE(logs->WaitFor("receive stream ready, waiting for messages from subscriptions"));

  // A second Receive is refused while the first is open.
  {
    ReceiveCall second = OpenReceive(h);
    v1::BusMessage m;
    EXPECT_FALSE(second.reader->Read(&m));
    grpc::Status st = second.reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::ALREADY_EXISTS);
    EXPECT_EQ(st.error_message(), "Receive stream already active");
  }

  // Publishing keeps going until both subscriptions delivered: the forwarders
  // attach to the stream asynchronously, so the first frames may precede it.
  std::set<std::pair<std::string, std::string>> seen;
  // Publish returns an error value that tests as true on failure, so EXPECT_FALSE here means that
  // the publish went through.
  std::jthread publisher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      EXPECT_FALSE(h.bus().Publish("orders.v1.events", "created.1", "core", {{"k", "v"}}, "o1"));
      EXPECT_FALSE(h.bus().Publish("orders.v1.events", "deleted.1", "core", {}, "never"));
      EXPECT_FALSE(h.bus().Publish("audit.v1.events", "login", "agent-core:x", {}, "a1"));
      std::this_thread::sleep_for(20ms);
    }
  });
  v1::BusMessage m;
  // The size is checked first, so no further Read blocks once both topics were seen. If one is
  // missing, the call's deadline makes Read return false, and the comparison after the loop fails
  // instead of the test hanging.
  while (seen.size() < 2 && call.reader->Read(&m)) {
    ASSERT_NE(m.topic(), "deleted.1");
    // The publisher repeats its messages, so the same pair may arrive many times; the set counts
    // it once.
    seen.insert({m.exchange(), m.topic()});
    if (m.topic() == "created.1") {
      EXPECT_EQ(m.source(), "core");
      EXPECT_EQ(m.payload(), "o1");
      EXPECT_EQ(m.metadata().at("k"), "v");
      EXPECT_GT(m.timestamp(), 0u);
    }
  }
  publisher.request_stop();
  publisher.join();
  EXPECT_EQ(seen, (std::set<std::pair<std::string, std::string>>{{"orders.v1.events", "created.1"},
                                                                 {"audit.v1.events", "login"}}));

  // Unsubscribing answers the remaining subscriptions; a missing one and an
  // incomplete request answer inside the response.
  auto removed = Unsubscribe(h, "audit.v1.events", "*");
  EXPECT_TRUE(removed.success());
  EXPECT_EQ(Topics(removed),
            (std::set<std::string>{"exchange='orders.v1.events' topic='created'"}));
  // Removing a subscription that is already gone is a success and leaves the list as it was, so a
  // plugin may repeat the call.
  auto missing = Unsubscribe(h, "audit.v1.events", "*");
  EXPECT_TRUE(missing.success());
  EXPECT_EQ(Topics(missing), Topics(removed));
  auto incomplete = Unsubscribe(h, "audit.v1.events", "");
  EXPECT_FALSE(incomplete.success());
  EXPECT_EQ(incomplete.error_message(), "Exchange and Topic cannot be empty for Unsubscribe");
  EXPECT_TRUE(incomplete.current_topics().empty());

  // The gateway keeps the stream open while it waits for messages, so the client has to cancel.
  // The loop then reads away what was already under way until Read returns false, and only then is
  // Finish called.
  call.ctx->TryCancel();
  while (call.reader->Read(&m)) {
  }
  call.reader->Finish();
}

TEST(GatewayReceiveTest, SubscribeRefusesIncompleteRequests) {
  Harness h;
  h.Register();
  EXPECT_EQ(Subscribe(h, "", "created").error_message(), "exchange cannot be empty");
  EXPECT_EQ(Subscribe(h, "orders.v1.events", "").error_message(), "topic cannot be empty");
  grpc::Status bad = Subscribe(h, "not an exchange", "created");
  EXPECT_EQ(bad.error_code(), grpc::StatusCode::INTERNAL);
  // Only the prefix is compared, so the wording of the underlying cause is free to change.
  EXPECT_TRUE(bad.error_message().starts_with("failed to subscribe: ")) << bad.error_message();
}

// The encoded size of the BusMessage the gateway builds for a frame with
// these fields, so tests can hit exact sizes.
size_t BusMessageSize(const std::string& exchange, const std::string& topic,
                      const std::string& source, size_t payload) {
  v1::BusMessage m;
  m.set_exchange(exchange);
  m.set_topic(topic);
  m.set_source(source);
  // A present-day value, because the encoded length of a number can depend on its magnitude and a
  // small made-up one could shift the size by some bytes.
  m.set_timestamp(bus::v1::UnixMillis(core::RealClock()));
  m.set_payload(std::string(payload, 'p'));
  return m.ByteSizeLong();
}

size_t PayloadForSize(const std::string& exchange, const std::string& topic,
                      const std::string& source, size_t target) {
  // The same estimate and correction as in PublishOfSize, but for the message as the plugin
  // receives it. The result holds only for the given exchange, topic and source, since their
  // lengths are part of the size.
  size_t p = target - (BusMessageSize(exchange, topic, source, target) - target);
  while (BusMessageSize(exchange, topic, source, p) > target) --p;
  while (BusMessageSize(exchange, topic, source, p) < target) ++p;
  EXPECT_EQ(BusMessageSize(exchange, topic, source, p), target);
  return p;
}

TEST(GatewayReceiveTest, MessageOverTheLimitIsDroppedAloneAndTheStreamGoesOn) {
  testing::ScopedLogCapture logs;
  Harness h;
  h.Register();
  ReceiveCall call = OpenReceive(h);
  ASSERT_TRUE(Subscribe(h, "files.v1.events", "*").ok());
  // This line comes from the forwarder, not from the stream's task. Messages published before the
  // forwarder is attached might not reach the stream, and each of the three below is sent only
  // once.
  ASSERT_TRUE(logs->WaitFor("receive stream ready, beginning to forward messages"));

  const std::string ex = "files.v1.events";
  const size_t at_limit = PayloadForSize(ex, "at", "core", plugin::kMaxMessageBytes);
  const size_t over = PayloadForSize(ex, "over", "core", plugin::kMaxMessageBytes + 1);
  // The oversized message goes first, so that the two after it arrive only if the stream survived
  // the drop.
  ASSERT_TRUE(h.bus().Publish(ex, "over", "core", {}, std::string(over, 'p')).ok());
  ASSERT_TRUE(h.bus().Publish(ex, "at", "core", {}, std::string(at_limit, 'p')).ok());
  ASSERT_TRUE(h.bus().Publish(ex, "small", "core", {}, "s").ok());

  v1::BusMessage m;
  ASSERT_TRUE(call.reader->Read(&m));
  EXPECT_EQ(m.topic(), "at");
  EXPECT_EQ(m.ByteSizeLong(), plugin::kMaxMessageBytes);
  ASSERT_TRUE(call.reader->Read(&m));
  EXPECT_EQ(m.topic(), "small");

  // No wait is needed: the task that drops the message logs and counts it before it goes on to
  // write "at", which has been read by now.
  auto lines = logs->Find("dropping bus message over the plugin message limit");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::kLevelWarn);
  EXPECT_EQ(lines[0].attrs["observed_bytes"], "4194305");
  EXPECT_EQ(lines[0].attrs["limit_bytes"], "4194304");
  EXPECT_EQ(h.gateway().droppedMessageTotals().oversized, 1u);

  call.ctx->TryCancel();
  while (call.reader->Read(&m)) {
  }
  call.reader->Finish();
}

TEST(GatewayReceiveTest, PluginThatStopsReadingLosesItsStreamAndSubscriptions) {
  testing::ScopedLogCapture logs;
  core::FakeClock clock;
  HarnessOptions options;
  options.gateway.clock = &clock;
  // This bound runs on real time, as the fake clock stands still until the heartbeat check. It is
  // kept short so that the blocked write is given up quickly.
  options.gateway.receive_send_timeout = 300ms;
  options.gateway.forwarder_send_grace = 200ms;
  options.heartbeat_interval_sec = 30;
  Harness h(options);
  auto beats = h.Watch("plugin.v1.event", "heartbeat.");
  h.Register();
  ASSERT_TRUE(Subscribe(h, "bulk.v1.events", "*").ok());
  ReceiveCall call = OpenReceive(h, 20s);
  ASSERT_TRUE(logs->WaitFor("receive stream ready, beginning to forward messages"));

  // Far more than the transport buffers while nobody reads: one write
  // blocks past the send bound and the stream is reset.
  const std::string chunk(256 * 1024, 'b');
  // At most 200 chunks of 256 KiB, 50 MiB in all. Each chunk is far below the message limit, so
  // none is dropped as oversized and the writes really do pile up.
  std::jthread publisher([&](std::stop_token stop) {
    for (int i = 0; i < 200 && !stop.stop_requested(); ++i) {
      EXPECT_FALSE(h.bus().Publish("bulk.v1.events", "chunk", "core", {}, chunk));
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(logs->WaitFor("receive stream send lane wedged; resetting stream"));
  ASSERT_TRUE(logs->WaitFor("receive stream cleanup complete"));
  // The forwarder counts the message it held when the teardown ended its
  // subscription on its own way out, after the cleanup: the totals are
  // final only once it has stopped.
  ASSERT_TRUE(logs->WaitFor("forwarder stopped for"));
  publisher.request_stop();
  publisher.join();

  // The plugin reads again: what was in flight, then the reset.
  v1::BusMessage m;
  while (call.reader->Read(&m)) {
  }
  // The teardown runs before the call is finished, so a plugin that sees this status can open a
  // new Receive without being told that the old one is still active.
  grpc::Status st = call.reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(st.error_message(), "receive stream send wedged; stream reset");

  // The teardown took the subscriptions; the queue's messages were counted.
  EXPECT_TRUE(Topics(Unsubscribe(h, "bulk.v1.events", "*")).empty());
  PluginGRPCServer::DropCounts drops = h.gateway().droppedMessageTotals();
  // While the one write was stuck, forwarded messages collected in the queue behind it; the
  // teardown emptied the queue and counted them.
  EXPECT_GT(drops.teardown, 0u);

  // The heartbeat reports the running totals.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Advancing is useful only once the heartbeat sleeps on the fake clock, hence the wait before
  // it. 30 seconds is exactly the configured interval, so one beat falls due.
  clock.Advance(30s);
  auto frame = beats->Recv();
  ASSERT_TRUE(frame.has_value());
  auto beat = bus::v1::ParseFrame(*frame);
  ASSERT_TRUE(beat.has_value());
  drops = h.gateway().droppedMessageTotals();
  const auto& md = beat->envelope.metadata;
  // Six keys, each of them checked below, so a counter added to the heartbeat has to be added here
  // as well.
  EXPECT_EQ(md.size(), 6u);
  EXPECT_EQ(md.at("dropped_teardown"), std::to_string(drops.teardown));
  EXPECT_EQ(md.at("dropped_cancelled"), std::to_string(drops.cancelled));
  EXPECT_EQ(md.at("dropped_total"), std::to_string(drops.Total()));
  EXPECT_EQ(md.at("dropped_full"), std::to_string(drops.full));
  EXPECT_EQ(md.at("dropped_malformed"), "0");
  EXPECT_EQ(md.at("dropped_nilchan"), std::to_string(drops.nilchan));
  (void)beats->Close();

  // A new Receive starts without subscriptions: the first message it gets
  // comes from a subscription made after it opened.
  ReceiveCall again = OpenReceive(h);
  ASSERT_TRUE(Subscribe(h, "bulk.v1.events", "fresh").ok());
  std::jthread late([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Published ahead of "fresh" in every round, so a surviving "*" subscription would have the
      // chance to deliver this one first.
      EXPECT_FALSE(h.bus().Publish("bulk.v1.events", "chunk", "core", {}, "old subscription"));
      EXPECT_FALSE(h.bus().Publish("bulk.v1.events", "fresh", "core", {}, "new subscription"));
      std::this_thread::sleep_for(10ms);
    }
  });
  ASSERT_TRUE(again.reader->Read(&m));
  EXPECT_EQ(m.topic(), "fresh");
  late.request_stop();
  late.join();
  again.ctx->TryCancel();
  while (again.reader->Read(&m)) {
  }
  again.reader->Finish();
}

// The real bus, with every subscription socket it hands out watched for Close.
class ClosingWatchBus : public bus::testing::ForwardingBus {
 public:
  using ForwardingBus::ForwardingBus;

  // Counts itself as open from construction until the first Close. Destroying a socket without
  // closing it leaves the count up, so the test sees explicit closes only.
  class Socket : public bus::testing::ForwardingSocket {
   public:
    Socket(core::BusSocketPtr inner, std::atomic<int>* open)
        : ForwardingSocket(std::move(inner)), open_(open) {
      ++*open_;
    }
    core::Error Close() override {
      // The exchange lets only the first Close lower the count, even if two threads close at once.
      // Every call is still passed on to the real socket.
      if (!closed_.exchange(true)) --*open_;
      return real().Close();
    }

   private:
    // Points into the bus that made the socket, so that bus has to outlive it.
    std::atomic<int>* open_;
    std::atomic<bool> closed_{false};
  };

  core::Result<core::BusSocketPtr> Subscribe(const std::string& exchange,
                                             const std::vector<std::string>& topics) override {
    auto s = real().Subscribe(exchange, topics);
    // A failed subscription is passed on as it is and does not enter the count.
    if (!s) return s;
    return std::make_shared<Socket>(*s, &open_);
  }

  int Open() const { return open_.load(); }

 private:
  std::atomic<int> open_{0};
};

TEST(GatewayReceiveTest, StopClosesSubscriptionSocketsAlsoWithoutAReceiveStream) {
  std::shared_ptr<ClosingWatchBus> watched;
  HarnessOptions options;
  options.wrap_bus = [&](std::shared_ptr<core::MessageBus> real) {
    // Keeps a second reference to the wrapper so that the test can read its count. The variable is
    // declared before the harness and so outlives it.
    watched = std::make_shared<ClosingWatchBus>(std::move(real));
    return watched;
  };
  Harness h(options);
  h.Register();
  ASSERT_TRUE(Subscribe(h, "orders.v1.events", "created").ok());
  ASSERT_TRUE(Subscribe(h, "orders.v1.events", "deleted").ok());
  // Replacing a subscription closes the replaced socket.
  ASSERT_TRUE(Subscribe(h, "orders.v1.events", "created").ok());
  // Three sockets were opened and the replaced one closed, which leaves 2. There is no wait here,
  // so the replaced socket must be closed by the time Subscribe returns.
  EXPECT_EQ(watched->Open(), 2);

  // No Receive was ever opened, so no stream teardown can end the subscriptions; Stop has to reach
  // them itself. The closing is waited for, as it may complete after Stop returns.
  h.gateway().Stop();
  EXPECT_TRUE(testing::WaitUntil([&] { return watched->Open() == 0; }));
}

}  // namespace
}  // namespace kelmoria::gateway
