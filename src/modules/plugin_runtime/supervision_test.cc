// Supervision with real plugin processes (the scriptable test plugin) and
// an injected fake clock: workload grace, stop, RPC-stream recovery, exit
// classification, restart policy and back-off.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/testing/testing_util.h"
#include "core/clock.h"
#include "core/thread_name.h"
#include "modules/plugin_runtime/testing/testing_util.h"
#include "testsupport/process.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::kelmoria::config::testing::LogCapture;
namespace cfgtest = ::kelmoria::config::testing;
using testing::AdvanceUntil;
using testing::Harness;
using testing::PluginPackage;
using testsupport::ProcessGone;

// Waits (real time, bounded) until `done`.
bool Eventually(std::function<bool()> done, std::chrono::seconds deadline = 20s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The real clock with short single-stop waits, for tests that need no
// fake time.
RuntimeOptions FastOptionsReal() {
  RuntimeOptions o;
  o.plugin_stop_timeout = 2s;
  o.server_stop_grace = 1s;
  o.stderr_drain = 500ms;
  return o;
}

class SupervisionTest : public ::testing::Test {
 protected:
  // Fake time passes quickly while a restarted plugin registers in real
  // time: its registration wait must not run out meanwhile.
  static constexpr char kLongStartTimeout[] = "agent.plugin_start_timeout_seconds = 3600\n";
  RuntimeOptions Options() {
    RuntimeOptions o;
    o.clock = &clock_;
    return o;
  }
  // Options whose nudge of a busy plugin counts in `nudged`: the workload
  // grace sends it right after it said what it waits for.
  RuntimeOptions CountingNudges(std::atomic<int>& nudged) {
    RuntimeOptions o = Options();
    o.graceful_stop_signal = [&nudged](const std::string&) {
      ++nudged;
      return core::Error();
    };
    return o;
  }
  // A plugin that registers and says ready, then runs `steps`.
  std::string Behaviour(const std::string& name, const std::string& steps,
                        const std::string& manifest_extra = "") {
    return "manifest: {name: " + name + ", version: 1.0.0" + manifest_extra +
           "}\nsteps:\n  - register\n  - notify_ready\n" + steps;
  }
  std::string IdOf(Harness& h, const std::string& name) {
    auto ev = h.events().WaitForPrefix("starting." + name + ".");
    return ev ? ev->topic.substr(9) : std::string();
  }
  int64_t DelaySeconds(const testing::Event& e) {
    // "45s", "2m40s", "1h0m0s"
    const std::string d = e.metadata.at("delay");
    int64_t total = 0, part = 0;
    for (char c : d) {
      if (c >= '0' && c <= '9') {
        part = part * 10 + (c - '0');
      } else {
        total += part * (c == 'h' ? 3600 : c == 'm' ? 60 : 1);
        part = 0;
      }
    }
    EXPECT_TRUE(d.ends_with("s")) << d;
    return total;
  }
  // Lets the n-th scheduled restart (1-based) fire. The clock has stood
  // still since the restart was scheduled, so its task sleeps until exactly
  // now plus the announced delay: the clock moves to that moment once the
  // task sleeps, and not further, while the new instance starts and
  // registers in real time. A run-time the back-off reads is then never
  // lengthened by the clock running on behind a late event.
  // The task is known by its thread as well: another task may sleep until
  // the same moment. The stream timers' task still sleeps until the end of
  // the recovery grace armed when an earlier instance's stream closed (the
  // timer is long cancelled), and the delays since can add up to that grace
  // (20 s + 40 s). Moving the clock on that sleeper before the restart's
  // task sleeps puts the restart a whole delay further off.
  bool FireRestart(Harness& h, size_t n) {
    if (!h.events().WaitForCount("restart.scheduled.", n)) return false;
    const testing::Event scheduled = h.events().WithPrefix("restart.scheduled.")[n - 1];
    const auto delay = std::chrono::seconds(DelaySeconds(scheduled));
    const std::string previous = scheduled.topic.substr(std::string("restart.scheduled.").size());
    const auto wake = clock_.SteadyNow() + delay;
    if (!clock_.WaitForSleeperUntil(wake, 20s,
                                    core::ThreadName("rt-restart", core::InstanceTag(previous)))) {
      ADD_FAILURE() << "no restart task sleeps " << delay.count() << " s";
      return false;
    }
    clock_.Advance(delay);
    return Eventually([&] {
      return h.events().WithPrefix("restarted.").size() +
                 h.events().WithPrefix("restart.failed.").size() +
                 h.events().WithPrefix("restart.cancelled.").size() >=
             n;
    });
  }
  core::FakeClock clock_;
};

// --- workload ---------------------------------------------------------------

TEST_F(SupervisionTest, BusyPluginStopWaitsForItsClassGrace) {
  LogCapture logs;
  std::atomic<int> nudged{0};
  Harness h(CountingNudges(nudged), kLongStartTimeout);
  ASSERT_FALSE(h.StartRuntime());
  const std::string dir = h.Install(PluginPackage("wl").WithBehaviour(Behaviour(
      "wl",
      "  - workload: {state: busy, class: critical-job, detail: backup}\n"
      "  - wait_file: {path: idle.flag}\n  - workload: {state: idle}\n"
      "  - wait_file: {path: busy.flag}\n  - workload: {state: busy, class: job, detail: report}\n"
      "  - touch: {path: busy.done}\n")));
  auto started = h.Control("start", "wl");
  ASSERT_FALSE(started.error) << started.error.Message();
  const std::string id = started.payload;

  ASSERT_TRUE(Eventually([&] {
    auto s = h.runtime().WorkloadState(id);
    return s && s->busy;
  }));
  EXPECT_EQ(h.runtime().WorkloadState(id)->workload_class, "critical-job");
  EXPECT_EQ(h.runtime().WorkloadState(id)->detail, "backup");
  cfgtest::WriteFile(dir + "/idle.flag", "");
  auto idle = h.events().WaitFor("workload.idle.wl");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->payload, id);
  EXPECT_EQ(idle->source, "agent-core:plugin-runtime");
  cfgtest::WriteFile(dir + "/busy.flag", "");
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir + "/busy.done"); }));
  ASSERT_TRUE(Eventually([&] {
    auto s = h.runtime().WorkloadState(id);
    return s && s->busy;
  }));

  std::jthread stopper([&] { h.Control("stop", id, {}, 60s); });
  ASSERT_TRUE(Eventually([&] { return nudged > 0; })) << "the grace began";
  auto waiting = logs->Find("waiting for busy plugin workload before stop")[0];
  EXPECT_EQ(waiting.Attr("workload_class"), "job");
  EXPECT_EQ(waiting.Attr("detail"), "report");
  EXPECT_EQ(waiting.Attr("reason"), "shutdown");
  const auto t0 = clock_.SteadyNow();
  ASSERT_TRUE(AdvanceUntil(
      clock_, [&] { return clock_.SteadyNow() - t0 >= 59s; }, 500ms));
  EXPECT_FALSE(h.events().WaitFor("stopping." + id, 200ms)) << "still in its grace";
  ASSERT_TRUE(AdvanceUntil(
      clock_, [&] { return logs->Count("plugin workload grace ceiling reached") > 0; }, 500ms));
  EXPECT_GE(clock_.SteadyNow() - t0, 60s);
  ASSERT_TRUE(h.events().WaitFor("stopped." + id));
  EXPECT_EQ(h.events().TopicsEndingWith(id).back(), "stopped." + id);
}

