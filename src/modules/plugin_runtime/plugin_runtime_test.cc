#include "modules/plugin_runtime/plugin_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "config/testing/testing_util.h"
#include "core/clock.h"
#include "modules/plugin_runtime/testing/testing_util.h"
#include "testsupport/env.h"
#include "testsupport/process.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::PluginPackage;
using testing::RegisteringBehaviour;

const char kStartErrorPrefix[] = "RPC error from exchange='plugin.v1.control' method='start': ";

RuntimeOptions FastOptions() {
  RuntimeOptions o;
  o.plugin_stop_timeout = 1s;
  o.kill_wait = 5s;
  o.server_stop_grace = 1s;
  o.stderr_drain = 500ms;
  return o;
}

nlohmann::json ReadJsonLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line.empty() ? nlohmann::json() : nlohmann::json::parse(line);
}

nlohmann::json StoppedStatus(Harness& h) {
  auto r = h.Control("are_plugins_stopped", "[]");
  EXPECT_FALSE(r.error) << r.error.Message();
  return nlohmann::json::parse(r.payload);
}

using testsupport::ProcessGone;

// The whole road: a start request over the bus, a real child that
// registers through its own gateway over its stdio session, its events, its
// standard-error line in our log, then a stop request.
TEST(PluginRuntimeTest, StartsRegistersLogsAndStops) {
  testsupport::SetEnv("KELMORIA_AGENT_OTP", "stale-value-from-our-environment");
  ::kelmoria::config::testing::LogCapture logs;
  Harness h(FastOptions());
  ASSERT_FALSE(h.StartRuntime());
  const std::string dir = h.Install(PluginPackage("demo").WithBehaviour(
      RegisteringBehaviour("demo", "  - stderr: {text: hello from the plugin}\n")));
  h.SetPointer("demo", "active.version", "1.0.0\n");

  auto started = h.Control("start", "demo");
  ASSERT_FALSE(started.error) << started.error.Message();
  const std::string id = started.payload;
  EXPECT_TRUE(std::regex_match(id, std::regex("demo\\.[A-Za-z0-9]{8}"))) << id;

  auto instances = h.runtime().RunningInstances();
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].instance_id, id);
  EXPECT_EQ(instances[0].version, "1.0.0");
  EXPECT_EQ(instances[0].restart_policy.kind, RestartPolicyKind::kAlways);
  const pid_t pid = instances[0].pid;
#ifndef _WIN32
  EXPECT_EQ(::getpgid(pid), pid) << "own process group";
#endif

  auto starting = h.events().WaitFor("starting." + id);
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->source, "agent-core:plugin-runtime");
  EXPECT_TRUE(starting->metadata.empty());
  auto ready = h.events().WaitFor("ready." + id);
  ASSERT_TRUE(ready) << "the plugin reached its gateway and said ready";
  EXPECT_EQ(ready->source, id);

  nlohmann::json env = ReadJsonLine(dir + "/env.json");
  EXPECT_EQ(env["argc"], 1) << "no arguments";
  int otp_entries = 0;
  for (const auto& e : env["env"]) {
    std::string s = e;
    if (s.rfind("KELMORIA_AGENT_OTP=", 0) == 0) {
      ++otp_entries;
      EXPECT_TRUE(std::regex_match(s.substr(19), std::regex("[A-Za-z0-9]{32}"))) << s;
    }
  }
  EXPECT_EQ(otp_entries, 1);

  nlohmann::json status = StoppedStatus(h);
  EXPECT_EQ(status["all_stopped"], false);
  EXPECT_EQ(status["running_plugins"], nlohmann::json::array({id}));
  EXPECT_EQ(status["stopped_plugins"], nlohmann::json::array());

  auto again = h.Control("start", "demo");
  EXPECT_EQ(again.error.Message(),
            std::string(kStartErrorPrefix) + "plugin demo is already running");

  auto stopped = h.Control("stop", id);
  ASSERT_FALSE(stopped.error) << stopped.error.Message();
  EXPECT_EQ(stopped.payload, "stopped");
  auto stopping_ev = h.events().WaitFor("stopping." + id);
  auto stopped_ev = h.events().WaitFor("stopped." + id);
  ASSERT_TRUE(stopping_ev && stopped_ev);
  EXPECT_EQ(stopping_ev->metadata["reason"], "shutdown");
  EXPECT_EQ(stopped_ev->metadata["reason"], "shutdown");
  EXPECT_EQ(h.events().TopicsEndingWith(id),
            (std::vector<std::string>{"starting." + id, "ready." + id, "stopping." + id,
                                      "stopped." + id}));
  EXPECT_EQ(StoppedStatus(h)["all_stopped"], true);
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_EQ(
      h.Control("stop", id).error.Message(),
      "RPC error from exchange='plugin.v1.control' method='stop': plugin " + id + " not found");

  bool logged = false;
  for (const auto& r : logs.Take()) {
    if (r.message == "plugin log (non-JSON)" && r.Attr("message") == "hello from the plugin") {
      logged = true;
      EXPECT_EQ(r.level, logging::kLevelTrace);
      EXPECT_EQ(r.Attr("component"), "demo");
      EXPECT_EQ(r.Attr("plugin_id"), id);
    }
  }
  EXPECT_TRUE(logged) << "the plugin's standard-error line reached our log";
  testsupport::UnsetEnv("KELMORIA_AGENT_OTP");
}

