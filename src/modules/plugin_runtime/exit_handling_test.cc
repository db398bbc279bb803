// The runtime's exit handling, stops and start failures over processes the
// test plays (testing/fake_process.h): the plugin runs in the test's own
// process through the plugin SDK over real pipes, and ends when and how the
// test says. Time is a fake clock; nothing waits on a log line.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "core/clock.h"
#include "core/testing/spawn_fault.h"
#include "modules/plugin_runtime/testing/fake_process.h"
#include "modules/plugin_runtime/testing/testing_util.h"
#include "sdk/plugin_client.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using testing::FakeChild;
using testing::Harness;
using testing::PluginPackage;

const char kErrPrefix[] = "RPC error from exchange='plugin.v1.control' method='start': ";
// Fake time passes quickly while a plugin registers in real time.
constexpr char kLongStartTimeout[] = "agent.plugin_start_timeout_seconds = 3600\n";

// The plugin name of a process the runtime started: <plugins>/<name>/<version>/plugin.
std::string PluginOf(const FakeChild& child) {
  return std::filesystem::path(child.options().path).parent_path().parent_path().filename();
}

class ExitHandlingTest : public ::testing::Test {
 protected:
  RuntimeOptions Options() {
    RuntimeOptions o;
    o.clock = &clock_;
    o.process_factory = &processes_;
    return o;
  }
  // Every process runs a plugin that registers (with `policies`' manifest
  // restart policy for its name, if any), says ready and leaves at the end
  // of its input.
  void RegisteringPlugins(std::map<std::string, std::string> policies = {}) {
    processes_.OnStart([policies](FakeChild& child) {
      const std::string name = PluginOf(child);
      std::optional<sdk::RestartPolicy> policy;
      if (auto it = policies.find(name); it != policies.end()) {
        policy = sdk::RestartPolicy{it->second, 0, 0, 3};
      }
      child.RunPlugin([name, policy](sdk::PluginClient& client) {
        sdk::Manifest m{name, "1.0.0", policy};
        if (!client.Register(m)) return 2;
        // The start returns at the registration: a test may already end
        // the session while this is under way.
        (void)client.NotifyReady();
        client.Done().Wait();
        return 0;
      });
    });
  }
  core::FakeClock clock_;
  testing::FakeProcessFactory processes_;
};

// How an exit is classified and what the restart policy (metadata beside
// the manifest's) makes of it, through the whole runtime. The rules
// themselves have their own table (restart_rules_test.cc); this one shows
// the wiring from a process's end to the event that announces the outcome.
TEST_F(ExitHandlingTest, ExitTable) {
  struct Case {
    std::string name;
    platform::ExitStatus status;
    core::Metadata metadata;
    std::string manifest_policy;  // "" : none
    std::string event;            // "restart.scheduled" or "stopped"
    std::string reason;
  };
  const Case cases[] = {
      {"code1", {1, 0}, {}, "", "restart.scheduled", "crash"},
      {"code0", {0, 0}, {}, "", "restart.scheduled", "normal"},
      {"idle", {10, 0}, {}, "", "stopped", "idle"},
      {"segv", {-1, SIGSEGV}, {}, "", "restart.scheduled", "crash"},
      {"errnormal", {0, 0}, {{"restart_policy", "error"}}, "", "stopped", "crash"},
      {"errcrash", {2, 0}, {{"restart_policy", "error"}}, "", "restart.scheduled", "crash"},
      {"never", {1, 0}, {{"restart_policy", "never"}}, "", "stopped", "crash"},
      {"caps", {1, 0}, {{"restart_policy", "Always"}}, "", "stopped", "crash"},
      {"manifest", {1, 0}, {}, "never", "stopped", "crash"},
      // Metadata that repeats the defaults does not shield from the manifest.
      {"repeats",
       {1, 0},
       {{"restart_policy", "always"}, {"restart_delay_seconds", "10"}},
       "never",
       "stopped",
       "crash"},
      {"metawins", {1, 0}, {{"restart_policy", "error"}}, "never", "restart.scheduled", "crash"},
  };
  std::map<std::string, std::string> policies;
  for (const auto& c : cases) {
    if (!c.manifest_policy.empty()) policies[c.name] = c.manifest_policy;
  }
  RegisteringPlugins(policies);
  Harness h(Options(), kLongStartTimeout);
  ASSERT_FALSE(h.StartRuntime());
  size_t started = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.Install(PluginPackage(c.name));
    auto r = h.Control("start", c.name, c.metadata);
    ASSERT_FALSE(r.error) << r.error.Message();
    auto child = processes_.WaitForStarted(++started);
    ASSERT_TRUE(child);
    child->Exit(c.status);
    auto ev = h.events().WaitFor(c.event + "." + r.payload);
    ASSERT_TRUE(ev) << c.event;
    EXPECT_EQ(ev->metadata["reason"], c.reason);
    if (c.event == "restart.scheduled") {
      // 10 s with 10 % jitter, as "9s" to "11s".
      const double delay = std::stod(ev->metadata["delay"]);
      EXPECT_GE(delay, 9);
      EXPECT_LE(delay, 11);
    }
  }
}