TEST_F(SupervisionTest, IdleDuringTheGraceReleasesAndSuspendDoesNotWait) {
  LogCapture logs;
  std::atomic<int> nudged{0};
  Harness h(CountingNudges(nudged), kLongStartTimeout);
  ASSERT_FALSE(h.StartRuntime());
  const std::string dir = h.Install(PluginPackage("wl").WithBehaviour(Behaviour(
      "wl",
      "  - workload: {state: busy, class: interactive-session}\n  - wait_file: {path: idle.flag}\n"
      "  - workload: {state: idle}\n")));
  h.Install(PluginPackage("sus").WithBehaviour(
      Behaviour("sus", "  - workload: {state: busy, class: job}\n")));
  const std::string id = h.Control("start", "wl").payload;
  const std::string sus = h.Control("start", "sus").payload;
  ASSERT_TRUE(Eventually([&] {
    auto s = h.runtime().WorkloadState(id);
    return s && s->busy;
  }));
  ASSERT_TRUE(Eventually([&] {
    auto s = h.runtime().WorkloadState(sus);
    return s && s->busy;
  }));

  std::jthread stopper([&] { h.Control("stop", id, {}, 60s); });
  ASSERT_TRUE(Eventually([&] { return nudged > 0; })) << "the grace began";
  cfgtest::WriteFile(dir + "/idle.flag", "");
  const bool released_at_once = h.events().WaitFor("stopped." + id).has_value();
  if (!released_at_once) {
    // Its stop waits for the exit on the clock: moved on, the kill ends it
    // and the stopper's join below returns.
    AdvanceUntil(clock_, [&] { return h.events().WaitFor("stopped." + id, 1ms).has_value(); });
  }
  ASSERT_TRUE(released_at_once) << "released without the clock moving";
  auto released = logs->Find("workload grace released");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].Attr("cause"), "idle");
  EXPECT_FALSE(h.events().WaitForPrefix("workload.idle.", 300ms))
      << "the stopping instance left the table";

  // A suspend stop gives no grace: the clock moves only for its own waits.
  std::vector<std::string> ids;
  std::jthread suspend([&] { ids = h.runtime().StopPluginsParallel({"sus"}); });
  ASSERT_TRUE(AdvanceUntil(
      clock_, [&] { return h.events().WaitFor("stopped." + sus, 1ms).has_value(); }, 100ms));
  suspend.join();
  EXPECT_EQ(ids, std::vector<std::string>{sus});
  EXPECT_EQ(logs->Count("waiting for busy plugin workload before stop"), 1u);
  EXPECT_EQ(h.events().WaitFor("stopping." + sus)->metadata["reason"], "suspend");
  EXPECT_EQ(h.events().WaitFor("stopped." + sus)->metadata["reason"], "suspend");
}