TEST(PluginRuntimeTest, RegistrationTimeoutStopsThePlugin) {
  ::kelmoria::config::testing::LogCapture logs;
  core::FakeClock clock;
  RuntimeOptions o = FastOptions();
  o.clock = &clock;
  Harness h(o, "agent.plugin_start_timeout_seconds = 1\n");
  ASSERT_FALSE(h.StartRuntime());
  h.Install(PluginPackage("silent").WithBehaviour(
      "manifest: {name: silent}\nsteps:\n  - ignore_stdin_eof\n  - delay: {ms: 60000}\n"));

  auto reply =
      std::async(std::launch::async, [&] { return h.Control("start", "silent", {}, 60s); });
  // One second of waiting once the process started (nothing else moves
  // the clock), then a stop whose graceful wait is the (shortened) stop
  // timeout: the plugin outlives its session's end on purpose (else its
  // exit could beat the wait), so it is killed, and nothing else needs the
  // clock.
  const auto t0 = clock.SteadyNow();
  ASSERT_TRUE(h.events().WaitForPrefix("starting.silent."));
  EXPECT_TRUE(clock.WaitForSleeperUntil(t0 + 1s, 20s))
      << "the registration wait is the start timeout";
  clock.Advance(1s);
  // "stopping" comes just before the graceful wait.
  ASSERT_TRUE(h.events().WaitForPrefix("stopping.silent."));
  const auto t1 = clock.SteadyNow();
  EXPECT_TRUE(clock.WaitForSleeperUntil(t1 + 1s, 20s)) << "the graceful wait is the stop timeout";
  clock.Advance(1s);
  testing::ExpectEndsWithoutTheClock(reply, clock, "the start");
  auto r = reply.get();
  EXPECT_EQ(r.error.Message(), std::string(kStartErrorPrefix) + "operation timed out");
  EXPECT_EQ(logs->Count("plugin stop deadline exceeded; termination initiated"), 1u);

  auto starting = h.events().WaitForPrefix("starting.silent.");
  ASSERT_TRUE(starting);
  const std::string id = starting->topic.substr(9);
  ASSERT_TRUE(h.events().WaitFor("stopped." + id));
  EXPECT_EQ(h.events().TopicsEndingWith(id),
            (std::vector<std::string>{"starting." + id, "error.registertimeout." + id,
                                      "stopping." + id, "stopped." + id}));
  EXPECT_EQ(h.events().WaitFor("stopping." + id)->metadata["reason"], "timeout");
  EXPECT_EQ(h.events().WaitFor("stopped." + id)->metadata["reason"], "timeout");
  EXPECT_EQ(StoppedStatus(h)["all_stopped"], true);
}

