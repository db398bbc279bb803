// Force-apply commands: the strict payload decoder as one table, and the
// commands and idle events as real bus messages reaching the listeners.
#include "modules/plugin_manager/deferral/force_apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "modules/plugin_manager/deferral/deferral_listeners.h"
#include "modules/plugin_manager/testing/deferral_test_support.h"

namespace kelmoria::modules::plugin_manager::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks force-apply commands at two levels. Tables feed the payload and frame decoders directly
// and compare the refusal text by its beginning. The fixture then wires real listeners to a bus,
// an engine and a fake clock, parks an upgrade of y behind a busy x, and publishes commands or
// idle events. The outcome is read from the log lines, the engine's parked change and the recorded
// stops and starts. The listeners work asynchronously, so a test waits for a sign of progress
// before it asserts, and they are stopped before the base fixture is torn down.
constexpr char kId[] = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

// Pastes the arguments into the JSON text without escaping, which one case uses: "y\\t" puts a
// backslash and a t into the JSON string, and the parser turns them into a tab at the end of the
// name.
std::string Command(const std::string& plugin, const std::string& id, int schema = 1) {
  return R"({"schema_version":)" + std::to_string(schema) + R"(,"plugin_name":")" + plugin +
         R"(","deferral_id":")" + id + R"("})";
}

TEST(ForceApplyPayload, StrictDecoding) {
  const std::string prefix = "plugin force apply: invalid command payload: ";
  // With name y and the 36-character id this command is 91 bytes long, so 933 blanks bring it to
  // 1024 and 934 to 1025. Blanks after the object are legal, which makes the size the sole
  // difference between the accepted and the refused case.
  const std::string ok = Command("y", kId);
  std::string exactly_1024 = ok + std::string(1024 - ok.size(), ' ');
  std::string name_128(128, 'n');
  struct Case {
    std::string name;
    std::string payload;
    std::string error;  // "" when it decodes
  } cases[] = {
      {"empty", "", prefix + "payload size is outside bounds"},
      {"1025 bytes", ok + std::string(1025 - ok.size(), ' '),
       prefix + "payload size is outside bounds"},
      {"exactly 1024 bytes", exactly_1024, ""},
      {"unknown key",
       R"({"schema_version":1,"plugin_name":"y","deferral_id":")" + std::string(kId) +
           R"(","force":true})",
       prefix + "unknown field \"force\""},
      {"key in another case", R"({"Schema_Version":1})",
       prefix + "unknown field \"Schema_Version\""},
      {"schema 2", Command("y", kId, 2), prefix + "unsupported schema or plugin name"},
      {"schema as text", R"({"schema_version":"1"})",
       prefix + "field \"schema_version\" must be an integer"},
      {"schema as a fraction", R"({"schema_version":1.0})",
       prefix + "field \"schema_version\" must be an integer"},
      {"name as a number", R"({"plugin_name":5})",
       prefix + "field \"plugin_name\" must be a string"},
      {"no schema", R"({"plugin_name":"y","deferral_id":")" + std::string(kId) + R"("})",
       prefix + "unsupported schema or plugin name"},
      {"leading blank in the name", Command(" y", kId),
       prefix + "unsupported schema or plugin name"},
      {"trailing tab in the name", Command("y\\t", kId),
       prefix + "unsupported schema or plugin name"},
      {"no-break space at the end", Command("y\u00a0", kId),
       prefix + "unsupported schema or plugin name"},
      {"empty name", Command("", kId), prefix + "unsupported schema or plugin name"},
      {"128-byte name", Command(name_128, kId), ""},
      {"129-byte name", Command(name_128 + "n", kId), prefix + "unsupported schema or plugin name"},
      {"two objects in a row", ok + ok, prefix + "payload has trailing content"},
      {"a word after the object", ok + " x", prefix + "payload has trailing content"},
      {"white space after the object", ok + " \n\t\r ", ""},
      {"an array", "[1]", prefix + "command must be a JSON object"},
      {"not JSON", "{oops", prefix + "[json.exception.parse_error.101]"},
      {"unterminated", ok.substr(0, ok.size() - 1), prefix + "[json.exception.parse_error.101]"},
      {"invalid UTF-8", "{\"plugin_name\":\"\xff\"}", prefix + "[json.exception.parse_error.101]"},
      {"id that is not a UUID", Command("y", "not-a-uuid"),
       prefix + "deferral ID: invalid UUID length: 10"},
      {"id with a non-hex digit", Command("y", "6ba7b810-9dad-41d1-80b4-00c04fd430cg"),
       prefix + "deferral ID: invalid UUID format"},
      {"id with a misplaced hyphen", Command("y", "6ba7b8109-dad-41d1-80b4-00c04fd430c8"),
       prefix + "deferral ID: invalid UUID format"},
      {"id in braces", Command("y", "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}"), ""},
      {"id with a broken brace", Command("y", "{6ba7b810-9dad-41d1-80b4-00c04fd430c8]"),
       prefix + "deferral ID: invalid UUID format"},
      {"id as a URN", Command("y", "urn:uuid:6ba7b810-9dad-41d1-80b4-00c04fd430c8"), ""},
      {"id as a URN in capitals", Command("y", "URN:UUID:6BA7B810-9DAD-41D1-80B4-00C04FD430C8"),
       ""},
      {"id with another prefix", Command("y", "urn:uuix:6ba7b810-9dad-41d1-80b4-00c04fd430c8"),
       prefix + "deferral ID: invalid UUID format"},
      {"id as 32 digits", Command("y", "6ba7b8109dad41d180b400c04fd430c8"), ""},
      {"id in upper case", Command("y", "6BA7B810-9DAD-41D1-80B4-00C04FD430C8"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = DecodeForceApplyPayload(c.payload);
    if (c.error.empty()) {
      ASSERT_TRUE(cmd) << cmd.error().Message();
      EXPECT_EQ(cmd->schema_version, 1);
      continue;
    }
    ASSERT_FALSE(cmd);
    EXPECT_TRUE(cmd.error().Is(ErrForceApplyInvalidPayload()));
    // rfind with position 0 asks whether the message starts with the expected text. The JSON
    // parser's message goes on after its error number, so those cases cannot be compared as a
    // whole.
    EXPECT_EQ(cmd.error().Message().rfind(c.error, 0), 0u) << cmd.error().Message();
  }
  // The id is kept as sent: only the stored canonical text can match it.
  auto upper = DecodeForceApplyPayload(Command("y", "6BA7B810-9DAD-41D1-80B4-00C04FD430C8"));
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->deferral_id, "6BA7B810-9DAD-41D1-80B4-00C04FD430C8");
}