// A busy plugin whose RPC stream drops during the grace of a single stop
// (the control "stop", a version-changing "start") ends the wait at once,
// although the stopping instance has left the table: the stop completes
// while the fake clock stands still, and a 60 s grace would need it to move.
TEST_F(SupervisionTest, StreamDropDuringASingleStopsGraceEndsIt) {
  struct Case {
    const char* name;
    const char* method;
    core::Metadata metadata;
    const char* reason;
  };
  const Case cases[] = {
      {"stop", "stop", {}, "shutdown"},
      {"version change", "start", {{"version", "2.0.0"}}, "upgrade"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Harness h(Options(), kLongStartTimeout);
    ASSERT_FALSE(h.StartRuntime());
    const std::string dir = h.Install(PluginPackage("wl").WithBehaviour(
        Behaviour("wl",
                  "  - serve: {exchange: wl.v1.api, method: echo, reply: echo}\n"
                  "  - workload: {state: busy, class: job}\n  - wait_file: {path: drop.flag}\n"
                  "  - close_rpc_stream\n")));
    h.Install(PluginPackage("wl").WithVersion("2.0.0").WithBehaviour(Behaviour("wl", "")));
    const std::string id = h.Control("start", "wl", {{"version", "1.0.0"}}).payload;
    ASSERT_TRUE(Eventually([&] {
      auto s = h.runtime().WorkloadState(id);
      return s && s->busy;
    }));
    // The plugin opens its RPC stream beside its other calls: only a request
    // that reaches its handler shows the stream admitted, so that dropping it
    // is a close the runtime sees.
    ASSERT_TRUE(Eventually([&] {
      return !h.bus().Request("wl.v1.api", "echo", "agent-core:test", {}, "marco", 10s).error;
    }));

    const auto t0 = clock_.SteadyNow();
    std::atomic<bool> done{false};
    core::RpcResult result;
    std::jthread stopper([&] {
      result = h.Control(c.method, c.method == std::string("stop") ? id : "wl", c.metadata, 60s);
      done = true;
    });
    // The grace re-checks every 250 ms; that sleeper is the grace itself.
    ASSERT_TRUE(clock_.WaitForSleeperUntil(t0 + 250ms, 20s)) << "the stop is in its workload grace";
    cfgtest::WriteFile(dir + "/drop.flag", "");
    EXPECT_TRUE(Eventually([&] { return done.load(); }))
        << "the stop ended while the clock stood still";
    if (!done) clock_.Advance(1h);  // a failed check above must not leave the stop hanging
    stopper.join();
    EXPECT_FALSE(result.error) << result.error.Message();
    EXPECT_EQ(clock_.SteadyNow(), t0);
    auto released = logs->Find("workload grace released");
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].Attr("cause"), "liveness_lost");
    EXPECT_EQ(h.events().WaitFor("stopped." + id)->metadata["reason"], c.reason);
  }
}

// --- stop ---------------------------------------------------------------------