TEST(PluginRuntimeTest, StartFailuresHaveExactErrors) {
  Harness h(FastOptions());
  ASSERT_FALSE(h.StartRuntime());
  const std::string behaviour = RegisteringBehaviour("x");
  h.Install(PluginPackage("noexe").WithBehaviour(behaviour).NoEntrypoint());
  h.Install(PluginPackage("noexec").WithBehaviour(behaviour).NotExecutable());
  const std::string noexec_exe = h.RuntimePath("noexec", "1.0.0", "plugin");
  h.Install(PluginPackage("badmanifest")
                .WithManifest("plugin_name: badmanifest\nentrypoint: ../escape\n"));
  h.Install(PluginPackage("incomplete").WithBehaviour(behaviour).Incomplete());

#ifdef _WIN32
  // No execute bit there: the entrypoint is no program, and the system's
  // own text for that follows.
  const std::string noexec_reason = "";
#else
  const std::string noexec_reason = "permission denied";
#endif
  struct Case {
    std::string payload;
    core::Metadata md;
    std::string err;
  } cases[] = {
      {"noexe", {}, "plugin executable not found"},
      {"noexec",
       {},
       "plugin failed to start: failed to execute command: fork/exec " + noexec_exe + ": " +
           noexec_reason},
      {"badmanifest", {}, "no plugin versions found for badmanifest"},
      {"incomplete", {}, "no plugin versions found for incomplete"},
      {"missing", {}, "no plugin versions found for missing"},
      {"noexe", {{"version", "9.9"}}, "version 9.9 not found for plugin noexe"},
      {"", {}, "invalid input provided"},
      {"../etc", {}, "invalid input provided"},
      {"a.b", {}, "invalid input provided"},
      {"noexe", {{"version", "../../x"}}, "invalid input provided"},
      {"noexe", {{"version", "1.0.0/../../.."}}, "invalid input provided"},
  };
  for (const auto& c : cases) {
    auto r = h.Control("start", c.payload, c.md);
    if (c.err.ends_with(": ")) {
      EXPECT_TRUE(r.error.Message().starts_with(kStartErrorPrefix + c.err)) << r.error.Message();
    } else {
      EXPECT_EQ(r.error.Message(), kStartErrorPrefix + c.err) << c.payload;
    }
  }
  // The process-start failure was announced; nothing is left running.
  auto announced = h.events().WaitForPrefix("error.processstart.noexec.");
  ASSERT_TRUE(announced);
  EXPECT_TRUE(
      announced->metadata["error"].starts_with("fork/exec " + noexec_exe + ": " + noexec_reason))
      << announced->metadata["error"];
  EXPECT_EQ(StoppedStatus(h)["all_stopped"], true);

  // A start by name that finds no version announces it.
  auto by_name = h.runtime().StartPlugin("missing");
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().Message(), "no plugin versions found for missing");
  auto restart_failed = h.events().WaitForPrefix("error.restart-failed.missing.");
  ASSERT_TRUE(restart_failed);
  EXPECT_EQ(restart_failed->metadata["error"], "executable not found");
}