TEST(ForceApplyPayload, FrameTopicMustBeExactlyForceApply) {
  // One good envelope serves the table. "force-apply" alone has no newline and no envelope and is
  // refused as a frame, while the three 0xff bytes pass the topic test and fail in the envelope
  // decoder.
  auto envelope = bus::v1::CreateAndMarshalEnvelope("s", {}, "p");
  ASSERT_TRUE(envelope);
  const std::string prefix = "plugin force apply: invalid command payload: ";
  struct Case {
    std::string frame;
    std::string error;
  } cases[] = {
      {"force-apply\n" + *envelope, ""},
      {"force-apply-now\n" + *envelope, prefix + "unexpected bus frame or topic"},
      {"force-apply", prefix + "unexpected bus frame or topic"},
      {"force-apply\n\xff\xff\xff", prefix + "decode bus envelope: "},
  };
  for (const auto& c : cases) {
    auto e = DecodeForceApplyFrame(c.frame);
    if (c.error.empty()) {
      ASSERT_TRUE(e) << e.error().Message();
      EXPECT_EQ(e->source, "s");
      EXPECT_EQ(e->payload, "p");
      continue;
    }
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Is(ErrForceApplyInvalidPayload()));
    EXPECT_EQ(e.error().Message().rfind(c.error, 0), 0u) << e.error().Message();
  }
}

