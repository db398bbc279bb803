/*
 * Runs the whole agent inside the test process, on a temporary configuration tree with two probe
 * modules, and ends it through one stop source after another. A test calls Launch, triggers the
 * stop source, calls Finish to join the run, and then judges it by the log and by what the probes
 * recorded. Further tests drive the service path through a fake service manager and check log
 * forwarding, the signal queue and the uninstall task. Several of them change state shared by the
 * process, such as environment variables or the service manager, so they depend on running one at
 * a time.
 */
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/run.h"
#include "agent/service.h"
#include "bus/v1/bus.h"
#include "config/settings.h"
#include "config/store.h"
#include "config/testing/testing_util.h"
#include "core/clock.h"
#include "core/process_signals.h"
#include "logging/interceptor.h"
#include "platform/console.h"
#include "platform/process_run.h"
#include "platform/service.h"

namespace kelmoria::agent {
namespace {

using namespace std::chrono_literals;

// A module that keeps the bus it was started with and records its life.
class ProbeModule : public core::Module {
 public:
  explicit ProbeModule(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  // Keeps the bus so that a test can publish and serve on it as if it were part of the agent. The
  // lock is needed because the agent starts modules on its own thread while the test reads the bus
  // from another.
  core::Error Start(const core::Context&, const std::string&, std::shared_ptr<core::MessageBus> bus,
                    std::shared_ptr<const core::AgentConfigInterface>,
                    std::shared_ptr<core::RpcManagerInterface>) override {
    std::lock_guard lock(mu);
    bus_ = bus;
    started = true;
    // The failure comes after the bus and the started flag are recorded, so a module that fails to
    // start still shows that it was called.
    if (fail) return core::Error("probe failure");
    return core::Error();
  }
  core::Error Stop() override {
    stopped = true;
    return core::Error();
  }
  // Hands out a shared pointer, copied under the lock. It is null until Start has run, so call it
  // only after Launch has returned.
  std::shared_ptr<core::MessageBus> bus() {
    std::lock_guard lock(mu);
    return bus_;
  }
  std::atomic<bool> started{false}, stopped{false};
  // A plain bool that the agent's thread reads, so set it before the run begins.
  bool fail = false;

 private:
  std::mutex mu;
  std::string name_;
  std::shared_ptr<core::MessageBus> bus_;
};

// A file that can't be opened gives an empty string instead of an error, and a test that looks for
// a line then fails with an empty log in its message.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own folder tree, two registered probes and run options that report back to
// the fixture. A test may still change opts_ or the settings file before it calls Launch.
class AgentRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = root_ / "etc/kelmoria.conf";
    log_ = root_ / "agent.log";
    config::testing::WriteFile(main_, "agent.plugin_dir = " + (root_ / "plugins") + "\n");
    // The log goes to a file because the file is what the tests read. Text format gives the
    // key=value pairs they search for, and the single quotes keep backslashes in a Windows path
    // from being read as escapes.
    config::testing::WriteFile(
        root_ / "etc/kelmoria-settings.conf",
        "[logging]\nlevel = \"debug\"\nformat = \"text\"\n"
        "[[logging.outputs]]\ntype = \"file\"\n[logging.outputs.config]\npath = '" +
            log_ + "'\n");
    first_ = std::make_shared<ProbeModule>("agent-core:probe-one");
    second_ = std::make_shared<ProbeModule>("agent-core:probe-two");
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here and in
    // all the tests below.
    ASSERT_FALSE(registry_.Register(first_));
    ASSERT_FALSE(registry_.Register(second_));
    opts_.registry = &registry_;
    opts_.start_order = {"agent-core:probe-one", "agent-core:probe-two"};
    // The reverse of the start order.
    opts_.stop_order = {"agent-core:probe-two", "agent-core:probe-one"};
    opts_.on_running = [this] { running_.Close(); };
    // Stands in for the real scheduling, so no test run plans an uninstallation. It counts the
    // calls and reports success.
    opts_.schedule_uninstall = [this] {
      ++uninstalls_;
      return core::Error();
    };
  }