TEST(PluginRuntimeTest, VersionResolution) {
  Harness h(FastOptions());
  ASSERT_FALSE(h.StartRuntime());
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, bool>> versions;  // version, complete
    std::string active;                                  // pointer content; empty: none
    std::string requested;
    std::string want, err;
  } cases[] = {
      {"pointer-wins", {{"1.2.0", true}, {"1.10.0", true}}, "1.2.0\n", "", "1.2.0", ""},
      {"newest-without-pointer", {{"1.2.0", true}, {"1.10.0", true}}, "", "", "1.10.0", ""},
      {"incomplete-pointed", {{"1.2.0", true}, {"2.0.0", false}}, "2.0.0", "", "1.2.0", ""},
      {"pointer-to-missing", {{"1.2.0", true}}, "3.0.0", "", "1.2.0", ""},
      {"pointer-unreadable",
       {{"1.2.0", true}, {"1.10.0", true}},
       "\377\3761.2.0",
       "",
       "1.10.0",
       ""},
      {"pointer-escaping", {{"1.2.0", true}, {"1.10.0", true}}, "../other/1.2.0", "", "1.10.0", ""},
      {"explicit", {{"1.2.0", true}, {"1.10.0", true}}, "1.10.0", "1.2.0", "1.2.0", ""},
      {"explicit-incomplete",
       {{"1.2.0", true}, {"2.0.0", false}},
       "",
       "2.0.0",
       "",
       "version 2.0.0 not found for plugin explicit-incomplete"},
      {"nothing-complete",
       {{"2.0.0", false}},
       "2.0.0",
       "",
       "",
       "no plugin versions found for nothing-complete"},
  };
  for (const auto& c : cases) {
    for (const auto& [v, complete] : c.versions) {
      auto pkg = PluginPackage(c.name).WithVersion(v).WithBehaviour("steps: []\n");
      if (!complete) pkg.Incomplete();
      h.Install(pkg);
    }
    if (!c.active.empty()) h.SetPointer(c.name, "active.version", c.active);
    auto got = h.runtime().ResolvePluginVersion(c.name, c.requested);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->version, c.want) << c.name;
      EXPECT_EQ(got->dir, h.RuntimePath(c.name, c.want));
      EXPECT_EQ(got->entrypoint, "plugin");
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
}

TEST(PluginRuntimeTest, FallbackStartsThePreviousCompleteVersion) {
  Harness h(FastOptions());
  ASSERT_FALSE(h.StartRuntime());
  h.Install(
      PluginPackage("fb").WithVersion("2.0.0").NoEntrypoint());  // the chosen one cannot start
  h.Install(PluginPackage("fb").WithVersion("1.0.0").WithBehaviour(RegisteringBehaviour("fb")));
  h.SetPointer("fb", "active.version", "2.0.0");
  h.SetPointer("fb", "previous.version", "1.0.0\n");

  auto without = h.Control("start", "fb", {{"fallback", "True"}});  // only "true" turns it on
  EXPECT_EQ(without.error.Message(),
            std::string(kStartErrorPrefix) + "plugin executable not found");

  auto r = h.Control("start", "fb", {{"fallback", "true"}});
  ASSERT_FALSE(r.error) << r.error.Message();
  auto instances = h.runtime().RunningInstances();
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].version, "1.0.0");
  EXPECT_EQ(::kelmoria::config::testing::ReadFile(h.plugin_dir() + "/fb/active.version"), "1.0.0");
  ASSERT_FALSE(h.Control("stop", r.payload).error);

  // A previous version without its completion marker is no target.
  h.Install(PluginPackage("fb2").WithVersion("2.0.0").NoEntrypoint());
  h.Install(PluginPackage("fb2")
                .WithVersion("1.0.0")
                .WithBehaviour(RegisteringBehaviour("fb2"))
                .Incomplete());
  h.SetPointer("fb2", "active.version", "2.0.0");
  h.SetPointer("fb2", "previous.version", "1.0.0");
  auto incomplete = h.Control("start", "fb2", {{"fallback", "true"}});
  EXPECT_EQ(incomplete.error.Message(),
            std::string(kStartErrorPrefix) +
                "fallback version 1.0.0 is incomplete: install.complete missing");
  h.SetPointer("fb2", "previous.version", "../fb/1.0.0");
  auto escaping = h.Control("start", "fb2", {{"fallback", "true"}});
  EXPECT_EQ(escaping.error.Message(),
            std::string(kStartErrorPrefix) +
                "no fallback version available: invalid input provided: plugin version "
                "\"../fb/1.0.0\"");
  EXPECT_EQ(::kelmoria::config::testing::ReadFile(h.plugin_dir() + "/fb2/active.version"), "2.0.0");
}