// y is parked behind its busy dependent x; the api-gateway runs.
class ForceApplyBusTest : public DeferralFixture {
 protected:
  // The base set-up comes first because the options borrow its bus, engine and clock. The
  // listeners get plain pointers to the engine, the lock and the clock, so those have to outlive
  // them.
  void SetUp() override {
    DeferralFixture::SetUp();
    InstallRunning("y", "1.0", {"ycap"});
    InstallRunning("x", "1.0", {}, {"ycap"});
    InstallRunning("api-gateway", "1.0");
    DeferralListenerOptions o;
    o.bus = bus_;
    o.engine = engine_.get();
    o.reconcile_mu = &reconcile_mu_;
    o.roster = [this] {
      sweeps_.fetch_add(1);
      return std::vector<std::string>{"y", "x", "api-gateway"};
    };
    o.clock = &clock_;
    listeners_ = std::make_unique<DeferralListeners>(std::move(o));
    listeners_->Start();
  }
  void TearDown() override {
    listeners_->Stop();
    DeferralFixture::TearDown();
  }

  // Makes x busy before asking, because the change is parked only while something blocks it. The
  // result holds two answers: r is set when the question could be decided, and *r is true when the
  // change was deferred. Parking another target for y gives a new id.
  std::string Park(const std::string& target) {
    Busy("x", "interactive-session");
    auto r = engine_->MaybeDeferUpgrade("y", "1.0", target);
    EXPECT_TRUE(r && *r);
    return engine_->Find("y")->deferral_id;
  }
  void Send(const std::string& payload, const std::string& source = "api-gateway.Inst0001",
            core::Metadata metadata = {{"command_id", "cmd-1"}},
            const std::string& topic = kForceApplyTopic) {
    ASSERT_FALSE(bus_->Publish(kForceApplyExchange, topic, source, metadata, payload));
  }
  // Sends and waits until the listener has refused it; the refusal's
  // detail line.
  std::string SendRefused(ScopedLogCapture& logs, const std::string& payload,
                          const std::string& source = "api-gateway.Inst0001",
                          core::Metadata metadata = {{"command_id", "cmd-1"}},
                          const std::string& topic = kForceApplyTopic) {
    // The count is taken before sending, so an earlier refusal cannot satisfy the wait. The last
    // details line belongs to this message only while no other refusal is in flight, so callers
    // send one bad command at a time.
    size_t before = logs->Count("plugin force-apply rejection details");
    Send(payload, source, metadata, topic);
    EXPECT_TRUE(logs->WaitFor("plugin force-apply rejection details", before + 1, 20s));
    auto details = logs->Find("plugin force-apply rejection details");
    EXPECT_EQ(logs->Count("plugin force-apply command rejected"), before + 1);
    return details.empty() ? "" : details.back().Text("error");
  }
  // Measures real time, not the fixture's fake clock, so waiting here does not make a sweep due.
  // The condition is tried before the limit is looked at.
  bool WaitUntil(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  core::Mutex reconcile_mu_;
  std::atomic<int> sweeps_{0};  // each sweep reads the roster once
  std::unique_ptr<DeferralListeners> listeners_;
};

TEST_F(ForceApplyBusTest, OnlyTheCurrentIdFromTheRunningGatewayIsApplied) {
  ScopedLogCapture logs;
  const std::string id = Park("2.0");
  const std::string unauth = "plugin force apply: unauthenticated command source";
  const std::string stale = "plugin force apply: deferral ID is not current";
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  struct Case {
    const char* name;
    std::string payload;
    std::string source;
    core::Metadata metadata;
    std::string topic;
    std::string error;
  } refused[] = {
      {"no command id", Command("y", id), "api-gateway.Inst0001", {}, kForceApplyTopic, unauth},
      {"blank command id",
       Command("y", id),
       "api-gateway.Inst0001",
       {{"command_id", " \t"}},
       kForceApplyTopic,
       unauth},
      {"another plugin as source",
       Command("y", id),
       "x.Inst0001",
       {{"command_id", "c"}},
       kForceApplyTopic,
       unauth},
      {"the id in upper case",
       Command("y", upper),
       "api-gateway.Inst0001",
       {{"command_id", "c"}},
       kForceApplyTopic,
       stale},
      {"an id of no change",
       Command("y", kId),
       "api-gateway.Inst0001",
       {{"command_id", "c"}},
       kForceApplyTopic,
       stale},
      {"a malformed payload",
       "{}",
       "api-gateway.Inst0001",
       {{"command_id", "c"}},
       kForceApplyTopic,
       "plugin force apply: invalid command payload: unsupported schema or plugin name"},
      {"a longer topic",
       Command("y", id),
       "api-gateway.Inst0001",
       {{"command_id", "c"}},
       "force-apply.later",
       "plugin force apply: invalid command payload: unexpected bus frame or topic"},
  };
  // A refusal leaves the change parked under the same id, so one id serves the whole table and
  // still succeeds below. The upper-case form reads as a UUID and fails later, in the exact
  // comparison with the stored text.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SendRefused(logs, c.payload, c.source, c.metadata, c.topic), c.error);
  }
  EXPECT_THAT(TakeActions(), IsEmpty());
  ASSERT_TRUE(engine_->Find("y"));

