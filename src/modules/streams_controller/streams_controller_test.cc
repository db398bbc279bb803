/*
 * Drives a real controller over a real bus and checks roles, refusals, deletion rights, time
 * limits and behaviour after Stop, through replies, published events and copies of the records.
 * Time for the controller comes from a fake clock that the tests advance by hand, while bus
 * traffic and waits run in real time. Requests are synchronous, but pings are handled later by the
 * controller's listener, so a test publishes, calls SyncPings and only then looks at state or
 * scans. Events read from the subscription pile up in one list in arrival order, which both the
 * waits and the counts draw on.
 */
#include "modules/streams_controller/streams_controller.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "bus/testing/bus_test_support.h"
#include "bus/v1/bus.h"
#include "bus/v1/envelope.h"

namespace kelmoria::modules::streams_controller {
namespace {

using namespace std::chrono_literals;
using bus::v1::Published;

// The third group must start with 4 (the version) and the fourth with 8, 9, a or b (the variant);
// capitals do not match, so this also pins the lower-case text form.
constexpr char kUuidV4[] = "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$";

// A real bus, a controller on a fake clock, and a subscriber that records
// every controller event in arrival order.
class Harness {
 public:
  // Replaces whatever clock the caller's settings carry, so the limits can be shortened by a test
  // but time stays under its control.
  explicit Harness(Settings settings = {}) : config_(10) {
    settings.clock = &clock_;
    bus::v1::Bus::Options options;
    options.address_prefix = bus::testing::UniquePrefix();
    bus_ = *bus::v1::Bus::NewBus(&config_, options);
    controller_ = NewStreamsControllerModule(settings);
    // Subscribes before Start so that no controller event can be missed. Pings share this exchange
    // but are not among the topics, so they never mix with the recorded events.
    events_ = *bus_->Subscribe(kEventExchange, {"created.", "activated.", "deleted."});
    // A short receive deadline lets WaitEvent come back regularly to check its own limit instead
    // of blocking in Recv.
    EXPECT_FALSE(events_->SetRecvDeadline(50ms));
    EXPECT_FALSE(
        controller_->Start(core::Context::Background(), kModuleName, bus_, nullptr, nullptr));
  }
  // The controller stops while the bus is still open. A test may already have called Stop itself,
  // which is fine because a repeated Stop returns no error.
  ~Harness() {
    (void)controller_->Stop();
    (void)events_->Close();
    (void)bus_->Close();
  }

  // Goes through the bus rather than calling the handler directly, so the reply checked is the one
  // a plugin would receive, including the metadata that carries a refusal.
  core::RpcResult Call(const std::string& method, const std::string& source,
                       core::Metadata metadata = {}) {
    return bus_->Request(kControlExchange, method, source, std::move(metadata), {}, 5s);
  }
  // Uses EXPECT because gtest's ASSERT macros need a void function; after a failure the returned
  // id is whatever the reply held, normally empty.
  std::string Create(const std::string& source) {
    core::RpcResult r = Call("create", source);
    EXPECT_FALSE(r.error) << r.error.Message();
    return r.metadata["stream_id"];
  }
  core::RpcResult Connect(const std::string& id, const std::string& source) {
    return Call("connect_participant", source, {{"stream_id", id}});
  }
  // Returns once the ping is published, not once it is processed; call SyncPings before relying on
  // its effect. The participant is sent both as the source and in the metadata.
  void Ping(const std::string& role, const std::string& id, const std::string& participant) {
    ASSERT_FALSE(bus_->Publish(kEventExchange, "ping." + role + "." + id, participant,
                               {{"participant_id", participant}}, {}));
  }

  // Waits for the next event with `topic`, recording all before it.
  std::optional<Published> WaitEvent(const std::string& topic,
                                     std::chrono::milliseconds timeout = 20s) {
    // An earlier wait for another topic may already have received this event. Each recorded event
    // satisfies one wait only, so two waits for the same topic need two separate events.
    for (const auto& e : seen_) {
      if (e.topic == topic && !consumed_.contains(&e)) {
        consumed_.insert(&e);
        return e;
      }
    }
    // Uses the real clock, since events arrive from other threads while the fake clock stands
    // still. The limit is tested between receives, so a wait can overrun it by about one receive
    // deadline.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = events_->Recv();
      if (!frame) continue;
      auto parsed = bus::v1::ParseFrame(*frame);
      if (!parsed) continue;
      seen_.push_back(*parsed);
      if (parsed->topic == topic) {
        consumed_.insert(&seen_.back());
        return *parsed;
      }
    }
    return std::nullopt;
  }
  // Every ping published before this call has been processed when it
  // returns: a ping for an unknown stream comes back as "deleted." from the
  // same listener, in order.
  void SyncPings() {
    // The counter makes each marker new, so an answer to an earlier sync cannot satisfy this one.
    // Adding it to a twelve-digit base keeps the UUID shape: the first call ends in 100000000001.
    std::string marker = "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++syncs_);
    Ping("listen", marker, "sync");
    ASSERT_TRUE(WaitEvent("deleted." + marker)) << "ping listener did not answer";
  }
  // Counts only what has already been received, whether or not a wait consumed it. Run SyncPings
  // or WaitEvent first, or a count of zero proves nothing.
  int Count(const std::string& topic) const {
    return static_cast<int>(
        std::count_if(seen_.begin(), seen_.end(), [&](const auto& e) { return e.topic == topic; }));
  }

