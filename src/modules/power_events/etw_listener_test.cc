/*
 * Checks the listener against an in-memory trace, a recording set of operations and a captured
 * log, so that each delivered event can be matched to the operation it reached and the lines it
 * wrote. StartETWListener blocks, so the fixture runs it on a thread of its own; a test calls Run,
 * then WaitConsumer, and only then Feed, which hands over one record and waits until it has been
 * handled. Tables of cases cover the mapping of events, failed setup and failing operations. The
 * final test starts the whole controller module on a folder-backed trace and a real bus, and
 * follows one event file to the request it causes.
 */
#include "modules/power_events/etw_listener.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus/v1/bus.h"
#include "modules/power_events/controller.h"
#include "testsupport/log_capture.h"
#include "testsupport/static_agent_config.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::modules::power_events {
namespace {

using platform::MemoryPowerTrace;
using platform::PowerEventRecord;

using Captured = testsupport::TextEntry;
using Recorder = testsupport::LogRecorder<Captured>;

// Records which operation each event reached; fails them all when told to.
class RecordingActions : public PowerEventActions {
 public:
  core::Error HandleSuspend() override { return Call("HandleSuspend"); }
  core::Error HandleHibernate() override { return Call("HandleHibernate"); }
  core::Error HandleModernStandbyEntry() override { return Call("HandleModernStandbyEntry"); }
  core::Error HandleResume() override { return Call("HandleResume"); }
  core::Error HandleScreenOff() override { return Call("HandleScreenOff"); }
  core::Error HandleScreenOn() override { return Call("HandleScreenOn"); }
  core::Error SendPowerActionNotification(const std::string& action) override {
    return Call("SendPowerActionNotification(" + action + ")");
  }
  core::Error SendResumeNotification() override { return Call("SendResumeNotification"); }

  // Leaves the list empty, so each table case sees just the calls its own event caused.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  void FailAll(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

 private:
  // Notes the name before deciding the result, so an operation told to fail still counts as
  // reached. The lock is needed because the consumer's task calls in here while the test thread
  // uses Take and FailAll.
  core::Error Call(std::string name) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(name));
    return fail_ ? core::Error("boom") : core::Error();
  }
  std::mutex mu_;  // guards calls_ and fail_
  std::vector<std::string> calls_;
  bool fail_ = false;
};

// The header fields are fixed, and the event tests compare the logged header with these same
// values. The keywords set bits 63 and 9, both of them in kMatchAnyKeywords. A property keeps the
// type it is given: int64_t{3} and std::string("3") lead to different outcomes for event 42.
PowerEventRecord Event(uint16_t id, std::map<std::string, PowerEventRecord::Property> props = {}) {
  PowerEventRecord r;
  r.provider_name = kProviderName;
  r.id = id;
  r.keywords = 0x8000000000000200ULL;
  r.task = 7;
  r.opcode = 2;
  r.level = 4;
  for (auto& [k, v] : props) r.properties.emplace(k, v);
  return r;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = std::make_unique<ETWListener>(actions_, *trace_, logging::Logger(recorder_));
  }
  // Stop has to come before the join, because StartETWListener returns only when a context ends.
  // The joinable check covers tests that never called Run or have already joined. A test may have
  // stopped the listener itself, so Stop must tolerate a second call.
  void TearDown() override {
    listener_->Stop();
    if (runner_.joinable()) runner_.join();
  }
  // The runner thread writes result_ without a lock, so a test may read it only after joining
  // runner_.
  void Run(core::Context ctx = core::Context::Background()) {
    runner_ = std::thread([this, ctx] { result_ = listener_->StartETWListener(ctx); });
  }
  // The listener logs "etw listener ready" after its consumer started, so
  // waiting for the line keeps it out of what the first event logs.
  bool WaitConsumer() {
    return recorder_->WaitFor("etw listener ready") && trace_->ConsumerRunning();
  }
  // Hands one event to the running consumer and returns the lines it caused.
  std::vector<Captured> Feed(PowerEventRecord record) {
    // Lines left over from startup or an earlier event are thrown away first. WaitIdle then makes
    // sure the operation has finished, so the second Take returns everything this event logged.
    // The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    recorder_->Take();
    EXPECT_TRUE(trace_->Deliver(std::move(record)));
    EXPECT_TRUE(trace_->WaitIdle());
    return recorder_->Take();
  }

  std::shared_ptr<MemoryPowerTrace> trace_ = platform::NewMemoryPowerTrace();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  RecordingActions actions_;
  // Refers to actions_ and *trace_, so it is declared after them and destroyed before them.
  std::unique_ptr<ETWListener> listener_;
  std::thread runner_;
  core::Error result_;
};