  Send(Command("y", id));
  ASSERT_TRUE(WaitUntil([&] { return !engine_->Find("y"); }));
  EXPECT_THAT(TakeActions(), ElementsAre("stop y", "start y 2.0"));
  EXPECT_EQ(RunningVersion("y"), "2.0");

  // The same command again is accepted and does nothing: the stale one
  // behind it is the only refusal.
  size_t refusals = logs->Count("plugin force-apply command rejected");
  // An accepted repeat logs no refusal and changes nothing, so there is no event to wait for. The
  // bad command sent next acts as a fence: envelopes are handled one at a time, so once it is
  // refused the repeat has been dealt with too.
  Send(Command("y", id));
  EXPECT_EQ(SendRefused(logs, Command("y", kId)), stale);
  EXPECT_EQ(logs->Count("plugin force-apply command rejected"), refusals + 1);
  EXPECT_THAT(TakeActions(), IsEmpty());
}

TEST_F(ForceApplyBusTest, IdsOfReplacedOrSweptChangesAreNotCurrent) {
  ScopedLogCapture logs;
  const std::string stale = "plugin force apply: deferral ID is not current";
  Install("y", "2.0", {"ycap"});
  const std::string first = Park("2.0");
  // A new target for the same plugin replaces the parked change and its id, so a command written
  // for 2.0 cannot set off the move to 3.0.
  const std::string second = Park("3.0");
  ASSERT_NE(first, second);
  EXPECT_EQ(SendRefused(logs, Command("y", first)), stale);

  // Carried out by a sweep, not by force: its id is no repeat.
  Idle("x");
  listeners_->SweepNow();
  ASSERT_FALSE(engine_->Find("y"));
  // TakeActions hands over the record and empties it. Dropping the sweep's stop and start here
  // lets the empty list at the end speak for the refused command alone.
  TakeActions();
  EXPECT_EQ(SendRefused(logs, Command("y", second)), stale);
  EXPECT_THAT(TakeActions(), IsEmpty());
}

TEST_F(ForceApplyBusTest, WithoutARunningGatewayEveryCommandIsUnauthenticated) {
  ScopedLogCapture logs;
  const std::string id = Park("2.0");
  {
    // The map is shared with the code that asks which plugins run, so it is changed under its
    // lock. Source, id and payload are those of a good command; the missing gateway alone turns it
    // down.
    std::lock_guard lock(rt_.mu);
    rt_.running.erase("api-gateway");
  }
  EXPECT_EQ(SendRefused(logs, Command("y", id)),
            "plugin force apply: unauthenticated command source");
  EXPECT_TRUE(engine_->Find("y"));
}