// A process that cannot start, one that ends before it registers: the
// start fails with the process's own outcome, and nothing stays listed.
TEST_F(ExitHandlingTest, StartsThatEndBeforeRegistration) {
  Harness h(Options(), kLongStartTimeout);
  ASSERT_FALSE(h.StartRuntime());
  h.Install(PluginPackage("p"));

  processes_.FailNextStart(core::Error("fork/exec /x/plugin: exec format error"));
  auto refused = h.Control("start", "p");
  EXPECT_EQ(refused.error.Message(),
            std::string(kErrPrefix) +
                "plugin failed to start: failed to execute command: fork/exec /x/plugin: exec "
                "format error");
  auto announced = h.events().WaitForPrefix("error.processstart.p.");
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->metadata["error"], "fork/exec /x/plugin: exec format error");

  struct Case {
    platform::ExitStatus status;
    std::string err;
  } cases[] = {
      {{3, 0}, "plugin failed to start: plugin process exited: exit status 3"},
      {{0, 0}, "plugin failed to start: plugin process exited: exit status 0"},
      {{-1, SIGABRT}, "plugin failed to start: plugin process exited: signal: aborted"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // Its pipes stay open (as when something it started holds them), so
    // only the exit can end the wait.
    processes_.OnStart([&c](FakeChild& child) { child.Exit(c.status, true); });
    const auto t0 = clock_.SteadyNow();
    EXPECT_EQ(h.Control("start", "p").error.Message(), kErrPrefix + c.err);
    // The exit handling gives the open standard error its drain time, then
    // releases the instance and schedules a restart by the default policy.
    ASSERT_TRUE(clock_.WaitForSleeperUntil(t0 + 2s, 20s));
    EXPECT_FALSE(h.runtime().RunningInstances().empty()) << "still draining";
    clock_.Advance(2s);
    ASSERT_TRUE(h.events().WaitForCount("restart.scheduled.", ++n));
    EXPECT_TRUE(h.runtime().RunningInstances().empty());
  }
}