TEST_F(ListenerTest, SessionIsSetUpAsFixedAndStopEndsIt) {
  Run();
  ASSERT_TRUE(WaitConsumer());
  std::optional<MemoryPowerTrace::Enabled> enabled = trace_->LastEnabled();
  ASSERT_TRUE(enabled);
  // The expected values are written out instead of taken from the header's constants, so a changed
  // constant makes the test fail.
  EXPECT_EQ(enabled->session, "KelmoriaPowerEventsSession");
  EXPECT_EQ(enabled->guid, "{331C3B3A-2005-44C2-AC5E-77220C37D6B4}");
  EXPECT_EQ(enabled->level, 255);
  EXPECT_EQ(enabled->keywords, 0x8000000000009601ULL);
  ASSERT_EQ(recorder_->Find("etw provider enabled").size(), 1u);
  EXPECT_EQ(recorder_->Find("etw provider enabled")[0].At("match_any_keyword"),
            "0x8000000000009601");

  listener_->Stop();
  runner_.join();
  // Being stopped is a normal end: StartETWListener returns an empty error, which tests as false.
  EXPECT_FALSE(result_);
  EXPECT_FALSE(trace_->ConsumerRunning());
  EXPECT_EQ(recorder_->Count("etw listener stopping due to context cancellation"), 1u);
}

TEST_F(ListenerTest, TheModuleContextEndsTheListenerToo) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  Run(ctx);
  ASSERT_TRUE(WaitConsumer());
  // Only the context passed to Run ends here; the listener's own stays live until TearDown, so the
  // return must come from the caller's context.
  cancel();
  runner_.join();
  EXPECT_FALSE(result_);
  EXPECT_FALSE(trace_->ConsumerRunning());
}

TEST_F(ListenerTest, SetupFailuresAreReturnedWrapped) {
  struct Case {
    MemoryPowerTrace::Step step;
    const char* want;
    const char* line;
  };
  // Creating the session and enabling the provider fail with the same prefix and the same log
  // line; only a consumer that does not start is reported differently.
  const std::vector<Case> cases = {
      {MemoryPowerTrace::Step::kCreate, "failed to enable provider: no session",
       "failed to enable provider"},
      {MemoryPowerTrace::Step::kEnable, "failed to enable provider: no session",
       "failed to enable provider"},
      {MemoryPowerTrace::Step::kStartConsumer, "ETW consumer start failed: no session",
       "etw consumer failed to start"},
  };
  for (const Case& c : cases) {
    // A fresh trace and recorder for each case keep an injected failure and its single log line
    // from leaking into the next one.
    auto trace = platform::NewMemoryPowerTrace();
    trace->FailAt(c.step, core::Error("no session"));
    auto recorder = std::make_shared<Recorder>();
    ETWListener listener(actions_, *trace, logging::Logger(recorder));
    // Can be called directly on the test thread, since a failed setup returns at once instead of
    // blocking. If a failure were swallowed, this call would hang.
    core::Error err = listener.StartETWListener(core::Context::Background());
    EXPECT_EQ(err.Message(), c.want);
    ASSERT_EQ(recorder->Find(c.line).size(), 1u) << c.line;
    EXPECT_EQ(recorder->Find(c.line)[0].level, logging::kLevelError);
    EXPECT_FALSE(trace->ConsumerRunning());
  }
}