  // Declared before the controller so that it is destroyed after it: the controller keeps a
  // reference to this clock for its whole life.
  core::FakeClock clock_;
  bus::testing::StaticConfig config_;
  std::shared_ptr<bus::v1::Bus> bus_;
  std::shared_ptr<StreamsController> controller_;

 private:
  core::BusSocketPtr events_;
  std::deque<Published> seen_;  // deque: stable addresses for consumed_
  std::set<const Published*> consumed_;
  int syncs_ = 0;
};

// The first tick would come after 1000 hours, far beyond the hour or so that a test advances, so
// scans happen only where a test calls CheckPingTimeouts.
Settings NoMonitor() {
  Settings s;
  s.monitor_period = std::chrono::hours(1000);
  return s;
}

// A payload that is not JSON or lacks the key throws, which gtest reports as a failure of the
// test.
std::string Reason(const Published& event) {
  return nlohmann::json::parse(event.envelope.payload).at("reason");
}

TEST(StreamsControllerTest, LifecycleHandsOutRolesOnceAndActivatesOnce) {
  Harness h(NoMonitor());
  std::string id = h.Create("plugin-a");
  EXPECT_TRUE(std::regex_match(id, std::regex(kUuidV4))) << id;

  auto created = h.WaitEvent("created." + id);
  ASSERT_TRUE(created);
  // Compares the whole text, so the key order (alphabetical) and the absence of spaces are part of
  // what is pinned.
  EXPECT_EQ(created->envelope.payload,
            R"({"initiator_id":"plugin-a","stream_id":")" + id + R"("})");
  EXPECT_EQ(created->envelope.source, kModuleName);
  EXPECT_TRUE(created->envelope.metadata.empty());

  // The other identity comes first and gets the dial role.
  core::RpcResult dial = h.Connect(id, "plugin-b");
  ASSERT_FALSE(dial.error) << dial.error.Message();
  EXPECT_EQ(dial.metadata["role"], "dial");
  std::string address = dial.metadata["address"];
  ASSERT_TRUE(address.starts_with("inproc://"));
  EXPECT_TRUE(std::regex_match(address.substr(9), std::regex(kUuidV4))) << address;
  EXPECT_NE(address.substr(9), id);
  EXPECT_TRUE(dial.payload.empty());
  EXPECT_EQ(h.controller_->GetStream(id)->status, StreamStatus::kDialerReady);

  core::RpcResult listen = h.Connect(id, "plugin-a");
  ASSERT_FALSE(listen.error) << listen.error.Message();
  EXPECT_EQ(listen.metadata["role"], "listen");
  EXPECT_EQ(listen.metadata["address"], address);
  // No ping has been sent yet: each hand-out counts as a first ping and the fake clock has not
  // moved, so both sides are fresh and the second connect activates the stream.
  EXPECT_EQ(h.controller_->GetStream(id)->status, StreamStatus::kActive);

  auto activated = h.WaitEvent("activated." + id);
  ASSERT_TRUE(activated);
  EXPECT_EQ(activated->envelope.payload,
            R"({"inproc_address":")" + address +
                R"(","participant1":"plugin-a","participant2":"plugin-b","stream_id":")" + id +
                R"("})");

  // Neither role can be taken again, by its holder or by a third party.
  struct Refusal {
    std::string source;
    std::string text;
  };
  // The text depends on who asks: the initiator is always measured against the listen role and
  // anyone else against the dial role, even the current dialer.
  for (const Refusal& r :
       {Refusal{"plugin-c", "dialer role already provided for stream " + id},
        Refusal{"plugin-b", "dialer role already provided for stream " + id},
        Refusal{"plugin-a", "listener role already provided for stream " + id}}) {
    core::RpcResult again = h.Connect(id, r.source);
    ASSERT_TRUE(again.error) << r.source;
    EXPECT_EQ(again.metadata[core::kMetaRpcError], r.text);
    EXPECT_EQ(again.metadata[core::kMetaRpcErrorSource], "handler");
  }
  // Accepted pings of an active stream publish nothing more.
  h.Ping("listen", id, "plugin-a");
  h.Ping("dial", id, "plugin-b");
  // Without this the count below could be taken before the two pings were handled, and a second
  // activation would go unnoticed.
  h.SyncPings();
  EXPECT_EQ(h.Count("activated." + id), 1);
  EXPECT_EQ(h.controller_->GetStream(id)->status, StreamStatus::kActive);
}