TEST_F(SupervisionTest, GracefulStopAndKillAfterTheStopTimeout) {
  LogCapture logs;
  Harness h(Options(), kLongStartTimeout);
  ASSERT_FALSE(h.StartRuntime());
  h.Install(PluginPackage("polite").WithBehaviour(Behaviour("polite", "")));
  const std::string stubborn_dir =
      h.Install(PluginPackage("stubborn")
                    .WithBehaviour(Behaviour("stubborn",
                                             "  - spawn_child: {path: child.json}\n  - "
                                             "ignore_stdin_eof\n  - touch: {path: armed}\n"
                                             "  - delay: {ms: 120000}\n")));
  const std::string polite = h.Control("start", "polite").payload;
  ASSERT_FALSE(h.Control("stop", polite).error);
  // The stop returned without the clock moving: the plugin left at the end
  // of its input.
  EXPECT_EQ(logs->Count("plugin exited gracefully"), 1u);
  EXPECT_EQ(logs->Count("plugin stop deadline exceeded; termination initiated"), 0u);

  const std::string stubborn = h.Control("start", "stubborn").payload;
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(stubborn_dir + "/armed"); }));
  pid_t pid = 0;
  for (const auto& i : h.runtime().RunningInstances()) {
    if (i.instance_id == stubborn) pid = i.pid;
  }
  const int64_t child =
      nlohmann::json::parse(cfgtest::ReadFile(stubborn_dir + "/child.json"))["pid"];
  std::jthread stopper([&] { h.Control("stop", stubborn, {}, 60s); });
  // The graceful wait begins right after "stopping", and nothing moves the
  // clock but this test: it sleeps until exactly the stop timeout from
  // now, and the kill follows that moment alone.
  const auto t0 = clock_.SteadyNow();
  ASSERT_TRUE(h.events().WaitFor("stopping." + stubborn));
  ASSERT_TRUE(clock_.WaitForSleeperUntil(t0 + 10s, 20s))
      << "the graceful wait is one stop timeout long";
  EXPECT_EQ(logs->Count("plugin stop deadline exceeded; termination initiated"), 0u);
  clock_.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return ProcessGone(pid); })) << "killed";
  // Said before the kill.
  EXPECT_EQ(logs->Count("plugin stop deadline exceeded; termination initiated"), 1u);
  ASSERT_TRUE(h.events().WaitFor("stopped." + stubborn));
  EXPECT_FALSE(ProcessGone(child)) << "the plugin's own child keeps running";
  testsupport::KillProcess(child);
}

TEST_F(SupervisionTest, ShutdownStopsInReverseStartOrderOneAtATime) {
  Harness h(FastOptionsReal());
  ASSERT_FALSE(h.StartRuntime());
  std::vector<std::string> ids;
  for (const char* name : {"first", "second", "third"}) {
    h.Install(PluginPackage(name).WithBehaviour(Behaviour(name, "")));
    auto r = h.Control("start", name);
    ASSERT_FALSE(r.error) << r.error.Message();
    ids.push_back(r.payload);
  }
  ASSERT_FALSE(h.runtime().Stop());
  for (const auto& id : ids) ASSERT_TRUE(h.events().WaitFor("stopped." + id));
  std::vector<std::string> order;
  for (const auto& t : h.events().Topics()) {
    if (t.starts_with("stopping.") || t.starts_with("stopped.")) order.push_back(t);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"stopping." + ids[2], "stopped." + ids[2],
                                             "stopping." + ids[1], "stopped." + ids[1],
                                             "stopping." + ids[0], "stopped." + ids[0]}));
}