// Where the system starts no task, only the call that needed one fails,
// with the reason and an ERROR line, and the runtime serves the next: a
// start whose exit cannot be watched ends its process, a restart that
// cannot wait fails as a restart does.
TEST_F(ExitHandlingTest, AFailedSpawnFailsItsCallAndTheNextOneWorks) {
  ::kelmoria::config::testing::LogCapture logs;
  RegisteringPlugins();
  Harness h(Options(), kLongStartTimeout);
  ASSERT_FALSE(h.StartRuntime());
  h.Install(PluginPackage("p"));
  const std::string no_task = "Resource temporarily unavailable";
  {
    // The first start of a runtime starts the watcher of every exit.
    core::testing::ScopedSpawnFault fault(
        [](std::string_view task) { return task == "rt-watch" || task.starts_with("rt-exit"); });
    auto refused = h.Control("start", "p");
    EXPECT_TRUE(refused.error.Message().starts_with(std::string(kErrPrefix) +
                                                    "plugin failed to start: cannot watch plugin "
                                                    "process: cannot start task rt-watch: " +
                                                    no_task))
        << refused.error.Message();
    auto child = processes_.WaitForStarted(1);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->Exited()) << "the failed start left its process behind";
    EXPECT_EQ(child->Kills(), 1);
    EXPECT_TRUE(h.runtime().RunningInstances().empty());
    EXPECT_EQ(logs->Count("failed to watch plugin process"), 1u);
  }
  auto started = h.Control("start", "p");
  ASSERT_FALSE(started.error) << started.error.Message();
  {
    core::testing::ScopedSpawnFault fault(
        [](std::string_view task) { return task.starts_with("rt-restart"); });
    processes_.WaitForStarted(2)->Exit({1, 0});
    auto failed = h.events().WaitFor("restart.failed." + started.payload);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->metadata["error"].starts_with("cannot start task rt-restart-"))
        << failed->metadata["error"];
    EXPECT_EQ(logs->Count("failed to restart plugin"), 1u);
  }
  auto again = h.Control("start", "p");
  ASSERT_FALSE(again.error) << again.error.Message();
}

// The executable's path is joined with the platform's separator, whether
// the version came from the active pointer or from the folder's scan.
TEST_F(ExitHandlingTest, TheExecutablePathUsesThePlatformsSeparator) {
  RegisteringPlugins();
  Harness h(Options(), kLongStartTimeout);
  ASSERT_FALSE(h.StartRuntime());
  struct Case {
    std::string name;
    std::string pointer;  // "active.version", or "" for a scan
  } cases[] = {{"pointed", "1.0.0"}, {"scanned", ""}};
  size_t started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.Install(PluginPackage(c.name));
    if (!c.pointer.empty()) h.SetPointer(c.name, "active.version", c.pointer);
    auto r = h.Control("start", c.name);
    ASSERT_FALSE(r.error) << r.error.Message();
    auto child = processes_.WaitForStarted(++started);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->options().path, h.RuntimePath(c.name, "1.0.0", "plugin"));
  }
}

// A stop ends the session and waits the stop timeout on the clock: a
// plugin that leaves at the end of its input is not killed, one that
// ignores it is killed once the timeout has passed.
TEST_F(ExitHandlingTest, StopWaitsTheTimeoutThenKills) {
  struct Case {
    std::string name;
    bool ignores_end;
  };
  for (const Case& c : {Case{"leaves", false}, Case{"stays", true}}) {
    SCOPED_TRACE(c.name);
    processes_.OnStart([&c](FakeChild& child) {
      child.RunPlugin([&c, &child](sdk::PluginClient& client) {
        // The stop may end the session before the reply to the registration
        // is back: a plugin that ignores the end stays all the same.
        if (!client.Register({c.name, "1.0.0", std::nullopt}) && !c.ignores_end) return 2;
        (void)client.NotifyReady();  // the stop may already be under way
        client.Done().Wait();
        if (c.ignores_end) child.KilledSignal().Wait();
        return 0;
      });
    });
    Harness h(Options(), kLongStartTimeout);
    ASSERT_FALSE(h.StartRuntime());
    h.Install(PluginPackage(c.name));
    const std::string id = h.Control("start", c.name).payload;
    ASSERT_FALSE(id.empty());
    auto child = processes_.WaitForStarted(processes_.StartedCount());
    const auto t0 = clock_.SteadyNow();
    auto stopped = std::async(std::launch::async, [&] { return h.Control("stop", id); });
    if (c.ignores_end) {
      ASSERT_TRUE(clock_.WaitForSleeperUntil(t0 + 10s, 20s)) << "the stop waits 10 s";
      EXPECT_EQ(child->Kills(), 0);
      clock_.Advance(10s);
    }
    auto reply = stopped.get();
    EXPECT_FALSE(reply.error) << reply.error.Message();
    EXPECT_EQ(child->Kills(), c.ignores_end ? 1 : 0);
    ASSERT_TRUE(h.events().WaitFor("stopped." + id));
    EXPECT_TRUE(h.runtime().RunningInstances().empty());
  }
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