TEST_F(ListenerTest, EventsReachTheirOperationsWithTheirLines) {
  struct Case {
    PowerEventRecord record;
    std::vector<std::string> calls;
    logging::Level level;
    std::string line;
    std::map<std::string, std::string> attrs;  // beyond source and event_id
  };
  namespace L = logging;
  // For event 42 the outcome rests on TargetState: 0 is modern standby, 3 suspend, 4 and 5
  // hibernate. Anything else falls back to suspend with a warning. That includes 6, a missing
  // property and the text "3"; the last two are both logged as -1, because GetEventDataInt accepts
  // only an integer. Cases with an empty call list are events that are logged but drive no
  // operation.
  const std::vector<Case> cases = {
      {Event(1), {}, L::kLevelInfo, "power transition started", {}},
      {Event(2), {}, L::kLevelInfo, "power transition stopped", {}},
      {Event(39), {"SendResumeNotification"}, L::kLevelInfo, "power transition completed", {}},
      {Event(42, {{"TargetState", int64_t{0}}}),
       {"HandleModernStandbyEntry"},
       L::kLevelDebug,
       "modern standby entry observed",
       {{"target_state", "0"}}},
      {Event(42, {{"TargetState", int64_t{3}}}),
       {"HandleSuspend"},
       L::kLevelDebug,
       "suspend entry observed",
       {{"target_state", "3"}}},
      {Event(42, {{"TargetState", int64_t{4}}}),
       {"HandleHibernate"},
       L::kLevelDebug,
       "hibernate entry observed",
       {{"target_state", "4"}}},
      {Event(42, {{"TargetState", int64_t{5}}}),
       {"HandleHibernate"},
       L::kLevelDebug,
       "soft-off entry observed",
       {{"target_state", "5"}}},
      {Event(42, {{"TargetState", int64_t{6}}}),
       {"HandleSuspend"},
       L::kLevelWarn,
       "sleep target treated as suspend",
       {{"target_state", "6"},
        {"reason", "etw sleep target is not recognized"},
        {"action", "verify the windows kernel power event payload"}}},
      {Event(42),
       {"HandleSuspend"},
       L::kLevelWarn,
       "sleep target treated as suspend",
       {{"target_state", "-1"}}},
      {Event(42, {{"TargetState", std::string("3")}}),
       {"HandleSuspend"},
       L::kLevelWarn,
       "sleep target treated as suspend",
       {{"target_state", "-1"}}},
      {Event(107), {"HandleResume"}, L::kLevelDebug, "resume observed", {}},
      {Event(149), {"HandleScreenOff"}, L::kLevelDebug, "display off observed", {}},
      {Event(150), {"HandleScreenOn"}, L::kLevelDebug, "display on observed", {}},
      {Event(187, {{"SystemAction", std::string("SleepButton")}}),
       {"SendPowerActionNotification(SleepButton)"},
       L::kLevelDebug,
       "power action observed",
       {{"system_action", "SleepButton"}}},
      {Event(187),
       {"SendPowerActionNotification()"},
       L::kLevelDebug,
       "power action observed",
       {{"system_action", ""}}},
      {Event(506),
       {"HandleModernStandbyEntry"},
       L::kLevelDebug,
       "modern standby entry observed",
       {}},
      {Event(507), {"HandleResume"}, L::kLevelDebug, "modern standby exit observed", {}},
      {Event(561,
             {{"CurrentInternalState", std::string("a")}, {"NextInternalState", std::string("b")}}),
       {},
       L::kLevelDebug,
       "power aggregator state changed",
       {{"current_state", "a"}, {"next_state", "b"}}},
      {Event(562, {{"CurrentTargetState", std::string("t")},
                   {"CurrentInternalState", std::string("i")}}),
       {},
       L::kLevelDebug,
       "power aggregator handler invoked",
       {{"target_state", "t"}, {"internal_state", "i"}}},
      {Event(9999),
       {},
       L::kLevelDebug,
       "unhandled kernel power event",
       {{"task", "7"}, {"opcode", "2"}}},
  };
  Run();
  ASSERT_TRUE(WaitConsumer());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.record.id) + " " + c.line);
    // Must come before actions_.Take below: Feed returns only when the consumer is idle, so by
    // then the call list is complete.
    std::vector<Captured> lines = Feed(c.record);
    EXPECT_EQ(actions_.Take(), c.calls);
    ASSERT_FALSE(lines.empty());
    // The general header line has to come first, ahead of anything specific to the event, and it
    // is written for unhandled ids such as 9999 too.
    const Captured& header = lines[0];
    EXPECT_EQ(header.message, "kernel-power event");
    EXPECT_EQ(header.At("event_id"), std::to_string(c.record.id));
    EXPECT_EQ(header.At("keywords"), "0x8000000000000200");
    EXPECT_EQ(header.At("task"), "7");
    EXPECT_EQ(header.At("opcode"), "2");
    EXPECT_EQ(header.At("level"), "4");
    const Captured* line = nullptr;
    for (const auto& l : lines)
      if (l.message == c.line) line = &l;
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, c.level);
    EXPECT_EQ(line->attrs.at("source"), "etw");
    EXPECT_EQ(line->attrs.at("event_id"), std::to_string(c.record.id));
    for (const auto& [k, v] : c.attrs) EXPECT_EQ(line->At(k), v) << k;
    // With operations that succeed, even an unknown target or a missing property may log a warning
    // at worst, not an error.
    for (const auto& l : lines) EXPECT_LT(l.level, L::kLevelError) << l.message;
  }
}