TEST(StreamsControllerTest, RefusalsCarryTheirTexts) {
  Harness h(NoMonitor());
  std::string unknown = "9b2f7c4e-1d3a-4f5b-8c6d-7e8f9a0b1c2d";
  struct Case {
    std::string method;
    std::string source;
    core::Metadata metadata;
    std::string text;
  };
  // The combined faults fix the order of the checks: with no id and no source the id is reported,
  // and with an unknown id and no source the source is reported before the table is consulted.
  std::vector<Case> cases = {
      {"connect_participant", "", {}, "missing stream_id in connect request metadata"},
      {"connect_participant",
       "plugin-a",
       {{"stream_id", ""}},
       "missing stream_id in connect request metadata"},
      {"connect_participant",
       "",
       {{"stream_id", unknown}},
       "missing participant_id (source) in connect request"},
      {"connect_participant",
       "plugin-a",
       {{"stream_id", unknown}},
       "stream context not found: " + unknown},
      {"delete", "plugin-a", {}, "missing stream_id in delete request metadata"},
      {"rename", "plugin-a", {}, "unknown method topic: rename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " from '" + c.source + "' expecting " + c.text);
    core::RpcResult r = h.Call(c.method, c.source, c.metadata);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.metadata[core::kMetaRpcError], c.text);
    EXPECT_TRUE(r.payload.empty());
  }
  EXPECT_EQ(h.controller_->StreamCount(), 0u);
}

// The placeholder is stored as the initiator's identity, so a caller that is literally named
// "unknown" is given the listen role.
TEST(StreamsControllerTest, EmptyCreatorIsRecordedAsUnknown) {
  Harness h(NoMonitor());
  std::string id = h.Create("");
  auto created = h.WaitEvent("created." + id);
  ASSERT_TRUE(created);
  EXPECT_EQ(nlohmann::json::parse(created->envelope.payload).at("initiator_id"), "unknown");
  core::RpcResult r = h.Connect(id, "unknown");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.metadata["role"], "listen");
}

TEST(StreamsControllerTest, DeleteOnlyFromMembersOrTheCore) {
  Harness h(NoMonitor());
  struct Case {
    std::string requester;
    bool allowed;
  };
  // plugin-a creates and listens, plugin-b dials.
  for (const Case& c :
       {Case{"plugin-a", true}, Case{"plugin-b", true}, Case{"plugin-c", false}, Case{"", false},
        Case{"core", true}, Case{"agent-core", true}, Case{"agent-core:plugin-runtime", true},
        Case{"agent-core-x.k3j4h5g6", false}, Case{"agent", false}}) {
    SCOPED_TRACE("requester '" + c.requester + "'");
    // Each requester gets its own stream, because an allowed delete uses it up; refused ones stay
    // in the table without disturbing later passes.
    std::string id = h.Create("plugin-a");
    ASSERT_FALSE(h.Connect(id, "plugin-a").error);
    ASSERT_FALSE(h.Connect(id, "plugin-b").error);
    core::RpcResult r = h.Call("delete", c.requester, {{"stream_id", id}});
    if (c.allowed) {
      ASSERT_FALSE(r.error) << r.error.Message();
      EXPECT_EQ(r.metadata["status"], "deleted");
      auto deleted = h.WaitEvent("deleted." + id);
      ASSERT_TRUE(deleted);
      EXPECT_EQ(deleted->envelope.payload,
                R"({"reason":"requested_by_)" + c.requester + R"(","stream_id":")" + id + R"("})");
      EXPECT_FALSE(h.controller_->GetStream(id));
    } else {
      ASSERT_TRUE(r.error);
      // An empty requester appears as "unknown" in the refusal text.
      std::string who = c.requester.empty() ? "unknown" : c.requester;
      EXPECT_EQ(
          r.metadata[core::kMetaRpcError],
          "delete refused: " + who + " is neither the initiator nor a participant of stream " + id);
      EXPECT_TRUE(h.controller_->GetStream(id));
    }
  }
  // The initiator may delete before it has joined; an unknown id is
  // "deleted" without any event.
  std::string id = h.Create("plugin-a");
  EXPECT_FALSE(h.Call("delete", "plugin-a", {{"stream_id", id}}).error);
  EXPECT_EQ(Reason(*h.WaitEvent("deleted." + id)), "requested_by_plugin-a");
  core::RpcResult gone = h.Call("delete", "plugin-a", {{"stream_id", id}});
  ASSERT_FALSE(gone.error);
  EXPECT_EQ(gone.metadata["status"], "deleted");
  // Collects the events up to the marker's answer, so the count would include a second deletion
  // event from the repeated delete.
  h.SyncPings();
  EXPECT_EQ(h.Count("deleted." + id), 1);
}