  // Runs the agent on a task; returns once it waits for its stop sources.
  void Launch() {
    // The run gets a thread of its own because RunAgentMain returns only when the agent ends.
    // done_ is set after result_, so a test can see that the run is over without joining it.
    runner_ = std::jthread([this] {
      result_ = RunAgentMain(main_, "1.2.3", opts_);
      done_ = true;
    });
    // Waits for on_running, after which the modules have their bus and stop requests are heard.
    // The limit turns a start that hangs into a failure.
    ASSERT_TRUE(running_.WaitFor(20s));
  }
  void Finish() {
    // Blocks until the agent returns, so a stop source must have been triggered before. Joining
    // first also makes it safe to read result_, which is not atomic.
    runner_.join();
    ASSERT_FALSE(result_) << result_.Message();
  }
  std::string Log() { return ReadAll(log_); }

  config::testing::TempRoot root_;
  std::string main_, log_;
  modulehost::Registry registry_;
  std::shared_ptr<ProbeModule> first_, second_;
  RunOptions opts_;
  // Closed by on_running and not opened again. A test that launches twice has to assign a fresh
  // signal in between, or the second Launch would return before the agent is up.
  core::Signal running_;
  std::atomic<int> uninstalls_{0};
  std::jthread runner_;
  std::atomic<bool> done_{false};
  core::Error result_;
};

TEST_F(AgentRunTest, InterruptRunsThreePhasesInOrder) {
  // Subscribe before the agent publishes its announcement.
  opts_.on_running = [this] { running_.Close(); };
  Launch();
  // Puts the signal into the agent's queue without raising it in the process, which would hit the
  // test program itself. True means that it was taken.
  ASSERT_TRUE(platform::InjectOsSignal(SIGINT));
  Finish();
  EXPECT_TRUE(first_->stopped);
  EXPECT_TRUE(second_->stopped);
  std::string log = Log();
  for (const char* line :
       {"published autostart.begin event", "received os signal, shutting down gracefully",
        "phase=cancel-context", "phase=stop-modules", "phase=flush-log-forwarding",
        "phase=plugin-monitoring", "kelmoria agent shutdown complete",
        "closing internal communication"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Compares the places of the first matches. find() gives the largest size_t for a missing text,
  // so a missing later line would pass here; the loop above has already made sure that each line
  // is present.
  EXPECT_LT(log.find("phase=cancel-context"), log.find("phase=stop-modules"));
  EXPECT_LT(log.find("phase=flush-log-forwarding"), log.find("kelmoria agent shutdown complete"));
  EXPECT_NE(log.find("signal=interrupt"), std::string::npos);
  // An interrupt ends the agent but must not remove it. In the tests below, only the delete and
  // archive requests lead to an uninstallation.
  EXPECT_EQ(uninstalls_, 0);
}

TEST_F(AgentRunTest, ConsoleControlEndsTheRunAsAnInterrupt) {
  Launch();
  EXPECT_FALSE(platform::RaiseConsoleControl(3)) << "not a control type the agent handles";
  // True tells the platform that the event was handled. The log must then show control type 2 for
  // this event, followed by the same shutdown message that an interrupt gives.
  EXPECT_TRUE(platform::RaiseConsoleControl(platform::kCtrlCloseEvent));
  EXPECT_TRUE(platform::RaiseConsoleControl(platform::kCtrlCEvent))
      << "handled even when the queue is full";
  Finish();
  std::string log = Log();
  EXPECT_NE(log.find("console control event received control_type=2"), std::string::npos) << log;
  EXPECT_NE(log.find("received os signal, shutting down gracefully signal=interrupt"),
            std::string::npos);
}

// A service receives log-off whenever any user logs off: the agent takes
// the event and keeps running until a real stop source.
TEST_F(AgentRunTest, LogOffIsNoShutdownRequest) {
  Launch();
  // The event is accepted, yet it must not end the run. The shutdown request that follows is
  // needed so that Finish can return, and the log must name that request and no signal.
  EXPECT_TRUE(platform::RaiseConsoleControl(platform::kCtrlLogoffEvent));
  ASSERT_FALSE(first_->bus()->Publish("agent.v1.internal", "shutdown", "agent-core:agent-control",
                                      {{"triggered_by", "test"}}, ""));
  Finish();
  std::string log = Log();
  EXPECT_NE(log.find("received shutdown request, shutting down gracefully"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("received os signal"), std::string::npos) << log;
}

TEST_F(AgentRunTest, InternalShutdownNamesItsRequester) {
  Launch();
  // The name in the log is made of two parts: the message's source and its "triggered_by"
  // metadata. Here they give "agent-core:agent-control (triggered by: api-gateway.x1)".
  ASSERT_FALSE(first_->bus()->Publish("agent.v1.internal", "shutdown", "agent-core:agent-control",
                                      {{"triggered_by", "api-gateway.x1"}}, ""));
  Finish();
  std::string log = Log();
  EXPECT_NE(log.find("source=\"agent-core:agent-control (triggered by: api-gateway.x1)\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("received shutdown request, shutting down gracefully"), std::string::npos);
}

// A second agent on the same data folder would start every plugin again
// and write and rotate the same log: it refuses to start, the first runs
// on, and the folder is free again once the first has ended.
TEST_F(AgentRunTest, ASecondAgentOnTheSameDataFolderRefusesToStart) {
  Launch();
  RunOptions second = opts_;
  // The copied callback would close the fixture's signal. The second agent is expected to fail
  // before it runs, so it gets none.
  second.on_running = nullptr;
  // The data folder that the test's root names as ProgramData.
  const std::string data = root_ / "data/Kelmoria-Agent";
  const std::string lock = root_ / "data/Kelmoria-Agent/kelmoria-agent.lock";
  // Called on the test's own thread, because a refused start returns at once. If the lock did not
  // hold, this call would not come back.
  core::Error err = RunAgentMain(main_, "1.2.3", second);
  // rfind with position 0 matches only at the very start, so this checks a prefix. What follows
  // the lock path is the reason for the failure and is left open.
  EXPECT_EQ(err.Message().rfind("another agent is already running with the data folder '" + data +
                                    "': lock " + lock + ": ",
                                0),
            0u)
      << err.Message();
  // The refusal must leave the first agent alone: its run has not ended and its modules were not
  // stopped.
  EXPECT_FALSE(done_);
  EXPECT_EQ(first_->stopped, false);

  ASSERT_FALSE(first_->bus()->Publish("agent.v1.internal", "shutdown", "test", {}, ""));
  Finish();
  // The old signal is already closed, so the second Launch needs a new one to wait on. That launch
  // uses the same folder and succeeds only if the first run gave up its lock.
  running_ = core::Signal();
  Launch();
  ASSERT_FALSE(first_->bus()->Publish("agent.v1.internal", "shutdown", "test", {}, ""));
  Finish();
}

TEST_F(AgentRunTest, DeleteRequestSchedulesUninstallAndMonitorsPlugins) {
  core::FakeClock clock;
  // Must be set before Launch. Time for the agent then moves only when the test advances it, so
  // the wait for plugins that never stop takes no real time.
  opts_.clock = &clock;
  std::atomic<int> checks{0};
  Launch();
  // The runtime's answer never changes: every plugin still runs.
  ASSERT_FALSE(first_->bus()->Serve("plugin.v1.control", [&](const core::RpcRequest& r) {
    EXPECT_EQ(r.method, "are_plugins_stopped");
    EXPECT_EQ(r.source, "core");
    // The monitored names; the runtime answers for every plugin it runs.
    EXPECT_EQ(r.payload, R"(["monitoring","script_executor","terminal","database","api_gateway"])");
    // Counted in the handler, since the number of checks is what shows how long the agent kept
    // asking.
    ++checks;
    return core::RpcResult::Ok(
        R"({"all_stopped":false,"stopped_plugins":[],"running_plugins":["database.a"]})");
  }));
  // Closing the channel is the delete request. The handler above has to be in place first, as the
  // checks begin once the shutdown gets that far.
  core::DeleteRequestCh()->Close();
  // Moves the fake clock on while the main thread waits in Finish. It has to run beside it,
  // because the agent sleeps on this clock between two checks and would otherwise never get to its
  // time-out.
  std::jthread advancer([&](std::stop_token st) {
    while (!st.stop_requested()) {
      // Gives up after 50 ms so that the loop can look at the stop token again, even when nobody
      // is sleeping on the clock any more.
      if (!clock.WaitForSleepers(1, 50ms)) continue;
      // Read before the clock moves. Taken afterwards, the count could already include the check
      // that this step caused, and the loop below would wait for one more.
      const int before = checks;
      clock.Advance(5s);
      // One step per sleep: the sleeper has woken once it checked again or
      // the run ended (a new sleep may already have begun by then).
      while (checks == before && !done_ && !st.stop_requested()) std::this_thread::yield();
    }
  });
  Finish();
  advancer.request_stop();
  // One check per step of 5 s, so 12 checks come to about a minute of fake time before the agent
  // stops waiting.
  EXPECT_EQ(checks, 12);
  EXPECT_EQ(uninstalls_, 1);
  std::string log = Log();
  EXPECT_NE(log.find("received delete request, shutting down gracefully"), std::string::npos);
  EXPECT_NE(log.find("timeout waiting for plugins to stop, forcing agent exit"), std::string::npos);
  // Each check names what it watches.
  const size_t check = log.find("checking status of plugins");
  // Fatal, because substr throws when it is given a start position beyond the end of the text.
  ASSERT_NE(check, std::string::npos);
  EXPECT_EQ(log.substr(check, log.find('\n', check) - check),
            "checking status of plugins "
            "plugins=[monitoring script_executor terminal database api_gateway] "
            "component=agent-core");
}

// The first answer already says that all plugins have stopped, so monitoring ends without a sleep
// and this test needs no fake clock. An archive request schedules the uninstallation just as a
// delete request does.
TEST_F(AgentRunTest, ArchiveWithStoppedPluginsEndsMonitoringAtOnce) {
  Launch();
  ASSERT_FALSE(first_->bus()->Serve("plugin.v1.control", [](const core::RpcRequest&) {
    return core::RpcResult::Ok(R"({"all_stopped":true,"running_plugins":[]})");
  }));
  core::ArchiveRequestCh()->Close();
  Finish();
  std::string log = Log();
  EXPECT_NE(log.find("all monitored plugins stopped, agent exiting cleanly"), std::string::npos);
  EXPECT_EQ(uninstalls_, 1);
}

// What the log file of a run says first, at the default level and at the
// most detailed one: that the agent started, and which version it is.
TEST_F(AgentRunTest, TheLogFileOfARunStartsWithTheAgentsStartAndVersion) {
  for (const std::string level : {"info", "debug"}) {
    SCOPED_TRACE(level);
    // A file of its own per run: the last run's file may still be open.
    log_ = root_ / ("agent-" + level + ".log");
    config::testing::WriteFile(
        root_ / "etc/kelmoria-settings.conf",
        "[logging]\nlevel = \"" + level +
            "\"\nformat = \"text\"\n"
            "[[logging.outputs]]\ntype = \"file\"\n[logging.outputs.config]\npath = '" +
            log_ + "'\n");
    // A new signal for each pass, since the one from the last run is closed.
    running_ = core::Signal();
    Launch();
    ASSERT_FALSE(first_->bus()->Publish("agent.v1.internal", "shutdown", "test", {}, ""));
    Finish();
    const std::string log = Log();
    const std::string first_line = log.substr(0, log.find('\n'));
    EXPECT_NE(first_line.find("agent starting"), std::string::npos) << log;
    EXPECT_NE(first_line.find("version=1.2.3"), std::string::npos) << first_line;
    // Searches from the end of the first line on, so the start message has to appear exactly once
    // in the log.
    EXPECT_EQ(log.find("agent starting", first_line.size()), std::string::npos) << log;
  }
}

TEST_F(AgentRunTest, ModuleStartFailureRunsNoPhase) {
  second_->fail = true;
  // Runs on the test's own thread: a failed start returns without waiting for a stop source. The
  // message has to name the step, the module and the module's own error.
  core::Error err = RunAgentMain(main_, "1.2.3", opts_);
  EXPECT_EQ(err.Message(),
            "failed during module startup sequence: failed to start module agent-core:probe-two: "
            "probe failure");
  // The module that was already running is stopped again, while the one whose Start failed gets no
  // Stop call. A module must therefore clean up by itself when its Start fails.
  EXPECT_TRUE(first_->stopped);
  EXPECT_FALSE(second_->stopped);
  std::string log = Log();
  EXPECT_EQ(log.find("autostart.begin"), std::string::npos);
  EXPECT_EQ(log.find("shutdown phase"), std::string::npos);
}

TEST_F(AgentRunTest, BadOverrideFileStopsStartup) {
  // Replaces the good settings from SetUp with a table header that is never closed. Only the start
  // of the message is compared, since the path and the parser's words follow.
  config::testing::WriteFile(root_ / "etc/kelmoria-settings.conf", "[logging\n");
  core::Error err = RunAgentMain(main_, "1.2.3", opts_);
  EXPECT_TRUE(err.Message().starts_with(
      "failed to load configuration: failed to load override config file '"))
      << err.Message();
}

// Plays the part of the system's service manager: sends controls one by one and compares the full
// list of statuses that the agent reports back.
TEST(ServiceTest, InterrogateThenStopReportsAndWaitsForTheAgent) {
  config::testing::TempRoot root;
  const std::string main = root / "etc/kelmoria.conf";
  config::testing::WriteFile(main, "");
  modulehost::Registry registry;  // no modules at all
  RunOptions opts;
  opts.registry = &registry;
  opts.start_order = {};
  opts.stop_order = {};
  core::Signal running;
  opts.on_running = [&] { running.Close(); };

  platform::FakeServiceManager manager;
  // Set for the whole process, so it must be in place before the dispatcher thread starts and may
  // be taken away only after that thread was joined.
  platform::SetServiceManagerForTesting(&manager);
  std::jthread dispatcher(
      [&] { EXPECT_FALSE(RunServiceWithPlatformHandling(main, "1.0.0", opts)); });
  // The first two reports are "start pending" and "running". Waiting for the count after each
  // control keeps the order of the later reports fixed.
  ASSERT_TRUE(manager.WaitForStatuses(2));
  ASSERT_TRUE(running.WaitFor(20s));
  manager.Send(platform::kControlInterrogate);
  ASSERT_TRUE(manager.WaitForStatuses(3));
  // A power event is answered with the unchanged running status; the agent notes a suspend but
  // does not stop for it.
  manager.Send(platform::kControlPowerEvent, 4);
  ASSERT_TRUE(manager.WaitForStatuses(4));
  manager.Send(99);  // unknown: logged, no report
  // Causes the last two reports, "stop pending" and "stopped". The join then waits until the agent
  // has really ended.
  manager.Send(platform::kControlStop);
  dispatcher.join();
  platform::SetServiceManagerForTesting(nullptr);

  using S = platform::ServiceStatus;
  const S running_status{platform::kServiceRunning,
                         platform::kAcceptStop | platform::kAcceptShutdown};
  EXPECT_EQ(manager.service_name(), "Kelmoria-Agent");
  // An exact comparison of six reports: start pending, three times running, stop pending, stopped.
  // The unknown control 99 must not add a seventh.
  EXPECT_EQ(manager.Statuses(),
            (std::vector<S>{S{platform::kServiceStartPending}, running_status, running_status,
                            running_status, S{platform::kServiceStopPending},
                            S{platform::kServiceStopped}}));
}

TEST(LogForwarderTest, BatchesAreServedWithForwardingSuppressed) {
  config::testing::TempRoot root;
  config::testing::WriteFile(root / "etc/kelmoria.conf", "");
  ASSERT_FALSE(config::LoadAgent(root / "etc/kelmoria.conf"));
  auto settings = std::make_shared<config::AgentConfig>(config::GetAgentConfig());
  bus::v1::Bus::Options opts;
  // An in-process address of its own, so this bus doesn't meet the one of an agent started by
  // another test.
  opts.address_prefix = "inproc://log-forwarder-test/";
  std::shared_ptr<core::MessageBus> bus = *bus::v1::Bus::NewBus(settings.get(), opts);
  // Starts at -1 so that a handler that was never called can't be taken for either answer: 1 is
  // suppressed, 0 is not.
  std::atomic<int> quiet{-1};
  std::string got;
  ASSERT_FALSE(bus->Serve("agent.v1.logs", [&](const core::RpcRequest& r) {
    got = r.method + " " + r.source + " " + r.payload;
    // Has to be read inside the handler, because the question is whether suppression is active
    // while the batch is being served.
    quiet = logging::ForwardingSuppression::Active() ? 1 : 0;
    return core::RpcResult::Ok("");
  }));
  MessageBusLogForwarder forwarder(bus);
  ASSERT_FALSE(forwarder.ForwardLogBatch(R"({"logs":[],"source":"realtime"})"));
  EXPECT_EQ(got, R"(forward agent {"logs":[],"source":"realtime"})");
  EXPECT_EQ(quiet, 1) << "the serving side must not forward records about carrying a batch";
  // The same topic and method, but sent straight over the bus by another source. Suppression must
  // not stay on after the batch, nor cover each request to this topic.
  ASSERT_FALSE(bus->Request("agent.v1.logs", "forward", "other", {}, "x", 1s).error);
  EXPECT_EQ(quiet, 0) << "ordinary requests keep forwarding";
  (void)bus->Close();
}

// Known events map to the Windows names. Any other number is shown in upper-case hex with at least
// four digits: 0x1a becomes 0x001A, while 0x12345 keeps all five.
TEST(ServiceTest, PowerEventNames) {
  EXPECT_EQ(PowerEventName(4), "PBT_APMSUSPEND");
  EXPECT_EQ(PowerEventName(7), "PBT_APMRESUMESUSPEND");
  EXPECT_EQ(PowerEventName(10), "PBT_POWERSETTINGCHANGE");
  EXPECT_EQ(PowerEventName(18), "PBT_APMRESUMEAUTOMATIC");
  EXPECT_EQ(PowerEventName(0x1a), "UNKNOWN(0x001A)");
  EXPECT_EQ(PowerEventName(0x12345), "UNKNOWN(0x12345)");
}

TEST(ConsoleTest, HandledTypesBecomeOneInterrupt) {
  // One slot only, so the second signal finds the queue full. Injecting must then return false at
  // once; it may neither block nor replace the first signal.
  core::Channel<platform::OsSignal> q(1);
  ASSERT_FALSE(platform::NotifyOsSignals(q));
  EXPECT_TRUE(platform::InjectOsSignal(SIGTERM));
  EXPECT_FALSE(platform::InjectOsSignal(SIGTERM));  // the one slot is full
  auto s = q.TryRecv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name(), "terminated");
}

// Takes the date as people write it and converts it to the offsets of std::tm: 2026 is stored as
// 126 and March as 2. The value -1 for tm_isdst leaves daylight saving open.
std::tm LocalTm(int year, int mon, int day, int h, int m, int s) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return t;
}

// Reads the fields as UTC whatever the machine's time zone is. The argument is a copy because both
// library functions may normalise the struct they are given.
std::chrono::system_clock::time_point UtcTime(std::tm tm) {
#ifdef _WIN32
  return std::chrono::system_clock::from_time_t(::_mkgmtime(&tm));
#else
  return std::chrono::system_clock::from_time_t(timegm(&tm));
#endif
}

void UseUtc() {
#ifdef _WIN32
  ::_putenv_s("TZ", "UTC0");
  ::_tzset();
#else
  // Changes the whole process and is not undone. The task's start is expected to equal the UTC
  // input, which needs a local zone of UTC; tzset makes the C library read the variable again.
  setenv("TZ", "UTC", 1);
  tzset();
#endif
}

// The start is ISO 8601, never in a form the machine's date format decides.
TEST(UninstallTest, TaskStartsAtAWholeMinuteAtLeastAMinuteAhead) {
  UseUtc();
  // The start is now plus one minute, rounded up to a whole minute. 14:59:30 gives 15:00:30 and so
  // 15:01:00; 14:59:00 lands exactly on 15:00:00 and stays there. The third case carries over into
  // the next year.
  struct Case {
    std::tm now;
    const char* start;
  } cases[] = {
      {LocalTm(2026, 3, 1, 14, 59, 30), "2026-03-01T15:01:00"},
      {LocalTm(2026, 3, 1, 14, 59, 0), "2026-03-01T15:00:00"},
      {LocalTm(2026, 12, 31, 23, 59, 30), "2027-01-01T00:01:00"},
      {LocalTm(2026, 1, 13, 9, 5, 1), "2026-01-13T09:07:00"},
  };
  for (auto& c : cases) {
    // Compares the complete document, so a change to the account, the run level or the command
    // shows up here. The header says UTF-16 although this string has one byte per character; the
    // conversion happens when the file is written.
    EXPECT_EQ(
        UninstallTaskXml(UtcTime(c.now)), std::string(R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <Triggers>
    <TimeTrigger>
      <StartBoundary>)") + c.start +
                                              R"(</StartBoundary>
      <Enabled>true</Enabled>
    </TimeTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <UserId>S-1-5-18</UserId>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Actions Context="Author">
    <Exec>
      <Command>powershell</Command>
      <Arguments>-NoProfile -Command "Uninstall-Package -Name 'Kelmoria-Agent' -Force -ErrorAction Stop"</Arguments>
    </Exec>
  </Actions>
</Task>
)");
  }
}

#ifdef _WIN32
// The system's own schtasks takes the definition. Only under wine, which
// never runs a task: on Windows this would plan a real uninstallation.
// Wine keeps no more of the definition than the task's name, so only the
// task's creation shows.
TEST(UninstallTest, SchtasksCreatesTheTaskFromTheDefinition) {
  // Only wine's ntdll exports this function, so a null result means real Windows and the test is
  // skipped before anything is created.
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) {
    GTEST_SKIP() << "creates a real uninstall task";
  }
  wchar_t windows[MAX_PATH];
  const UINT n = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
  ASSERT_GT(n, 0u);
  // Wine keeps a created task as a file with the task's name in this folder, so the file's
  // existence shows that schtasks accepted the call.
  const std::filesystem::path stored = std::filesystem::path(std::wstring(windows, n)) /
                                       L"System32" / L"Tasks" / L"KelmoriaAgentUninstall";
  core::Error err = ScheduleUninstallAt(std::chrono::system_clock::now());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(std::filesystem::exists(stored));
  // Removes the task again, so that a later run can't find the file of this one and pass by
  // mistake. The /f switch stops schtasks from asking for confirmation.
  auto removed =
      platform::RunProgram("schtasks", {"/delete", "/tn", "KelmoriaAgentUninstall", "/f"});
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->Succeeded()) << removed->output;
}
#else
// The helper program is a shell script found on PATH, which keeps the
// definition it was given.
TEST(UninstallTest, SchtasksGetsTheDefinitionInAPrivateFileThatIsRemovedAfterwards) {
  UseUtc();
  config::testing::TempRoot root;
  const std::string bin = root / "bin";
  std::filesystem::create_directories(bin);
  const std::string record = root / "args.txt";
  const std::string kept = root / "kept.xml";
  auto write_script = [&](int code) {
    config::testing::WriteFile(bin + "/schtasks",
                               "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + record +
                                   "\nstat -c %a \"$5\" >> " + record + "\ncp \"$5\" " + kept +
                                   "\necho scheduler says hi\nexit " + std::to_string(code) + "\n");
    std::filesystem::permissions(bin + "/schtasks", std::filesystem::perms::owner_all);
  };
  const char* old_path = getenv("PATH");
  // Copied into a string before PATH is changed, since the pointer from getenv may not survive
  // setenv. An unset PATH gives a null pointer, which is why it is tested first.
  const std::string saved = old_path ? old_path : "";
  // The test's folder comes first, so its script is found before any real program of that name.
  // The rest of PATH stays, because the script itself needs stat and cp.
  setenv("PATH", (bin + ":" + saved).c_str(), 1);
  // Sends temporary files to a folder that only this test uses. It can then check where the
  // definition was written and that nothing is left behind.
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  std::filesystem::create_directories(root / "tmp");
  const auto now = UtcTime(LocalTm(2026, 3, 1, 14, 59, 30));
  write_script(0);
  EXPECT_FALSE(ScheduleUninstallAt(now));
  std::istringstream args(config::testing::ReadFile(record));
  std::vector<std::string> lines;
  for (std::string line; std::getline(args, line);) lines.push_back(line);
  // Six arguments and one line with the file mode. Fatal, because the lines are indexed up to 6
  // below.
  ASSERT_EQ(lines.size(), 7u) << config::testing::ReadFile(record);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"/create", "/tn", "KelmoriaAgentUninstall", "/xml"}));
  EXPECT_EQ(std::filesystem::path(lines[4]).parent_path().string(), root / "tmp");
  EXPECT_EQ(lines[5], "/f");
  EXPECT_EQ(lines[6], "600") << "readable by the owner only";
  EXPECT_FALSE(std::filesystem::exists(lines[4])) << "removed after schtasks ran";
  std::string wide;
  // Puts a zero byte after each character, which is UTF-16 in little-endian order as long as the
  // definition is plain ASCII. The expected file starts with the matching byte order mark, FF FE.
  for (char c : UninstallTaskXml(now)) wide += std::string{c, '\0'};
  EXPECT_EQ(config::testing::ReadFile(kept), "\xFF\xFE" + wide) << "UTF-16 with its mark";

  write_script(3);
  core::Error err = ScheduleUninstallAt(now);
  // The error carries both the exit status and what the program printed, including its line break,
  // so that the cause can be read from the log.
  EXPECT_EQ(err.Message(),
            "failed to create uninstall task with schtasks: exit status 3 - scheduler says hi\n");
  EXPECT_TRUE(std::filesystem::is_empty(root / "tmp")) << "removed after a failure too";
  // The environment belongs to the whole process, so PATH goes back to its old value and TMPDIR is
  // removed, as later tests would otherwise use a folder that no longer exists.
  setenv("PATH", saved.c_str(), 1);
  unsetenv("TMPDIR");
}
#endif  // _WIN32

}  // namespace
}  // namespace kelmoria::agent