TEST_F(ListenerTest, MissingPropertiesAreLoggedAndOtherProvidersIgnored) {
  Run();
  ASSERT_TRUE(WaitConsumer());
  std::vector<Captured> lines = Feed(Event(42));
  // At least three lines are needed before indexing: the header, the missing property and the
  // fallback to suspend, in that order.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1].message, "event property not found or not an integer");
  EXPECT_EQ(lines[1].At("property"), "TargetState");
  EXPECT_NE(lines[1].At("error"), "");
  EXPECT_EQ(lines[2].message, "sleep target treated as suspend");
  // Discards the HandleSuspend call that the fallback made; otherwise the check for no calls at
  // the end of the test would fail.
  actions_.Take();

  lines = Feed(Event(561));
  int missing = 0;
  // Adds one for each matching line. Event 561 reads CurrentInternalState and NextInternalState,
  // and both are absent here, so two are expected.
  for (const auto& l : lines) missing += l.message == "event property not found";
  EXPECT_EQ(missing, 2);

  // The same id and a valid target would normally reach HandleSuspend, so the provider's name is
  // the one thing that can cause this event to be dropped. Not even the header line may be logged.
  PowerEventRecord other = Event(42, {{"TargetState", int64_t{3}}});
  other.provider_name = "Microsoft-Windows-Kernel-Processor-Power";
  EXPECT_TRUE(Feed(other).empty());
  EXPECT_TRUE(actions_.Take().empty());
}

TEST_F(ListenerTest, AFailingOperationIsLoggedAndTheNextEventIsHandled) {
  struct Case {
    PowerEventRecord record;
    std::string line;
    std::map<std::string, std::string> attrs;
  };
  // Lists the events that drive an operation. Event 42 with target 0 and event 506 share one
  // failure line because both enter modern standby, while 507 has a line of its own although it
  // calls HandleResume just like 107.
  const std::vector<Case> cases = {
      {Event(39), "failed to send resume notification", {}},
      {Event(42, {{"TargetState", int64_t{3}}}), "suspend handler failed", {{"target_state", "3"}}},
      {Event(42, {{"TargetState", int64_t{5}}}),
       "hibernate handler failed",
       {{"target_state", "5"}}},
      {Event(42, {{"TargetState", int64_t{0}}}), "modern standby entry handler failed", {}},
      {Event(107), "resume handler failed", {}},
      {Event(149), "screen off handler failed", {}},
      {Event(150), "screen on handler failed", {}},
      {Event(187, {{"SystemAction", std::string("Shutdown")}}),
       "failed to send power action notification",
       {{"system_action", "Shutdown"}}},
      {Event(506), "modern standby entry handler failed", {}},
      {Event(507), "modern standby exit handler failed", {}},
  };
  actions_.FailAll(true);
  Run();
  ASSERT_TRUE(WaitConsumer());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Captured> lines = Feed(c.record);
    ASSERT_FALSE(lines.empty());
    // The error must be the last line of the event: nothing more is logged for it once its
    // operation has failed.
    const Captured& last = lines.back();
    EXPECT_EQ(last.level, logging::kLevelError);
    EXPECT_EQ(last.message, c.line);
    EXPECT_EQ(last.At("error"), "boom");
    EXPECT_EQ(last.At("source"), "etw");
    for (const auto& [k, v] : c.attrs) EXPECT_EQ(last.At(k), v);
  }
  // The calls were not taken inside the loop, so they add up: ten events must give ten calls. A
  // failure therefore neither repeats an operation nor keeps later events from theirs.
  EXPECT_EQ(actions_.Take().size(), cases.size());
}