TEST_F(SupervisionTest, SuspendStopsSeveralAtOnceAndKillsTheOneThatIgnoresItsEnd) {
  LogCapture logs;
  RuntimeOptions o = Options();
  // a and b drain their standard error after they exit on a sleep of its
  // own; its length differs from the graceful wait's, so the sleeper waited
  // for below is c's graceful wait and nothing else.
  o.stderr_drain = 3s;
  Harness h(o, kLongStartTimeout);
  ASSERT_FALSE(h.StartRuntime());
  std::vector<std::string> ids;
  for (const char* name : {"a", "b", "c"}) {
    std::string steps =
        std::string(name) == "c" ? "  - ignore_stdin_eof\n  - delay: {ms: 120000}\n" : "";
    h.Install(PluginPackage(name).WithBehaviour(Behaviour(name, steps)));
    ids.push_back(h.Control("start", name).payload);
  }
  h.Install(PluginPackage("kept").WithBehaviour(Behaviour("kept", "")));
  const std::string kept = h.Control("start", "kept").payload;
  // "kept" is stopped at the end with the clock moving, whichever way the
  // test leaves: left to the harness, its stop would wait for the exit on a
  // clock nothing moves, and a plugin that does not end by itself (under
  // wine one can stick in its own exit) would hang the test instead of
  // being killed at the end of the graceful wait.
  struct StopWithTheClockMoving {
    Harness& h;
    core::FakeClock& clock;
    ~StopWithTheClockMoving() {
      std::atomic<bool> stopped{false};
      std::jthread stop([&] {
        (void)h.runtime().Stop();
        stopped = true;
      });
      EXPECT_TRUE(AdvanceUntil(clock, [&] { return stopped.load(); }));
    }
  } stop_kept{h, clock_};
  std::vector<std::string> stopped;
  std::atomic<bool> returned{false};
  std::jthread suspend([&] {
    stopped = h.runtime().StopPluginsParallel({"a", "b", "c"});
    returned = true;
  });
  // The graceful waits begin together once every "stopping" is out: a and
  // b leave at the end of their input, c alone waits out the 2 s from now
  // (nothing else moves the clock). After the kill nothing else needs the
  // clock to move: c dies at once and the clean-up ends well within its
  // own 1 s.
  const auto t0 = clock_.SteadyNow();
  for (const auto& id : ids) EXPECT_TRUE(h.events().WaitFor("stopping." + id));
  // The clock moves only once a and b are gone: their waits sleep until the
  // same moment as c's.
  EXPECT_TRUE(logs->WaitFor("plugin exited gracefully", 2, 20s))
      << "a and b leave at the end of their input";
  EXPECT_TRUE(clock_.WaitForSleeperUntil(t0 + 2s, 20s)) << "the graceful wait is 2 s";
  EXPECT_EQ(logs->Count("plugin force termination initiated"), 0u);
  clock_.Advance(2s);
  EXPECT_TRUE(Eventually([&] { return returned.load(); }))
      << "the stop ended without the clock moving on";
  if (!returned) clock_.Advance(1h);  // a failed check above must not leave the stop hanging
  suspend.join();
  EXPECT_EQ(logs->Count("all plugin cleanups complete"), 1u);
  EXPECT_EQ(stopped.size(), 3u);
  for (const auto& id : ids) {
    ASSERT_TRUE(h.events().WaitFor("stopped." + id));
    EXPECT_EQ(h.events().WaitFor("stopping." + id)->metadata["reason"], "suspend");
    EXPECT_EQ(h.events().WaitFor("stopped." + id)->metadata["reason"], "suspend");
  }
  auto forced = logs->Find("plugin force termination initiated");
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_EQ(forced[0].Attr("count"), "1");
  auto running = h.runtime().RunningInstances();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].instance_id, kept);
}

// --- RPC-stream supervision ---------------------------------------------------

TEST_F(SupervisionTest, StreamReopenedWithinTheGraceIsRestored) {
  LogCapture logs;
  Harness h(Options(), kLongStartTimeout);
  ASSERT_FALSE(h.StartRuntime());
  const std::string dir = h.Install(PluginPackage("flaky").WithBehaviour(Behaviour(
      "flaky", "  - close_rpc_stream\n  - wait_file: {path: reopen.flag}\n  - open_rpc_stream\n")));
  const std::string id = h.Control("start", "flaky").payload;
  // The closed stream's recovery grace, armed for 60 s from now.
  const auto t0 = clock_.SteadyNow();
  ASSERT_TRUE(clock_.WaitForSleeperUntil(t0 + 60s, 20s));
  ASSERT_TRUE(AdvanceUntil(clock_, [&] { return clock_.SteadyNow() - t0 >= 10s; }));
  cfgtest::WriteFile(dir + "/reopen.flag", "");
  ASSERT_TRUE(logs->WaitFor("plugin connection restored"));
  EXPECT_EQ(logs->Find("plugin connection restored")[0].Attr("plugin_id"), id);
  ASSERT_TRUE(AdvanceUntil(clock_, [&] { return clock_.SteadyNow() - t0 >= 90s; }));
  EXPECT_EQ(logs->Count("plugin connection remains unavailable"), 0u);
  EXPECT_EQ(h.runtime().RunningInstances().size(), 1u);
  EXPECT_FALSE(h.events().WaitForPrefix("restart.", 100ms));
}