// A start naming another version replaces the running instance (stopped
// with "upgrade"); the manifest's restart policy applies unless the start
// request chose one.
TEST(PluginRuntimeTest, VersionChangingStartAndRestartPolicies) {
  Harness h(FastOptions());
  ASSERT_FALSE(h.StartRuntime());
  const std::string with_policy =
      "manifest: {name: up, version: 2.0.0, restart_policy: {policy: never, restart_delay_seconds: "
      "7}}\n"
      "steps:\n  - register\n";
  h.Install(PluginPackage("up").WithVersion("1.0.0").WithBehaviour(RegisteringBehaviour("up")));
  h.Install(PluginPackage("up").WithVersion("2.0.0").WithBehaviour(with_policy));
  h.Install(PluginPackage("up").WithVersion("3.0.0").WithBehaviour(with_policy));

  auto first = h.Control("start", "up", {{"version", "1.0.0"}});
  ASSERT_FALSE(first.error) << first.error.Message();
  EXPECT_EQ(h.Control("start", "up", {{"version", "1.0.0"}}).error.Message(),
            std::string(kStartErrorPrefix) + "plugin up is already running with version 1.0.0");

  auto second = h.Control("start", "up", {{"version", "2.0.0"}});
  ASSERT_FALSE(second.error) << second.error.Message();
  EXPECT_EQ(h.events().WaitFor("stopping." + first.payload)->metadata["reason"], "upgrade");
  EXPECT_EQ(h.events().WaitFor("stopped." + first.payload)->metadata["reason"], "upgrade");
  auto instances = h.runtime().RunningInstances();
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].instance_id, second.payload);
  EXPECT_EQ(instances[0].version, "2.0.0");
  EXPECT_EQ(instances[0].restart_policy.kind,
            RestartPolicyKind::kNever);  // from the plugin's manifest
  EXPECT_EQ(instances[0].restart_policy.restart_delay_seconds, 7);

  auto third = h.Control(
      "start", "up",
      {{"version", "3.0.0"}, {"restart_policy", "error"}, {"restart_delay_seconds", "15s"}});
  ASSERT_FALSE(third.error) << third.error.Message();
  instances = h.runtime().RunningInstances();
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].restart_policy.kind,
            RestartPolicyKind::kOnError);  // the request's choice stays
  EXPECT_EQ(instances[0].restart_policy.restart_delay_seconds,
            10);  // "15s" is no integer: the default
}

#ifndef _WIN32  // the plugin is a shell script
// The exit is seen when the process ends, although a process it started
// still holds its standard error (and output) open; the start's wait ends
// with it.
TEST(PluginRuntimeTest, ExitIsSeenWhileAGrandchildHoldsStderr) {
  ::kelmoria::config::testing::LogCapture logs;
  Harness h(FastOptions(), "agent.plugin_start_timeout_seconds = 20\n");
  ASSERT_FALSE(h.StartRuntime());
  const std::string dir = h.Install(
      PluginPackage("forker").WithScript("#!/bin/sh\ncd \"$(dirname \"$0\")\"\necho $$ > pid\necho "
                                         "leaving >&2\nsleep 60 &\necho $! > sleep.pid\nexit 3\n"));
  auto r = h.Control("start", "forker");
  // Not held up by the open pipes: the start ended on the exit itself (a
  // wait for the end of standard error would have run into the start
  // time-out instead), while the grandchild still held them.
  EXPECT_EQ(r.error.Message(), std::string(kStartErrorPrefix) +
                                   "plugin failed to start: plugin process exited: exit status 3");
  const pid_t grandchild = std::stoi(::kelmoria::config::testing::ReadFile(dir + "/sleep.pid"));
  EXPECT_FALSE(ProcessGone(grandchild)) << "the grandchild still holds standard error";
  auto starting = h.events().WaitForPrefix("starting.forker.");
  ASSERT_TRUE(starting);
  const std::string id = starting->topic.substr(9);
  // Exit code 3 is a crash, which the default policy restarts.
  auto scheduled = h.events().WaitFor("restart.scheduled." + id, 10s);
  ASSERT_TRUE(scheduled);
  EXPECT_EQ(scheduled->metadata["reason"], "crash");
  EXPECT_EQ(StoppedStatus(h)["all_stopped"], true);
  bool logged = false;
  for (const auto& rec : logs.Take())
    logged |= rec.Attr("message") == "leaving" && rec.Attr("component") == "forker";
  EXPECT_TRUE(logged);
  // The script's sleep is in the script's own process group.
  const pid_t group = std::stoi(::kelmoria::config::testing::ReadFile(dir + "/pid"));
  ASSERT_GT(group, 1);
  ::kill(-group, SIGKILL);
}
#endif