// The module as the host runs it, fed by files another process would drop
// into the folder its environment names: a power action reaches the
// backend exchange as a notification.
TEST(PowerEventsModuleTest, FolderEventsDriveTheModuleThroughTheBus) {
  testsupport::TempDir dir;
  const std::filesystem::path folder = dir.path() / "power";
  testsupport::StaticAgentConfig config;
  bus::v1::Bus::Options options;
  options.address_prefix = "inproc://power-module-test/";
  auto bus = *bus::v1::Bus::NewBus(&config, options);
  // Guards payloads, which the serving callback fills and the test reads after waiting on cv.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> payloads;
  // Stands in for the backend side of the exchange: it keeps each payload and answers with
  // success.
  ASSERT_FALSE(bus->Serve("api.v1.rpc", [&](const core::RpcRequest& r) {
    std::lock_guard lock(mu);
    payloads.push_back(r.payload);
    cv.notify_all();
    return core::RpcResult::Ok("");
  }));

  auto recorder = std::make_shared<Recorder>();
  ControllerOptions opts;
  opts.trace =
      std::shared_ptr<platform::PowerTrace>(platform::NewFolderPowerTrace(folder.string()));
  opts.logger = logging::Logger(recorder);
  PowerEventsController module(opts);
  EXPECT_EQ(module.Name(), "agent-core:power-events");
  ASSERT_FALSE(module.Start(core::Context::Background(), module.Name(), bus, nullptr, nullptr));
  // The test does not create the folder itself, and std::ofstream would not either, so the event
  // file is written only once the listener is ready.
  ASSERT_TRUE(recorder->WaitFor("etw listener ready"));

  {
    // Written under a .tmp name and then renamed, so that the .json file appears with its content
    // complete. The stream is a temporary, closed at the end of this statement and so before the
    // rename.
    std::ofstream(folder / "1.tmp")
        << R"({"provider":"Microsoft-Windows-Kernel-Power","id":187,"properties":{"SystemAction":"Hibernate"}})";
  }
  std::filesystem::rename(folder / "1.tmp", folder / "1.json");
  {
    std::unique_lock lock(mu);
    // The predicate covers a request that arrived before the wait began as well as spurious
    // wake-ups; the time limit turns a lost event into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !payloads.empty(); }));
    Notification n;
    ASSERT_TRUE(n.ParseFromString(payloads[0]));
    // The action text "Hibernate" must arrive as the matching enum value, which shows that the
    // property survived parsing, mapping and serialization.
    EXPECT_EQ(n.event_type(), Notification::HIBERNATE);
  }

  ASSERT_FALSE(module.Stop());
  // Stopping the module has to end the listener through cancellation, exactly once, and must not
  // be logged as a listener failure.
  EXPECT_EQ(recorder->Count("power events controller stopped"), 1u);
  EXPECT_EQ(recorder->Count("etw listener stopping due to context cancellation"), 1u);
  EXPECT_EQ(recorder->Count("etw listener failed"), 0u);
  (void)bus->Close();
}

}  // namespace
}  // namespace kelmoria::modules::power_events