// A stream that stays closed (ended by the plugin, or reset for an
// oversized message) commits recovery after 60 s: reconnects are refused,
// the plugin is killed 5 s later and restarted by its policy. The commit
// leaves the session open (the plugin still reaches the bus after it): a
// plugin that would leave at the end of its input is killed too, and under
// the policy "error" that crash restarts it.
TEST_F(SupervisionTest, StreamKeptClosedIsRecoveredByARestart) {
  struct Case {
    std::string how;
    std::string label;
    std::string policy;           // "" : the default
    bool probes_session = false;  // publishes "still-connected" once committed.flag exists
  };
  for (const Case& c :
       {Case{"  - ignore_stdin_eof\n  - close_rpc_stream\n", "crash", ""},
        Case{"  - ignore_stdin_eof\n  - oversized: {via: call}\n", "oversized plugin message", ""},
        Case{"  - close_rpc_stream\n  - wait_file: {path: committed.flag}\n"
             "  - publish: {exchange: demo.v1.out, topic: still-connected}\n",
             "crash", "error", true}}) {
    SCOPED_TRACE(c.label + " " + c.how);
    LogCapture logs;
    Harness h(Options(), kLongStartTimeout);
    ASSERT_FALSE(h.StartRuntime());
    testing::EventRecorder out(h.bus(), "demo.v1.out");
    const std::string dir =
        h.Install(PluginPackage("lost").WithBehaviour(Behaviour("lost", c.how)));
    core::Metadata md;
    if (!c.policy.empty()) md["restart_policy"] = c.policy;
    const std::string id = h.Control("start", "lost", md).payload;
    if (c.label != "crash") {
      auto ev = h.events().WaitFor("oversized-message." + id);
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->metadata["limit_bytes"], "4194304");
    }
    // The clock has not moved since the start: the stream's close arms the
    // recovery grace for exactly 60 s from now, and the commit, at its
    // end, gives the process 5 s to leave.
    const auto closed = clock_.SteadyNow();
    ASSERT_TRUE(clock_.WaitForSleeperUntil(closed + 60s, 20s)) << "the closed stream's grace";
    clock_.Advance(60s);
    const auto committed = clock_.SteadyNow();
    ASSERT_TRUE(clock_.WaitForSleeperUntil(committed + 5s, 20s)) << "the process gets 5 s to leave";
    bool made = false;
    auto refused = h.runtime().AdmitPluginRPCStream(id, [&] {
      made = true;
      return core::PluginStreamHandlePtr();
    });
    EXPECT_FALSE(refused.second);
    EXPECT_FALSE(made) << "the stream is not registered once recovery is committed";
    if (c.probes_session) {
      cfgtest::WriteFile(dir + "/committed.flag", "");
      ASSERT_TRUE(out.WaitFor("still-connected")) << "the commit leaves the session open";
    }
    EXPECT_EQ(logs->Count("plugin process force killed after rpc stream closure"), 0u);
    EXPECT_EQ(h.runtime().RunningInstances().size(), 1u);
    clock_.Advance(5s);
    auto scheduled = h.events().WaitFor("restart.scheduled." + id);
    ASSERT_TRUE(scheduled);
    EXPECT_EQ(scheduled->metadata["reason"], c.label);
    ASSERT_TRUE(FireRestart(h, 1));
    EXPECT_EQ(h.events().WaitForPrefix("restarted.")->metadata["previous_instance"], id);
    // The new instance ignores its input's end too: its stop runs on the clock.
    std::atomic<bool> stopped{false};
    std::jthread stopper([&] {
      (void)h.runtime().Stop();
      stopped = true;
    });
    ASSERT_TRUE(AdvanceUntil(clock_, [&] { return stopped.load(); }));
  }
}

// --- exit, restart policy and back-off -----------------------------------------

// The exit table's wiring by real processes: a death by a real signal, an
// exit code the policy reads as idle, and a restart policy the plugin
// declares in its registration. The whole table runs over fake processes
// (exit_handling_test.cc) and its rules without any (restart_rules_test.cc).
TEST_F(SupervisionTest, ExitTable) {
  struct Case {
    std::string name;
    std::string exit_step;
    std::string manifest_policy;  // "" : none
    std::string event;            // "restart.scheduled" or "stopped"
    std::string reason;
  };
  const Case cases[] = {
      {"segv", "  - crash: {signal: SIGSEGV}\n", "", "restart.scheduled", "crash"},
      {"idle", "  - exit: {code: 10}\n", "", "stopped", "idle"},
      {"manifest", "  - exit: {code: 1}\n", "never", "stopped", "crash"},
  };
  Harness h(Options());
  ASSERT_FALSE(h.StartRuntime());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string extra =
        c.manifest_policy.empty()
            ? ""
            : ", restart_policy: {policy: " + c.manifest_policy + ", restart_delay_seconds: 3}";
    h.Install(PluginPackage(c.name).WithBehaviour(Behaviour(c.name, c.exit_step, extra)));
    auto r = h.Control("start", c.name);
    const std::string id = r.error ? IdOf(h, c.name) : r.payload;
    ASSERT_FALSE(id.empty());
    auto ev = h.events().WaitFor(c.event + "." + id);
    ASSERT_TRUE(ev) << c.event;
    EXPECT_EQ(ev->metadata["reason"], c.reason);
    if (c.event == "restart.scheduled") {
      const int64_t d = DelaySeconds(*ev);
      EXPECT_GE(d, 9);
      EXPECT_LE(d, 11);
    }
  }
}