#ifndef _WIN32  // the plugin is a shell script
// A plugin that breaks its session before it registers (its first bytes
// are no yamux frame) and then stays: the start fails and takes the
// process with it, killed once it ignored the end of its session.
TEST(PluginRuntimeTest, AFailedStartLeavesNoProcess) {
  Harness h(FastOptions(), "agent.plugin_start_timeout_seconds = 3600\n");
  ASSERT_FALSE(h.StartRuntime());
  const std::string dir = h.Install(PluginPackage("garbled").WithScript(
      "#!/bin/sh\ncd \"$(dirname \"$0\")\"\necho $$ > pid.tmp\nmv pid.tmp pid\n"
      "printf '\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377'\n"
      "exec sleep 120\n"));
  auto r = h.Control("start", "garbled");
  EXPECT_TRUE(
      r.error.Message().starts_with(std::string(kStartErrorPrefix) + "plugin failed to start: "))
      << r.error.Message();
  const pid_t pid = std::stoi(::kelmoria::config::testing::ReadFile(dir + "/pid"));
  EXPECT_TRUE(ProcessGone(pid)) << "the failed start left its process behind";
  auto starting = h.events().WaitForPrefix("starting.garbled.");
  ASSERT_TRUE(starting);
  const std::string id = starting->topic.substr(9);
  auto stopped = h.events().WaitFor("stopped." + id);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->metadata["reason"], "error");
  EXPECT_EQ(StoppedStatus(h)["all_stopped"], true);
  if (!ProcessGone(pid)) ::kill(pid, SIGKILL);
}
#endif

// The runtime's stop while a start waits for its plugin: the start fails
// as the stop's doing, quietly, and no fallback version is tried.
TEST(PluginRuntimeTest, AStopDuringAStartTriesNoFallback) {
  ::kelmoria::config::testing::LogCapture logs;
  Harness h(FastOptions(), "agent.plugin_start_timeout_seconds = 3600\n");
  ASSERT_FALSE(h.StartRuntime());
  h.Install(PluginPackage("slow").WithVersion("2.0.0").WithBehaviour(
      "manifest: {name: slow, version: 2.0.0}\nsteps:\n  - delay: {ms: 600000}\n"));
  h.Install(PluginPackage("slow").WithVersion("1.0.0").WithBehaviour(RegisteringBehaviour("slow")));
  h.SetPointer("slow", "active.version", "2.0.0");
  h.SetPointer("slow", "previous.version", "1.0.0");
  auto start = std::async(std::launch::async, [&] {
    return h.Control("start", "slow", {{"fallback", "true"}}, 120s);
  });
  ASSERT_TRUE(h.events().WaitForPrefix("starting.slow."));
  EXPECT_FALSE(h.runtime().Stop());
  auto r = start.get();
  EXPECT_EQ(r.error.Message(), std::string(kStartErrorPrefix) + "plugin runtime is stopped");
  EXPECT_EQ(h.events().WithPrefix("starting.slow.").size(), 1u) << "no second start";
  for (const auto& rec : logs.Take()) {
    EXPECT_NE(rec.message, "plugin fallback start initiated");
    // The plugin's own lines (its session ended under it) are its business.
    if (rec.Attr("component") != "slow") {
      EXPECT_LT(rec.level, logging::kLevelError) << rec.message;
    }
  }
}