TEST(StreamsControllerTest, CreationTimerDeletesOnlyStreamsNobodyJoined) {
  Harness h(NoMonitor());
  std::string idle = h.Create("plugin-a");
  std::string joined = h.Create("plugin-a");
  // Both streams were created at 0 s. One is joined at 59 s, one second before its timer is due,
  // and the next advance brings the clock to exactly 60 s, when the idle one goes.
  h.clock_.Advance(59s);
  ASSERT_FALSE(h.Connect(joined, "plugin-a").error);
  EXPECT_TRUE(h.controller_->GetStream(idle));
  h.clock_.Advance(1s);
  auto deleted = h.WaitEvent("deleted." + idle);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(Reason(*deleted), "creation_timeout");
  EXPECT_EQ(h.Connect(idle, "plugin-a").metadata[core::kMetaRpcError],
            "stream context not found: " + idle);

  // With no scan running, silence alone cannot delete the joined stream here; only a creation
  // timer left running could.
  h.clock_.Advance(1h);
  h.SyncPings();
  EXPECT_EQ(h.Count("deleted." + joined), 0) << "a joined stream's creation timer must be stopped";
}

// Each case: which roles are handed out at t=0, then steps of (advance,
// pings, one scan, the deletion reason expected from that scan or none).
TEST(StreamsControllerTest, ScanDeletesStaleAndHalfOpenStreamsWithTheirReasons) {
  struct Step {
    std::chrono::seconds advance;
    bool ping_listener;
    bool ping_dialer;
    std::string reason;  // empty: the stream survives this scan
  };
  struct Case {
    std::string name;
    bool listener;
    bool dialer;
    std::vector<Step> steps;
  };
  // Both limits are strict. Silent for 45 s survives and 46 s does not; half open for 60 s
  // survives and 61 s does not, counted from the connect at 0 s. In the listener case the dialer
  // pinged at 30 s, so at 46 s its age is 16 s and only the listener is blamed. The pending case
  // stops at 59 s, past the ping limit but short of the creation timer.
  std::vector<Case> cases = {
      {"nobody pings, exactly 45 s survives",
       true,
       true,
       {{45s, false, false, ""}, {1s, false, false, "timeout_ping_both"}}},
      {"listener silent",
       true,
       true,
       {{30s, false, true, ""}, {16s, false, false, "timeout_ping_listener"}}},
      {"dialer silent",
       true,
       true,
       {{30s, true, false, ""}, {16s, false, false, "timeout_ping_dialer"}}},
      {"half open while pinging",
       true,
       false,
       {{30s, true, false, ""}, {30s, true, false, ""}, {1s, false, false, "timeout_half_open"}}},
      {"half open dialer goes silent", false, true, {{46s, false, false, "timeout_ping_dialer"}}},
      {"pending is left to its timer", false, false, {{59s, false, false, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(NoMonitor());
    std::string id = h.Create("plugin-a");
    if (c.listener) {
      ASSERT_FALSE(h.Connect(id, "plugin-a").error);
    }
    if (c.dialer) {
      ASSERT_FALSE(h.Connect(id, "plugin-b").error);
    }
    for (const Step& step : c.steps) {
      h.clock_.Advance(step.advance);
      if (step.ping_listener) h.Ping("listen", id, "plugin-a");
      if (step.ping_dialer) h.Ping("dial", id, "plugin-b");
      // The order matters: pings must take effect at the advanced time before the scan, or the
      // scan would judge the stream by older ping times.
      h.SyncPings();
      h.controller_->CheckPingTimeouts();
      if (step.reason.empty()) {
        EXPECT_TRUE(h.controller_->GetStream(id)) << "deleted too early";
        continue;
      }
      EXPECT_FALSE(h.controller_->GetStream(id));
      auto deleted = h.WaitEvent("deleted." + id);
      ASSERT_TRUE(deleted);
      EXPECT_EQ(Reason(*deleted), step.reason);
    }
  }
}

TEST(StreamsControllerTest, PingsActivateOnlyFromTheRoleHolder) {
  Harness h(NoMonitor());
  std::string id = h.Create("plugin-a");
  ASSERT_FALSE(h.Connect(id, "plugin-a").error);
  // One second past the 45 s ping limit, counted from the hand-out at 0 s.
  h.clock_.Advance(46s);
  // The listener's hand-out is stale by now: both roles are out, but the
  // stream waits for a fresh listener ping.
  ASSERT_FALSE(h.Connect(id, "plugin-b").error);
  EXPECT_EQ(h.controller_->GetStream(id)->status, StreamStatus::kBothReady);

  h.Ping("listen", id, "plugin-x");  // not the holder
  h.Ping("dial", id, "plugin-a");    // the wrong role for this identity
  h.Ping("relay", id, "plugin-a");   // no such role
  // Makes sure all three pings have been handled, so the unchanged status means they were ignored
  // rather than still on their way.
  h.SyncPings();
  EXPECT_EQ(h.controller_->GetStream(id)->status, StreamStatus::kBothReady);

  // The envelope's source is empty here; the metadata names the holder.
  ASSERT_FALSE(h.bus_->Publish(kEventExchange, "ping.listen." + id, "",
                               {{"participant_id", "plugin-a"}}, {}));
  auto activated = h.WaitEvent("activated." + id);
  ASSERT_TRUE(activated);
  EXPECT_EQ(h.controller_->GetStream(id)->status, StreamStatus::kActive);

  // A ping for a stream the table does not hold is answered every time.
  std::string ghost = "3c9d2e1f-4a5b-4c6d-9e7f-8a9b0c1d2e3f";
  h.Ping("dial", ghost, "plugin-b");
  h.Ping("dial", ghost, "plugin-b");
  // Each pass consumes one event, so the second succeeds only if the second ping got its own
  // answer.
  for (int i = 0; i < 2; ++i) {
    auto deleted = h.WaitEvent("deleted." + ghost);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->envelope.payload,
              R"({"reason":"untracked_on_ping","stream_id":")" + ghost + R"("})");
  }
}

TEST(StreamsControllerTest, MonitorScansOnItsTicks) {
  Harness h;  // the 10 s monitor on the fake clock
  std::string id = h.Create("plugin-a");
  ASSERT_FALSE(h.Connect(id, "plugin-a").error);
  ASSERT_FALSE(h.Connect(id, "plugin-b").error);
  // Covers the ticks up to 40 s, where both sides are 40 s old and still within the 45 s limit.
  // The 50 s tick is the first to find them stale.
  h.clock_.Advance(40s);
  h.SyncPings();
  EXPECT_TRUE(h.controller_->GetStream(id));
  h.clock_.Advance(10s);
  // The scan runs on the monitor's own thread, so the test waits for the event instead of checking
  // the table right after the advance.
  auto deleted = h.WaitEvent("deleted." + id);
  ASSERT_TRUE(deleted) << "no scan at the 50 s tick";
  EXPECT_EQ(Reason(*deleted), "timeout_ping_both");
}

TEST(StreamsControllerTest, StopEmptiesTheTableQuietlyAndTheExchangeStillAnswers) {
  Harness h(NoMonitor());
  std::string id = h.Create("plugin-a");
  ASSERT_FALSE(h.Connect(id, "plugin-a").error);
  EXPECT_FALSE(h.controller_->Stop());
  EXPECT_FALSE(h.controller_->Stop());
  EXPECT_EQ(h.controller_->StreamCount(), 0u);

  // Shows that creating still works after Stop, which emptied the table but left the exchange
  // served.
  std::string late = h.Create("plugin-a");
  EXPECT_TRUE(h.controller_->GetStream(late));
  // Its creation timer still runs; the events subscriber has seen no
  // deletion of the stream that Stop removed.
  h.clock_.Advance(60s);
  auto deleted = h.WaitEvent("deleted." + late);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(Reason(*deleted), "creation_timeout");
  // Events are recorded in arrival order, so a deletion published by Stop would have been
  // collected while waiting for the later stream's event.
  EXPECT_EQ(h.Count("deleted." + id), 0);
}

}  // namespace
}  // namespace kelmoria::modules::streams_controller