TEST_F(SupervisionTest, BackoffGrowsOnQuickCrashesAndHoldsAfterALongRun) {
  Harness h(Options(), kLongStartTimeout);
  ASSERT_FALSE(h.StartRuntime());
  const std::string dir = h.Install(PluginPackage("crashy").WithBehaviour(
      Behaviour("crashy", "  - wait_file: {path: go.flag}\n  - exit: {code: 1}\n")));
  cfgtest::WriteFile(dir + "/go.flag", "");
  ASSERT_FALSE(h.Control("start", "crashy").error);
  std::vector<int64_t> delays;
  auto next_delay = [&](size_t n) -> bool {
    if (!h.events().WaitForCount("restart.scheduled.", n)) return false;
    delays.push_back(DelaySeconds(h.events().WithPrefix("restart.scheduled.")[n - 1]));
    return true;
  };
  auto restarted = [&](size_t n) { return FireRestart(h, n); };
  ASSERT_TRUE(next_delay(1));
  ASSERT_TRUE(restarted(1));
  ASSERT_TRUE(next_delay(2));
  ASSERT_TRUE(restarted(2));
  ASSERT_TRUE(next_delay(3));
  std::filesystem::remove(dir + "/go.flag");
  ASSERT_TRUE(restarted(3));
  // The third restart runs 90 s before it crashes. The clock jumps: the
  // instance sleeps on nothing, and whether another task does is chance.
  ASSERT_TRUE(Eventually([&] { return h.runtime().RunningInstances().size() == 1; }));
  clock_.Advance(90s);
  cfgtest::WriteFile(dir + "/go.flag", "");
  ASSERT_TRUE(next_delay(4));
  ASSERT_TRUE(restarted(4));
  ASSERT_TRUE(next_delay(5));
  const std::pair<int64_t, int64_t> expected[] = {{10, 0}, {20, 0}, {40, 0}, {80, 0}, {80, 0}};
  ASSERT_EQ(delays.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_GE(delays[i], expected[i].first * 9 / 10) << i;
    EXPECT_LE(delays[i], expected[i].first * 11 / 10) << i;
  }
}

TEST_F(SupervisionTest, RestartCancelledFailedOrDroppedAtShutdown) {
  LogCapture logs;
  auto h = std::make_unique<Harness>(Options(), kLongStartTimeout);
  ASSERT_FALSE(h->StartRuntime());
  const std::string dir = h->Install(PluginPackage("once").WithBehaviour(
      Behaviour("once", "  - wait_file: {path: go.flag}\n  - exit: {code: 1}\n")));
  cfgtest::WriteFile(dir + "/go.flag", "");
  const std::string first = h->Control("start", "once").payload;
  ASSERT_TRUE(h->events().WaitFor("restart.scheduled." + first));
  // Started meanwhile: the restart stands down.
  std::filesystem::remove(dir + "/go.flag");
  const std::string second = h->Control("start", "once").payload;
  ASSERT_FALSE(second.empty());
  FireRestart(*h, 1);
  ASSERT_TRUE(h->events().WaitFor("restart.cancelled." + first));
  auto cancelled = h->events().WaitFor("restart.cancelled." + first);
  EXPECT_EQ(cancelled->metadata["reason"], "already_running");
  EXPECT_EQ(cancelled->metadata["running"], second);

  // Its versions removed meanwhile: the restart fails once.
  cfgtest::WriteFile(dir + "/go.flag", "");
  ASSERT_TRUE(h->events().WaitFor("restart.scheduled." + second));
  // On Windows the program file stays in use until the ended process's
  // last handle closes, which the exit handling does after it scheduled the
  // restart.
  ASSERT_TRUE(Eventually([&] {
    std::error_code ec;
    std::filesystem::remove_all(h->plugin_dir() + "/once", ec);
    return !ec;
  }));
  FireRestart(*h, 2);
  ASSERT_TRUE(h->events().WaitFor("restart.failed." + second));
  EXPECT_EQ(h->events().WaitFor("restart.failed." + second)->metadata["error"],
            "no plugin versions found for once");

  // Shut down during a delay: nothing more is published.
  h->Install(PluginPackage("late").WithBehaviour(Behaviour("late", "  - exit: {code: 1}\n")));
  h->Control("start", "late");
  auto scheduled = h->events().WaitForPrefix("restart.scheduled.late.");
  ASSERT_TRUE(scheduled);
  (void)h->runtime().Stop();
  EXPECT_EQ(logs->Count("cancelling restart for plugin - agent shutting down during delay"), 1u);
  EXPECT_FALSE(h->events().WaitForPrefix("restarted.late.", 200ms));
  EXPECT_FALSE(h->events().WaitForPrefix("restart.failed.late.", 1ms));
}