// The stop runs on a fake clock that only this test moves, and only once:
// by one stop timeout while the stubborn plugin's graceful wait sleeps.
// Whatever else the stop waits for (the others leaving at the end of their
// input, the kill taking effect) needs no time to pass, however slowly the
// plugins run, and a polite plugin can never be killed for being slow.
TEST(PluginRuntimeTest, StopEndsEveryInstanceAndKillsOneThatIgnoresItsEnd) {
  ::kelmoria::config::testing::LogCapture logs;
  core::FakeClock clock;
  RuntimeOptions o = FastOptions();
  o.clock = &clock;
  // Unlike the 10 s start time-out, so the sleeper waited for below is the
  // graceful wait and nothing else.
  o.plugin_stop_timeout = 30s;
  Harness h(o);
  ASSERT_FALSE(h.StartRuntime());
  h.Install(PluginPackage("polite").WithBehaviour(RegisteringBehaviour("polite")));
  h.Install(PluginPackage("stubborn")
                .WithBehaviour(RegisteringBehaviour("stubborn", "  - ignore_stdin_eof\n")));
  h.Install(PluginPackage("wrongotp")
                .WithBehaviour(
                    "manifest: {name: wrongotp}\nsteps:\n  - register: {otp: not-the-password}\n"));
  auto polite = h.Control("start", "polite");
  auto stubborn = h.Control("start", "stubborn");
  ASSERT_FALSE(polite.error) << polite.error.Message();
  ASSERT_FALSE(stubborn.error) << stubborn.error.Message();
  // Registration refused: the start fails and its process goes with it (it
  // leaves at the end of its session, so the clock need not move).
  auto wrong = h.Control("start", "wrongotp");
  EXPECT_EQ(
      wrong.error.Message().rfind(std::string(kStartErrorPrefix) + "plugin failed to start: ", 0),
      0u)
      << wrong.error.Message();
  std::vector<pid_t> pids;
  for (const auto& i : h.runtime().RunningInstances()) pids.push_back(i.pid);
  ASSERT_EQ(pids.size(), 2u);

  std::promise<core::Error> stop_result;
  auto stopped = stop_result.get_future();
  std::jthread stopper([&] { stop_result.set_value(h.runtime().Stop()); });
  // Last started first: the stubborn one's graceful wait is the first (it
  // follows its "stopping"), and it sleeps until exactly one stop timeout
  // from now: nothing else moves the clock.
  // (No ASSERT until the stop ended: the stopper must not be left waiting.)
  const auto t0 = clock.SteadyNow();
  EXPECT_TRUE(h.events().WaitFor("stopping." + stubborn.payload, 30s));
  EXPECT_TRUE(clock.WaitForSleeperUntil(t0 + 30s, 30s))
      << "the graceful wait is one stop timeout long";
  EXPECT_EQ(logs->Count("plugin stop deadline exceeded; termination initiated"), 0u);
  clock.Advance(30s);
  testing::ExpectEndsWithoutTheClock(stopped, clock, "the stop", 60s);
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(h.runtime().Stop());  // once only
  EXPECT_TRUE(h.runtime().RunningInstances().empty());
  for (pid_t pid : pids) EXPECT_TRUE(ProcessGone(pid)) << pid;
  EXPECT_EQ(h.events().WaitFor("stopped." + stubborn.payload)->metadata["reason"], "shutdown");
  std::vector<std::string> killed;
  for (const auto& r : logs.Take()) {
    if (r.message == "plugin stop deadline exceeded; termination initiated")
      killed.push_back(r.Attr("plugin_id"));
  }
  EXPECT_EQ(killed, std::vector<std::string>{stubborn.payload})
      << "only the one that ignored its end was killed";
  // Starts are refused once the runtime stopped; the exchange still answers.
  EXPECT_EQ(h.Control("start", "polite").error.Message(),
            std::string(kStartErrorPrefix) + "plugin runtime is stopped");
  EXPECT_EQ(StoppedStatus(h)["all_stopped"], true);
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