TEST_F(ForceApplyBusTest, IdleEventsAndTheQuietTimerSweep) {
  Install("y", "2.0", {"ycap"});
  Park("2.0");
  Idle("x");
  // The fake clock has not moved, so the timer cannot be due and the published event is what
  // brings the sweep. Idle alone just changes the state that the sweep will read.
  ASSERT_FALSE(bus_->Publish("plugin.v1.event", "workload.idle.x", "x.Inst0001", {}, ""));
  ASSERT_TRUE(WaitUntil([&] { return !engine_->Find("y"); }));
  EXPECT_THAT(TakeActions(), ElementsAre("stop y", "start y 2.0"));

  // Parked again, nothing published: the sweep comes once 30 s have passed.
  Park("3.0");
  Idle("x");
  clock_.Advance(30s);
  ASSERT_TRUE(WaitUntil([&] { return !engine_->Find("y"); }));
  EXPECT_THAT(TakeActions(), ElementsAre("stop y", "start y 3.0"));
}

// The timer sweeps on the 30 s cadence of the last sweep while a change or
// a pending clear is left, and is not armed while nothing is: minutes of
// clock pass then without a sweep. The timer's task runs its timers in
// order, so the count at each armed sweep also covers the quiet stretch
// before it.
TEST_F(ForceApplyBusTest, TheTimerSweepsOnlyWhileSomethingIsParked) {
  Install("y", "2.0", {"ycap"});
  Install("y", "3.0", {"ycap"});
  const core::Clock::MonoTime start = clock_.SteadyNow();  // the listeners' start
  // Returns once the timer's task sleeps until exactly that moment. A task that has armed its next
  // wake-up has finished the sweep before it, so the checks after the call see that sweep's
  // result.
  auto timer_waits_until = [&](std::chrono::seconds after_start) {
    return clock_.WaitForSleeperUntil(start + after_start, 10s, "pm-defer-sweep");
  };

  // Two steps of 30 s with nothing parked. Had the timer been armed, sweeps would have come at 30
  // s and 60 s, and the count of 1 after the sweep at 90 s rules them out.
  clock_.Advance(30s);
  clock_.Advance(30s);
  Park("2.0");  // at 60 s: swept on the next tick, 90 s
  ASSERT_TRUE(timer_waits_until(90s));
  clock_.Advance(30s);
  ASSERT_TRUE(timer_waits_until(120s));  // still blocked: armed again
  EXPECT_EQ(sweeps_.load(), 1);
  EXPECT_TRUE(engine_->Find("y"));
  EXPECT_THAT(TakeActions(), IsEmpty());

  // Applied at 120 s, but the runtime refuses the clear once: the clear
  // left behind keeps the timer, and the sweep at 150 s retries it.
  Idle("x");
  {
    // Set before the clock moves on, so that the sweep at 120 s meets the failure. A single
    // failure is asked for, which leaves the retry at 150 s free to succeed.
    std::lock_guard lock(rt_.mu);
    rt_.clear_failures = 1;
  }
  clock_.Advance(30s);
  ASSERT_TRUE(timer_waits_until(150s));
  EXPECT_FALSE(engine_->Find("y"));
  EXPECT_EQ(engine_->PendingClears(), std::set<std::string>{"y"});
  EXPECT_THAT(TakeActions(), ElementsAre("stop y", "start y 2.0"));
  clock_.Advance(30s);
  // This sweep leaves nothing behind, so the timer is not armed again and waiting for its next
  // wake-up would fail. The emptied list of clears is the sign to wait for.
  ASSERT_TRUE(WaitUntil([&] { return engine_->PendingClears().empty(); }));
  EXPECT_FALSE(Pending("y"));

  // Nothing left: a minute without a sweep, then a change parked at 210 s
  // is swept on the cadence, at 240 s.
  clock_.Advance(30s);
  clock_.Advance(30s);
  Park("3.0");
  ASSERT_TRUE(timer_waits_until(240s));
  clock_.Advance(30s);
  ASSERT_TRUE(timer_waits_until(270s));
  // Sweeps came at 90, 120, 150 and 240 s. One at 180 or 210 s would have raised the count.
  EXPECT_EQ(sweeps_.load(), 4);
  EXPECT_TRUE(engine_->Find("y"));
}

}  // namespace
}  // namespace kelmoria::modules::plugin_manager::testing