// Forty starts of a plugin that leaves at once (each exit is restarted by
// the default policy, half an hour or more later), then twenty start and
// stop cycles of a sound one: the runtime's tasks stay where the first of
// each left them. A pending restart of a name waits beside the others of
// that name, not on a task of its own. Real time with a short stop timeout:
// a sound plugin stuck in its own exit (wine) is killed and its stop still
// returns.
TEST_F(SupervisionTest, StartLoopsLeaveTheRuntimesTasksWhereTheyWere) {
  Harness h(FastOptionsReal(), kLongStartTimeout);
  ASSERT_FALSE(h.StartRuntime());
  h.Install(PluginPackage("quick").WithBehaviour(
      "manifest: {name: quick, version: 1.0.0}\nsteps:\n  - exit: {code: 1}\n"));
  h.Install(PluginPackage("sound").WithBehaviour(Behaviour("sound", "")));
  const testing::RuntimePeer peer(h.runtime());
  // A finished task is joined by the next task's start or end: one may
  // still be counted.
  auto settles_at = [&](size_t bound) { return Eventually([&] { return peer.Tasks() <= bound; }); };

  const core::Metadata much_later{{"restart_delay_seconds", "3600"}};
  EXPECT_TRUE(h.Control("start", "quick", much_later).error);
  ASSERT_TRUE(h.events().WaitForCount("restart.scheduled.", 1));
  ASSERT_TRUE(Eventually([&] { return h.runtime().RunningInstances().empty(); }));
  const size_t after_one_failed = peer.Tasks();
  for (size_t n = 2; n <= 40; ++n) {
    EXPECT_TRUE(h.Control("start", "quick", much_later).error) << n;
    ASSERT_TRUE(h.events().WaitForCount("restart.scheduled.", n)) << n;
  }
  EXPECT_TRUE(settles_at(after_one_failed + 1)) << peer.Tasks() << " tasks after 40 failed starts, "
                                                << after_one_failed << " after the first";

  auto cycle = [&] {
    auto started = h.Control("start", "sound");
    ASSERT_FALSE(started.error) << started.error.Message();
    ASSERT_FALSE(h.Control("stop", started.payload).error);
  };
  cycle();
  ASSERT_TRUE(Eventually([&] { return h.runtime().RunningInstances().empty(); }));
  const size_t after_one_cycle = peer.Tasks();
  for (int n = 2; n <= 20; ++n) cycle();
  EXPECT_TRUE(settles_at(after_one_cycle + 1))
      << peer.Tasks() << " tasks after 20 cycles, " << after_one_cycle << " after the first";
}

#ifndef _WIN32  // counts the threads and descriptors in /proc
// A plugin crashing in a loop leaves the agent's threads and descriptors
// where they were: everything an instance holds goes before its restart.
TEST_F(SupervisionTest, CrashLoopLeavesTheAgentFlat) {
  auto count = [](const char* dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir)) {
      while (::readdir(d)) ++n;
      ::closedir(d);
    }
    return n;
  };
  auto rss_kb = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0L;
  };
  Harness h(Options(), kLongStartTimeout);
  ASSERT_FALSE(h.StartRuntime());
  h.Install(PluginPackage("loop").WithBehaviour(Behaviour("loop", "  - exit: {code: 1}\n")));
  ASSERT_FALSE(h.Control("start", "loop").error);
  for (size_t n = 1; n <= 3; ++n) ASSERT_TRUE(FireRestart(h, n));
  ASSERT_TRUE(h.events().WaitForCount("restart.scheduled.", 4));
  const int threads0 = count("/proc/self/task"), fds0 = count("/proc/self/fd");
  const long rss0 = rss_kb();
  const auto t0 = clock_.SteadyNow();
  for (size_t n = 4; n <= 40; ++n) ASSERT_TRUE(FireRestart(h, n)) << n;
  ASSERT_TRUE(h.events().WaitForCount("restart.scheduled.", 41));
  // The last instance's tasks finish their teardown behind the event.
  Eventually(
      [&] {
        return count("/proc/self/task") <= threads0 + 2 && count("/proc/self/fd") <= fds0 + 2;
      },
      10s);
  const int threads1 = count("/proc/self/task"), fds1 = count("/proc/self/fd");
  const long rss1 = rss_kb();
  std::printf(
      "crash loop over %lld fake minutes: threads %d -> %d, fds %d -> %d, rss %ld kB -> %ld kB\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::minutes>(clock_.SteadyNow() - t0).count()),
      threads0, threads1, fds0, fds1, rss0, rss1);
  EXPECT_LE(threads1, threads0 + 2);
  EXPECT_LE(fds1, fds0 + 2);
}
#endif

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
