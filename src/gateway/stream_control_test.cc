// CreateStream, ConnectParticipant and DeleteStream through real gateways,
// with the real streams controller module on the bus behind them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "bus/v1/envelope.h"
#include "gateway/testing/stream_test_util.h"

namespace kelmoria::gateway {
namespace {

using testing::PluginEnd;
using testing::StreamWorld;
using testing::StreamWorldOptions;
using namespace std::chrono_literals;

// The next event on `socket`: its topic and its JSON body.
std::pair<std::string, nlohmann::json> NextEvent(core::BusSocket& socket) {
  // A failed receive is recorded without ending the test and yields a pair with an empty topic and
  // a null body, so a caller that loops has to test the topic.
  auto frame = socket.Recv();
  EXPECT_TRUE(frame.has_value()) << frame.error().Message();
  if (!frame) return {};
  auto split = bus::v1::SplitFrame(*frame);
  EXPECT_TRUE(split.has_value());
  auto envelope = bus::v1::DecodeEnvelope(split->envelope);
  EXPECT_TRUE(envelope.has_value());
  // The topic is copied into the pair because the frame it was split from ends with this function.
  // A payload that is not JSON makes parse throw, which gtest reports as a failure of the running
  // test.
  return {std::string(split->topic), nlohmann::json::parse(envelope->payload)};
}

// Compares the whole message as well as the code. Both checks are non-fatal, so a loop over a
// table goes on to the remaining rows, and `what` tells which row failed.
void ExpectStatus(const grpc::Status& st, grpc::StatusCode code, const std::string& message,
                  const char* what) {
  EXPECT_EQ(st.error_code(), code) << what << ": " << st.error_message();
  EXPECT_EQ(st.error_message(), message) << what;
}

// Takes one stream from creation through listener, dialer and refusals to deletion. The order of
// the calls matters beyond the state they build: the list at the end names each request in the
// order it was sent, so a call added here needs its entry there.
TEST(GatewayStreamControlTest, StreamLifecycleThroughTwoGateways) {
  testing::ScopedLogCapture logs;
  StreamWorld w;
  PluginEnd& a = w.AddPlugin("alpha.aaaa1111", "alpha");
  PluginEnd& b = w.AddPlugin("beta.bbbb2222", "beta");
  PluginEnd& c = w.AddPlugin("gamma.cccc3333", "gamma");
  // Watching starts ahead of the first call; an event published with no one subscribed would be
  // lost, and the created event is read right after the call.
  core::BusSocketPtr events = w.Watch("stream.v1.event", "");

  // The second metadata key collides with the request's own method name. If a caller's value could
  // override it, this call would go out as a delete; the returned id and the "create" entry in the
  // final list show that it does not.
  auto [created, id] = a.CreateStream({{"purpose", "backup"}, {"__rpc_method", "delete"}});
  ASSERT_TRUE(created.ok()) << created.error_message();
  // The shape of a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  auto [topic, body] = NextEvent(*events);
  EXPECT_EQ(topic, "created." + id);
  EXPECT_EQ(body["initiator_id"], a.id());

  // The creator listens, the first other instance dials, at one address.
  auto [listen_st, listen] = a.Connect(id);
  ASSERT_TRUE(listen_st.ok()) << listen_st.error_message();
  EXPECT_EQ(listen.role(), "listen");
  EXPECT_TRUE(listen.address().starts_with("inproc://")) << listen.address();
  auto [dial_st, dial] = b.Connect(id);
  ASSERT_TRUE(dial_st.ok()) << dial_st.error_message();
  EXPECT_EQ(dial.role(), "dial");
  EXPECT_EQ(dial.address(), listen.address());

  // Fits the pattern above, so what sets it apart from the created id is that no stream bears it.
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  struct Refusal {
    const char* what;
    grpc::Status st;
    grpc::StatusCode code;
    std::string message;
  };
  // The calls are made while the array is built, from the top row down, and their statuses are
  // checked afterwards. These four rows are entries four to seven of the expected requests.
  const Refusal refusals[] = {
      {"creator again", a.Connect(id).first, grpc::StatusCode::FAILED_PRECONDITION,
       "stream role already filled: listener role already provided for stream " + id},
      {"third participant", c.Connect(id).first, grpc::StatusCode::FAILED_PRECONDITION,
       "stream role already filled: dialer role already provided for stream " + id},
      {"unknown stream", c.Connect(unknown).first, grpc::StatusCode::NOT_FOUND,
       "stream " + unknown + " not found"},
      {"stranger deletes", c.Delete(id), grpc::StatusCode::INTERNAL,
       "stream deletion failed: delete refused: gamma.cccc3333 is neither the initiator nor a "
       "participant of stream " +
           id},
  };
  for (const auto& r : refusals) ExpectStatus(r.st, r.code, r.message, r.what);
  // Asks the controller directly, since a later delete succeeds for a missing stream too and could
  // not show that the refused one had already removed it.
  ASSERT_TRUE(w.controller().GetStream(id).has_value()) << "a refused delete removed the stream";

  // The dialer deletes here, not the creator: being a participant is enough. The deleted event
  // below names it in its reason, "requested_by_beta.bbbb2222".
  ASSERT_TRUE(b.Delete(id).ok());
  EXPECT_FALSE(w.controller().GetStream(id).has_value());
  // Deleting again, or a stream that never was, still succeeds.
  EXPECT_TRUE(a.Delete(id).ok());
  // Success does not mean the gateway answered by itself: both of these deletes appear in the list
  // of requests sent to the controller.
  EXPECT_TRUE(a.Delete(unknown).ok());
  ExpectStatus(a.Connect(id).first, grpc::StatusCode::NOT_FOUND, "stream " + id + " not found",
               "after deletion");

  // One activation, then the deletion requested by the dialer.
  int activations = 0;
  // Reads on until the deletion, passing over other topics. A failed receive gives an empty topic
  // and ends the loop, so a missing event shows up as a failed check instead of a hang.
  while (true) {
    auto [t, ev] = NextEvent(*events);
    if (t.empty()) break;
    if (t == "activated." + id) {
      ++activations;
      EXPECT_EQ(ev["participant1"], a.id());
      EXPECT_EQ(ev["participant2"], b.id());
      EXPECT_EQ(ev["inproc_address"], listen.address());
    }
    // Matched by prefix so that the deletion of a wrong stream fails the topic check instead of
    // being skipped.
    if (t.starts_with("deleted.")) {
      EXPECT_EQ(t, "deleted." + id);
      EXPECT_EQ(ev["reason"], "requested_by_" + b.id());
      break;
    }
  }
  // The two refused connects came after the stream was active; a count of 2 or more would mean
  // that one of them had activated it again.
  EXPECT_EQ(activations, 1);
  (void)events->Close();

  // Every request went out with the instance id as its source.
  std::vector<std::string> expected = {
      "create alpha.aaaa1111 -",
      "connect_participant alpha.aaaa1111 " + id,
      "connect_participant beta.bbbb2222 " + id,
      "connect_participant alpha.aaaa1111 " + id,
      "connect_participant gamma.cccc3333 " + id,
      "connect_participant gamma.cccc3333 " + unknown,
      "delete gamma.cccc3333 " + id,
      "delete beta.bbbb2222 " + id,
      "delete alpha.aaaa1111 " + id,
      "delete alpha.aaaa1111 " + unknown,
      "connect_participant alpha.aaaa1111 " + id,
  };
  // Compares order and number as well as content: eleven entries of method, source and stream id,
  // with "-" for the create, which has no id yet.
  EXPECT_EQ(w.recorder().ControlRequests(), expected);
}

// Eight calls that the gateway has to refuse by itself. The status alone could also come from a
// refusal after the round trip, so the recorder is checked for an empty list too.
TEST(GatewayStreamControlTest, UnauthenticatedCallsAndEmptyIdsSendNothing) {
  testing::ScopedLogCapture logs;
  StreamWorld w;
  PluginEnd& unregistered = w.AddPlugin("idle.0000aaaa", "idle", /*registered=*/false);
  PluginEnd& wrong = w.AddPlugin("wrong.1111bbbb", "wrong");
  // Changed after AddPlugin has registered the instance, so its calls fail on the secret and not
  // on the registration.
  wrong.set_secret("not-the-secret");
  PluginEnd& good = w.AddPlugin("good.2222cccc", "good");
  const std::string id = "00000000-0000-4000-8000-000000000000";

  struct Case {
    const char* what;
    grpc::Status st;
    grpc::StatusCode code;
    const char* message;
  };
  // Six rows cross the three calls with the two ways to fail authentication, each with its own
  // message. The last two authenticate and fail on the empty id, with a different code.
  const Case cases[] = {
      {"create unregistered", unregistered.CreateStream().first, grpc::StatusCode::UNAUTHENTICATED,
       "plugin not registered"},
      {"connect unregistered", unregistered.Connect(id).first, grpc::StatusCode::UNAUTHENTICATED,
       "plugin not registered"},
      {"delete unregistered", unregistered.Delete(id), grpc::StatusCode::UNAUTHENTICATED,
       "plugin not registered"},
      {"create wrong secret", wrong.CreateStream().first, grpc::StatusCode::UNAUTHENTICATED,
       "invalid instance secret"},
      {"connect wrong secret", wrong.Connect(id).first, grpc::StatusCode::UNAUTHENTICATED,
       "invalid instance secret"},
      {"delete wrong secret", wrong.Delete(id), grpc::StatusCode::UNAUTHENTICATED,
       "invalid instance secret"},
      {"connect empty id", good.Connect("").first, grpc::StatusCode::INVALID_ARGUMENT,
       "stream_id cannot be empty"},
      {"delete empty id", good.Delete(""), grpc::StatusCode::INVALID_ARGUMENT,
       "stream_id cannot be empty"},
  };
  for (const auto& c : cases) ExpectStatus(c.st, c.code, c.message, c.what);
  EXPECT_TRUE(w.recorder().ControlRequests().empty());
  for (const char* m :
       {"create stream authentication rejected", "connect participant authentication rejected",
        "delete stream authentication rejected"}) {
    auto lines = logs->Find(m);
    // Two lines for each call, one from the unregistered instance and one from the wrong secret.
    // The log gives both the same reason, although the statuses returned to the plugins tell them
    // apart.
    EXPECT_EQ(lines.size(), 2u) << m;
    for (const auto& l : lines) {
      EXPECT_EQ(l.level, logging::kLevelWarn);
      EXPECT_EQ(l.attrs.at("reason"), "plugin credentials were invalid or unavailable");
    }
  }
}

// The controller's protocol is not the gateway's to trust: every answer
// the real controller never gives is still turned into a definite status.
TEST(GatewayStreamControlTest, ControllerAnswersAreClassified) {
  testing::ScopedLogCapture logs;
  StreamWorldOptions options;
  // Leaves the control exchange without a server, so that the Serve call below can take it.
  options.start_controller = false;
  StreamWorld w(options);
  PluginEnd& p = w.AddPlugin("demo.ab12cd34", "demo");
  // Only the instance asking the silent stand-in waits briefly; the others
  // keep the long bound so that an answer never loses against it.
  GatewayOptions quick = options.gateway;
  // This value is spelled out in the three timeout messages of the table; change them together.
  quick.stream_control_timeout = 200ms;
  PluginEnd& q = w.AddPlugin("quick.ab12cd34", "quick", true, quick);

  // The stand-in answers by the stream id it is asked about.
  core::Signal release;
  // Serve returns an error that tests true on failure, hence ASSERT_FALSE. A create has no stream
  // id to choose an answer by, so it is told apart by the caller's "case" metadata, and the other
  // methods by the id.
  ASSERT_FALSE(w.bus().Serve("stream.v1.control", [release](const core::RpcRequest& r) {
    const std::string id = r.metadata.count("stream_id") ? r.metadata.at("stream_id") : "";
    // The text goes out both as the error and under the metadata key for RPC errors; the table
    // expects it unchanged at the end of the gateway's message.
    auto refuse = [](const std::string& text) {
      return core::RpcResult::Fail(core::Error(text), {{core::kMetaRpcError, text}});
    };
    if (r.method == "create") {
      if (r.metadata.count("case") && r.metadata.at("case") == "silent") {
        // Far longer than the 200ms the quick instance waits, so the gateway has given up before
        // this answer is made.
        release.WaitFor(5s);
        return core::RpcResult::Ok("");
      }
      if (r.metadata.count("case") && r.metadata.at("case") == "refuse")
        return refuse("table full");
      // Reached by the "plain" case. It has two oddities at once, a payload and no stream_id: the
      // missing id decides the status, and the payload gives the log line counted below.
      return core::RpcResult::Ok("unexpected", {});
    }
    if (id == "silent") {
      release.WaitFor(5s);
      return core::RpcResult::Ok("");
    }
    // Both this and the next refusal concern the stream's state, but the wording decides the code:
    // "is in terminal state" becomes FAILED_PRECONDITION, "invalid state" stays INTERNAL.
    if (id == "terminal") return refuse("stream terminal is in terminal state: closing");
    if (id == "invalid")
      return refuse("invalid state (active) for dialer connect request on stream invalid");
    if (id == "no-address") return core::RpcResult::Ok("", {{"role", "dial"}});
    if (id == "refused") return refuse("delete refused: nope");
    // An unknown status and a payload, yet the plugin gets OK: a delete that was not refused
    // counts as done, and the oddities go to the log.
    if (id == "odd-status") return core::RpcResult::Ok("extra", {{"status", "gone"}});
    return core::RpcResult::Ok("", {{"status", "deleted"}});
  }));

  auto create = [&](const char* which, PluginEnd& by) {
    return by.CreateStream({{"case", which}}).first;
  };
  struct Case {
    const char* what;
    grpc::Status st;
    grpc::StatusCode code;
    std::string message;
  };
  // The silent rows go through the quick instance and the rest through the patient one. As the
  // rows run one after another, the three silent ones add about 600ms to the test.
  const Case cases[] = {
      {"create silent", create("silent", q), grpc::StatusCode::INTERNAL,
       "failed to initiate stream creation: request to exchange='stream.v1.control' "
       "method='create' timed out after "
       "200ms"},
      {"connect silent", q.Connect("silent").first, grpc::StatusCode::INTERNAL,
       "failed to connect participant: request to exchange='stream.v1.control' "
       "method='connect_participant' timed out "
       "after 200ms"},
      {"delete silent", q.Delete("silent"), grpc::StatusCode::INTERNAL,
       "failed to delete stream: request to exchange='stream.v1.control' method='delete' timed out "
       "after 200ms"},
      {"create refused", create("refuse", p), grpc::StatusCode::INTERNAL,
       "stream creation failed: table full"},
      {"create without id", create("plain", p), grpc::StatusCode::INTERNAL,
       "stream creation response missing stream_id"},
      {"connect terminal", p.Connect("terminal").first, grpc::StatusCode::FAILED_PRECONDITION,
       "stream is in a terminal state: stream terminal is in terminal state: closing"},
      {"connect invalid state", p.Connect("invalid").first, grpc::StatusCode::INTERNAL,
       "connect participant failed: invalid state (active) for dialer connect request on stream "
       "invalid"},
      {"connect without address", p.Connect("no-address").first, grpc::StatusCode::INTERNAL,
       "connect participant response missing role or address"},
      {"delete refused", p.Delete("refused"), grpc::StatusCode::INTERNAL,
       "stream deletion failed: delete refused: nope"},
      {"delete odd status", p.Delete("odd-status"), grpc::StatusCode::OK, ""},
  };
  // Each call has returned by now; this lets handlers still waiting leave at once instead of after
  // their 5s.
  release.Close();
  for (const auto& c : cases) ExpectStatus(c.st, c.code, c.message, c.what);

  // One line each, from the "plain" create and the "odd-status" delete; the other answers with a
  // payload would raise these counts.
  EXPECT_EQ(logs->Find("unexpected create stream payload ignored").size(), 1u);
  EXPECT_EQ(logs->Find("unexpected delete stream payload ignored").size(), 1u);
  auto odd = logs->Find("delete stream response status invalid");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].attrs["status"], "gone");
  EXPECT_EQ(odd[0].level, logging::kLevelWarn);
}

}  // namespace
}  // namespace kelmoria::gateway
