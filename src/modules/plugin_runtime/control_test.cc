// The control exchange "plugin.v1.control" as its callers see it: bus
// requests against a runtime whose plugins are real child processes (the
// scriptable test plugin).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "buildinfo/platform_key.h"
#include "config/testing/testing_util.h"
#include "core/clock.h"
#include "modules/plugin_runtime/plugin_runtime.h"
#include "modules/plugin_runtime/testing/testing_util.h"
#include "platform/child_process.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::kelmoria::config::testing::LogCapture;
using testing::Harness;
using testing::PluginPackage;

RuntimeOptions FastControlOptions() {
  RuntimeOptions o;
  o.plugin_stop_timeout = 2s;
  o.server_stop_grace = 1s;
  o.stderr_drain = 500ms;
  return o;
}

std::string Behaviour(const std::string& name, const std::string& steps = "",
                      const std::string& before_ready = "") {
  return "manifest: {name: " + name + ", version: 1.0.0}\nsteps:\n  - register\n" + before_ready +
         "  - notify_ready\n" + steps;
}

std::string ErrorText(const std::string& method, const std::string& text) {
  return "RPC error from exchange='plugin.v1.control' method='" + method + "': " + text;
}

// Waits (real time, bounded) until `done`.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds deadline = 20s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

struct Case {
  std::string method;
  std::string payload;
  core::Metadata metadata;
  std::string source;
  std::string want_payload;  // exact reply bytes when no error is expected
  std::string want_error;    // the error's text after the bus's prefix
  core::Metadata want_metadata;
};

Case Reply(std::string method, std::string payload, std::string want,
           std::string source = "plugin_manager", core::Metadata want_metadata = {}) {
  return Case{std::move(method),       std::move(payload), {},
              std::move(source),       std::move(want),    "",
              std::move(want_metadata)};
}

Case Fails(std::string method, std::string payload, std::string error, core::Metadata metadata = {},
           std::string source = "plugin_manager") {
  return Case{std::move(method),
              std::move(payload),
              std::move(metadata),
              std::move(source),
              "",
              std::move(error),
              {}};
}

void RunCases(Harness& h, const std::vector<Case>& cases,
              const std::map<std::string, std::string>& vars) {
  for (Case c : cases) {
    for (const auto& [k, v] : vars) {
      c.payload = Replace(c.payload, k, v);
      c.want_payload = Replace(c.want_payload, k, v);
      c.want_error = Replace(c.want_error, k, v);
      for (auto& [mk, mv] : c.want_metadata) mv = Replace(mv, k, v);
    }
    SCOPED_TRACE(c.method + " " + c.payload);
    auto r = h.bus().Request("plugin.v1.control", c.method, c.source, c.metadata, c.payload, 30s);
    if (c.want_error.empty()) {
      ASSERT_FALSE(r.error) << r.error.Message();
      EXPECT_EQ(r.payload, c.want_payload);
      for (const auto& [k, v] : c.want_metadata) EXPECT_EQ(r.metadata[k], v) << k;
    } else {
      EXPECT_EQ(r.error.Message(), ErrorText(c.method, c.want_error));
    }
  }
}

// Every method's reply bytes and every error text the exchange answers
// with, before and while plugins run.
TEST(ControlExchangeTest, RepliesAndErrorsAsBusRequests) {
  Harness h(FastControlOptions());
  ASSERT_FALSE(h.StartRuntime());
  h.Install(PluginPackage("database").WithVersion("2.0.0").WithBehaviour(Behaviour("database")));
  h.Install(PluginPackage("actions").WithBehaviour(Behaviour("actions")));
  h.Install(PluginPackage("worker").WithBehaviour(
      Behaviour("worker",
                "  - workload: {state: busy, class: job, detail: nightly backup}\n  - wait_file: "
                "{path: idle.flag}\n"
                "  - workload: {state: idle}\n")));

  const std::string pending =
      R"({"blocking_plugin":"worker","class":"job","deadline_unix":0,)"
      R"("deferral_id":"d-1","detail":"","plugin":"database","reason":"upgrade",)"
      R"("target_version":"3.0.0"})";
  RunCases(
      h,
      {
          Reply("are_plugins_stopped", "[\"database\"]",
                R"({"all_stopped":true,"stopped_plugins":[],"running_plugins":[]})", "core"),
          Reply("get_running_plugins", "", "[]"),
          Reply("get_workload_state", "database", R"({"busy":false})"),
          Fails("get_workload_state", "", "get_workload_state requires a plugin name payload"),
          Fails("get_plugin_instance_id", "database", "plugin executable not found"),
          Fails("get_plugin_instance_id", "", "invalid input provided"),
          Fails("start", "", "invalid input provided"),
          Fails("start", "../etc", "invalid input provided"),
          Fails("start", "database", "invalid input provided", {{"version", "../../x"}}),
          Fails("stop", "", "invalid input provided"),
          Fails("stop", "database.abcd1234", "plugin database.abcd1234 not found"),
          Fails("set_pending_upgrade", "[]",
                "invalid pending upgrade payload: JSON body must be an object"),
          Fails("set_pending_upgrade", R"({"plugin":""})",
                "pending upgrade record requires a plugin name"),
          Reply("set_pending_upgrade", pending, "ok"),
          Fails("clear_pending_upgrade", "",
                "clear_pending_upgrade requires a plugin name payload"),
          Reply("clear_pending_upgrade", "never-pending", "ok"),
          Fails("expected_host_transition", "",
                "unauthorized expected host transition caller \"plugin_manager\""),
          Reply("expected_host_transition", "", R"({"active":false})", "agent-core:power-events"),
          Fails("restart_everything", "", "unknown method topic: restart_everything"),
      },
      {});
  auto record = h.runtime().PendingUpgradeFor("database");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->deferral_id, "d-1");
  EXPECT_EQ(record->blocking_plugin, "worker");

  std::map<std::string, std::string> ids;
  for (const char* name : {"database", "actions", "worker"}) {
    auto r = h.Control("start", name);
    ASSERT_FALSE(r.error) << r.error.Message();
    ids[std::string("{") + name + "}"] = r.payload;
  }
  auto workload = [&] { return h.Control("get_workload_state", "worker").payload; };
  ASSERT_TRUE(Eventually([&] { return workload() != R"({"busy":false})"; }));

  RunCases(
      h,
      {
          Reply("get_running_plugins", "",
                R"([{"name":"actions","version":"1.0.0"},{"name":"database","version":"2.0.0"},)"
                R"({"name":"worker","version":"1.0.0"}])"),
          Reply("get_workload_state", "worker",
                R"({"busy":true,"class":"job","detail":"nightly backup"})"),
          Reply("get_workload_state", "database", R"({"busy":false})"),
          Reply("get_plugin_instance_id", "database", "{database}", "plugin_manager",
                {{"version", "2.0.0"}}),
          Fails("start", "database", "plugin database is already running"),
          Fails("start", "database", "plugin database is already running with version 2.0.0",
                {{"version", "2.0.0"}}),
          Reply("stop", "{actions}", "stopped"),
          Fails("stop", "{actions}", "plugin {actions} not found"),
          Reply("stop", "{database}", "stopped"),
          Reply("are_plugins_stopped", "",
                R"({"all_stopped":false,"stopped_plugins":[],"running_plugins":["{worker}"]})",
                "core"),
      },
      ids);

  ::kelmoria::config::testing::WriteFile(h.plugin_dir() + "/worker/1.0.0/idle.flag", "");
  EXPECT_TRUE(Eventually([&] { return workload() == R"({"busy":false})"; })) << workload();
}

TEST(ControlExchangeTest, StartWithoutRpcManagerIsAnInternalError) {
  PluginRuntime bare;
  core::RpcResult r =
      bare.HandleRpcRequest({"plugin.v1.control", "start", "plugin_manager", {}, "database"});
  EXPECT_EQ(r.error.Message(), "internal error: RpcManager not available");
  EXPECT_TRUE(r.error.Is(core::ErrInternal()));
}

// A stop that cannot end the running instance leaves it running and fails
// the version-changing start; nothing new is started beside it.
TEST(ControlExchangeTest, VersionChangeThatCannotStopTheCurrentInstance) {
  RuntimeOptions o = FastControlOptions();
  o.plugin_stop_timeout = 500ms;
  o.kill_wait = 500ms;
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  o.terminate_process = [refuse](platform::Process& p) {
    if (refuse->exchange(false)) return core::Error("operation not permitted");
    return p.Kill();
  };
  Harness h(o);
  ASSERT_FALSE(h.StartRuntime());
  h.Install(PluginPackage("database")
                .WithBehaviour(
                    Behaviour("database", "  - delay: {ms: 120000}\n", "  - ignore_stdin_eof\n")));
  h.Install(PluginPackage("database").WithVersion("2.0.0").WithBehaviour(Behaviour("database")));
  h.SetPointer("database", "active.version", "1.0.0");
  auto first = h.Control("start", "database");
  ASSERT_FALSE(first.error) << first.error.Message();
  ASSERT_TRUE(h.events().WaitFor("ready." + first.payload))
      << "it ignores the end of its input from here on";

  auto upgrade = h.Control("start", "database", {{"version", "2.0.0"}});
  EXPECT_EQ(upgrade.error.Message(), ErrorText("start",
                                               "failed to stop current plugin instance: terminate "
                                               "plugin process: operation not permitted"));
  auto running = h.runtime().RunningInstances();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].instance_id, first.payload);
  EXPECT_EQ(running[0].version, "1.0.0");
}

// Two version-changing starts of one plugin at once (an upgrade and its
// rollback): the second waits until the first has stopped the old instance
// and started its own, then replaces that one. One instance at the end,
// never two side by side.
TEST(ControlExchangeTest, StartsOfOnePluginAreSerialised) {
  RuntimeOptions o = FastControlOptions();
  o.plugin_stop_timeout = 60s;
  Harness h(o);
  ASSERT_FALSE(h.StartRuntime());
  // The running version holds its stop up until the test lets it go.
  h.Install(PluginPackage("database")
                .WithBehaviour(Behaviour(
                    "database", "  - wait_file: {path: release.flag}\n  - exit: {code: 0}\n",
                    "  - ignore_stdin_eof\n")));
  h.Install(PluginPackage("database").WithVersion("2.0.0").WithBehaviour(Behaviour("database")));
  h.Install(PluginPackage("database").WithVersion("3.0.0").WithBehaviour(Behaviour("database")));
  h.SetPointer("database", "active.version", "1.0.0");
  auto old = h.Control("start", "database");
  ASSERT_FALSE(old.error) << old.error.Message();
  ASSERT_TRUE(h.events().WaitFor("ready." + old.payload));

  auto upgrade = std::async(std::launch::async, [&] {
    return h.Control("start", "database", {{"version", "2.0.0"}});
  });
  ASSERT_TRUE(h.events().WaitFor("stopping." + old.payload))
      << "the old instance is out of the table";
  auto rollback = std::async(std::launch::async, [&] {
    return h.Control("start", "database", {{"version", "3.0.0"}});
  });
  // The upgrade holds the start lock while its old instance's stop waits.
  ASSERT_TRUE(testing::WaitForStarts(h.runtime(), "database", 2))
      << "the rollback never reached the start lock";
  ::kelmoria::config::testing::WriteFile(h.plugin_dir() + "/database/1.0.0/release.flag", "");

  auto a = upgrade.get();
  auto b = rollback.get();
  ASSERT_FALSE(a.error) << a.error.Message();
  ASSERT_FALSE(b.error) << b.error.Message();
  auto running = h.runtime().RunningInstances();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].instance_id, b.payload);
  EXPECT_EQ(running[0].version, "3.0.0");
  auto upgraded_stop = h.events().WaitFor("stopping." + a.payload);
  ASSERT_TRUE(upgraded_stop) << "the rollback replaced the upgrade's instance";
  EXPECT_EQ(upgraded_stop->metadata["reason"], "upgrade");
}

// --- stop_all_ordered ------------------------------------------------------

std::string Ids(const std::vector<testing::Event>& events) {
  std::string out;
  for (const auto& e : events) out += e.topic.substr(e.topic.find('.') + 1) + " ";
  return out;
}

// The sequential stop: last started first, `except` spared, and a plugin
// that does not stop holds the sequence up only for the per-stop bound
// while its stop goes on behind it.
TEST(ControlExchangeTest, SequentialStopAllOrdered) {
  LogCapture logs;
  // The per-stop bound runs on a fake clock; "c"'s own graceful wait is so
  // long that moving the clock past the bound never ends it.
  core::FakeClock clock;
  RuntimeOptions o = FastControlOptions();
  o.clock = &clock;
  o.plugin_stop_timeout = 1h;
  Harness h(o);
  ASSERT_FALSE(h.StartRuntime());
  std::map<std::string, std::string> ids;
  for (const char* name : {"a", "b", "c", "d"}) {
    // "c" ignores the end of its input until the test lets it go.
    h.Install(PluginPackage(name).WithBehaviour(
        std::string(name) == "c"
            ? Behaviour(name, "  - wait_file: {path: release.flag}\n  - exit: {code: 0}\n",
                        "  - ignore_stdin_eof\n")
            : Behaviour(name)));
    auto r = h.Control("start", name);
    ASSERT_FALSE(r.error) << r.error.Message();
    ids[name] = r.payload;
    ASSERT_TRUE(h.events().WaitFor("ready." + r.payload));
  }

  auto reply = std::async(std::launch::async, [&] {
    return h.Control("stop_all_ordered", R"({"only":[],"except":["b"]})", {}, 60s);
  });
  // The clock moves once, by exactly the bound, while the sequence waits
  // for c: the stops of d before it and of a after it need no time to pass,
  // so a plugin that is slow to leave is never taken for one that does not.
  ASSERT_TRUE(h.events().WaitFor("stopping." + ids["c"]));
  const auto stuck_at = clock.SteadyNow();
  EXPECT_TRUE(clock.WaitForSleeperUntil(stuck_at + 15s, 30s))
      << "the sequence waits one bound for c";
  EXPECT_NE(reply.wait_for(0s), std::future_status::ready)
      << "the sequence waits out the bound for c";
  clock.Advance(15s);
  if (reply.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the sequence did not go on after the bound";
    clock.Advance(2h);  // ends whatever still waits on the clock, so the test can report
  }
  auto r = reply.get();
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.payload, "stopped");
  // The events travel apart from the reply: wait for them to arrive.
  EXPECT_TRUE(h.events().WaitForCount("stopped.", 2));
  EXPECT_EQ(Ids(h.events().WithPrefix("stopping.")),
            ids["d"] + " " + ids["c"] + " " + ids["a"] + " ");
  EXPECT_EQ(Ids(h.events().WithPrefix("stopped.")), ids["d"] + " " + ids["a"] + " ")
      << "c's stop goes on";
  auto timed_out = logs->Find("plugin stop timed out, continuing to next plugin");
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].Attr("plugin"), "c");
  auto running = h.runtime().RunningInstances();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].instance_id, ids["b"]);

  ::kelmoria::config::testing::WriteFile(h.plugin_dir() + "/c/1.0.0/release.flag", "");
  EXPECT_TRUE(h.events().WaitFor("stopped." + ids["c"]));
}

// A selection naming a plugin that cannot exist is refused whole and acts
// on nothing; a body that is not a selection at all means "every plugin".
TEST(ControlExchangeTest, SelectionsWithInvalidNamesAreRefused) {
  LogCapture logs;
  Harness h(FastControlOptions());
  h.settings()->plugins = {"a", "b"};
  ASSERT_FALSE(h.StartRuntime());
  for (const char* name : {"a", "b"}) h.Install(PluginPackage(name).WithBehaviour(Behaviour(name)));
  ASSERT_FALSE(h.Control("start", "a").error);
  ASSERT_FALSE(h.Control("start", "b").error);

  struct Refused {
    std::string method, payload, error;
    core::Metadata metadata;
  } cases[] = {
      {"stop_all_ordered",
       R"({"except":["b/../x"]})",
       R"(invalid plugin stop request: invalid input provided: plugin name "b/../x" in "except")",
       {}},
      {"stop_all_ordered",
       R"({"only":["a"],"except":[""]})",
       R"(invalid plugin stop request: invalid input provided: plugin name "" in "except")",
       {{"suspend", "true"}}},
      {"start_all_ordered",
       R"({"ordered_names":["a","../b"]})",
       R"(invalid plugin start request: invalid input provided: plugin name "../b" in "ordered_names")",
       {}},
      {"start_all_ordered",
       R"({"ordered_names":["a"],"versions":{"a":"1.0/../../x"}})",
       R"(invalid plugin start request: invalid input provided: version "1.0/../../x" of plugin "a")",
       {}},
      {"start_all_ordered",
       R"({"only":["a b"]})",
       R"(invalid plugin start request: invalid input provided: plugin name "a b" in "only")",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = h.Control(c.method, c.payload, c.metadata);
    EXPECT_EQ(r.error.Message(), ErrorText(c.method, c.error));
  }
  EXPECT_EQ(h.runtime().RunningInstances().size(), 2u);
  EXPECT_TRUE(h.events().WaitForCount("starting.", 2));
  EXPECT_TRUE(h.events().WithPrefix("stopping.").empty());
  EXPECT_EQ(h.events().WithPrefix("starting.").size(), 2u);

  auto r = h.Control("stop_all_ordered", "not json");
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(logs->Find("plugin stop request used default filters").size(), 1u);
  EXPECT_TRUE(h.runtime().RunningInstances().empty());
}

// The suspend form: every selected instance at once, no workload grace,
// the one that ignores the end of its input killed; `except` keeps one.
TEST(ControlExchangeTest, SuspendStopAllOrderedKeepsTheExceptedPlugin) {
  LogCapture logs;
  core::FakeClock clock;
  RuntimeOptions o = FastControlOptions();
  o.clock = &clock;
  // The drain after an exit sleeps apart from the 2 s graceful wait, so the
  // sleeper waited for below is the graceful wait alone.
  o.stderr_drain = 3s;
  Harness h(o, "agent.plugin_start_timeout_seconds = 3600\n");
  ASSERT_FALSE(h.StartRuntime());
  std::map<std::string, std::string> ids;
  for (const char* name : {"api-gateway", "a", "stubborn"}) {
    h.Install(PluginPackage(name).WithBehaviour(
        std::string(name) == "stubborn"
            ? Behaviour(
                  name,
                  "  - workload: {state: busy, class: critical-job}\n  - delay: {ms: 120000}\n",
                  "  - ignore_stdin_eof\n")
            : Behaviour(name)));
    auto r = h.Control("start", name);
    ASSERT_FALSE(r.error) << r.error.Message();
    ids[name] = r.payload;
    ASSERT_TRUE(h.events().WaitFor("ready." + r.payload));
  }
  ASSERT_TRUE(Eventually(
      [&] { return h.Control("get_workload_state", "stubborn").payload != R"({"busy":false})"; }));

  auto reply = std::async(std::launch::async, [&] {
    return h.Control("stop_all_ordered", R"({"only":[],"except":["api-gateway"]})",
                     {{"suspend", "true"}}, 60s);
  });
  // 2 s for graceful exits, which only the stubborn one waits out; after
  // the kill nothing needs the clock to move: it dies at once and the
  // clean-up ends within its own 1 s.
  // The graceful waits begin once every "stopping" is out, 2 s from now:
  // nothing else moves the clock.
  const auto t0 = clock.SteadyNow();
  for (const char* name : {"a", "stubborn"})
    EXPECT_TRUE(h.events().WaitFor("stopping." + ids[name])) << name;
  // The clock moves only once "a" is gone: its wait sleeps until the same
  // moment as the stubborn one's.
  EXPECT_TRUE(logs->WaitFor("plugin exited gracefully", 1, 20s))
      << "a leaves at the end of its input";
  EXPECT_TRUE(clock.WaitForSleeperUntil(t0 + 2s, 20s)) << "the graceful wait is 2 s";
  clock.Advance(2s);
  testing::ExpectEndsWithoutTheClock(reply, clock, "the stop");
  auto r = reply.get();
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.payload, "stopped");
  EXPECT_EQ(logs->Count("plugin force termination initiated"), 1u);
  EXPECT_EQ(logs->Count("all plugin cleanups complete"), 1u);
  for (const char* name : {"a", "stubborn"}) {
    auto stopped = h.events().WaitFor("stopped." + ids[name]);
    ASSERT_TRUE(stopped) << name;
    EXPECT_EQ(stopped->metadata["reason"], "suspend");
  }
  auto running = h.runtime().RunningInstances();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].instance_id, ids["api-gateway"]);
}

// --- start_all_ordered ------------------------------------------------------

std::string ManifestRequiring(const std::string& name, const std::string& requires_list) {
  return "schema_version: 2\nplugin_name: " + name +
         "\nplugin_version: 1.0.0\nplatform: " + std::string(buildinfo::PlatformKey()) +
         "\nstart_mode: autostart\nentrypoint: plugin\nprovides: [" + name + "]\nrequires: [" +
         requires_list + "]\nfiles:\n  - {name: plugin, role: entrypoint}\n";
}

size_t IndexOf(const std::vector<std::string>& topics, const std::string& prefix) {
  for (size_t i = 0; i < topics.size(); ++i) {
    if (topics[i].starts_with(prefix)) return i;
  }
  return topics.size();
}

class ControlOrderedStartTest : public ::testing::Test {
 protected:
  ControlOrderedStartTest() { h_ = std::make_unique<Harness>(FastControlOptions()); }
  void SetUp() override { ASSERT_FALSE(h_->StartRuntime()); }
  // A runtime whose readiness bound is `bound` instead of 30 s.
  void RestartWithReadinessBound(std::chrono::nanoseconds bound) {
    RuntimeOptions o = FastControlOptions();
    o.readiness_timeout = bound;
    h_.reset();
    h_ = std::make_unique<Harness>(o);
    ASSERT_FALSE(h_->StartRuntime());
  }
  // "api-gateway" requires "database".
  void InstallGateway() {
    h_->Install(PluginPackage("api-gateway")
                    .WithBehaviour(Behaviour("api-gateway"))
                    .WithManifest(ManifestRequiring("api-gateway", "database")));
  }
  core::RpcResult StartAll(const std::string& body) {
    return h_->Control("start_all_ordered", body);
  }
  std::string IdOf(const std::string& name) {
    auto ev = h_->events().WaitForPrefix("starting." + name + ".");
    return ev ? ev->topic.substr(std::string("starting.").size()) : "";
  }

  LogCapture logs_;
  std::unique_ptr<Harness> h_;
};

// The requirement starts first and is waited for until it is ready; a
// plugin already running counts as started.
TEST_F(ControlOrderedStartTest, RequiresChainWaitsForReadiness) {
  h_->Install(PluginPackage("actions").WithBehaviour(Behaviour("actions")));
  ASSERT_FALSE(h_->Control("start", "actions").error);
  h_->Install(
      PluginPackage("database").WithBehaviour(Behaviour("database", "", "  - delay: {ms: 300}\n")));
  InstallGateway();

  auto r = StartAll(
      R"({"ordered_names":["actions","database","api-gateway"],"versions":{"database":""}})");
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.payload, R"({"started":["actions","database","api-gateway"],"failed":{}})");
  // The events travel apart from the reply: read once they arrived.
  EXPECT_TRUE(h_->events().WaitForPrefix("ready.database."));
  EXPECT_TRUE(h_->events().WaitForPrefix("starting.api-gateway."));
  EXPECT_TRUE(h_->events().WaitForPrefix("starting.actions."));
  const auto topics = h_->events().Topics();
  EXPECT_LT(IndexOf(topics, "ready.database."), IndexOf(topics, "starting.api-gateway."))
      << ::testing::PrintToString(topics);
  EXPECT_EQ(h_->events().WithPrefix("starting.actions.").size(), 1u);
}

// An announced start failure is reported and the sequence goes on.
TEST_F(ControlOrderedStartTest, AnnouncedStartFailureGoesOn) {
  h_->Install(
      PluginPackage("database")
          .WithBehaviour("manifest: {name: database, version: 1.0.0}\nsteps:\n  - register\n"
                         "  - notify_start_failed: {message: no disk}\n"));
  InstallGateway();

  auto r = StartAll(R"({"ordered_names":["database","api-gateway"]})");
  ASSERT_FALSE(r.error) << r.error.Message();
  const std::string db = IdOf("database");
  EXPECT_EQ(r.payload, R"({"started":["api-gateway"],"failed":{"database":"plugin )" + db +
                           R"( failed to start"}})");
  EXPECT_EQ(logs_->Find("autostart: plugin signaled start failure, continuing sequence").size(),
            1u);
}

// A start that fails ends the sequence: nothing after it starts.
TEST_F(ControlOrderedStartTest, FailedStartEndsTheSequence) {
  InstallGateway();
  auto r = StartAll(R"({"ordered_names":["database","api-gateway"]})");
  ASSERT_FALSE(r.error) << r.error.Message();
  auto direct = h_->Control("start", "database");
  const std::string prefix = ErrorText("start", "");
  ASSERT_TRUE(direct.error.Message().starts_with(prefix)) << direct.error.Message();
  EXPECT_EQ(r.payload, R"({"started":[],"failed":{"database":")" +
                           direct.error.Message().substr(prefix.size()) + R"("}})");
  EXPECT_TRUE(h_->events().WithPrefix("starting.").empty());
}

// A requirement that never says ready holds the next start up for the
// readiness bound only; it still counts as started. The requirement never
// says ready, so the bound's length decides nothing but the test's
// duration.
TEST_F(ControlOrderedStartTest, NeverReadyRequirementHoldsTheNextForTheBound) {
  RestartWithReadinessBound(250ms);
  h_->Install(
      PluginPackage("database")
          .WithBehaviour("manifest: {name: database, version: 1.0.0}\nsteps:\n  - register\n"));
  InstallGateway();

  const auto began = std::chrono::steady_clock::now();
  auto r = StartAll(R"({"ordered_names":["database","api-gateway"]})");
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
  EXPECT_EQ(r.payload, R"({"started":["database","api-gateway"],"failed":{}})");

  size_t timeout_at = 0, degraded_at = 0, next_at = 0, i = 0;
  for (const auto& e : logs_->Entries()) {
    ++i;
    if (e.message == "timeout waiting for plugin ready signal") timeout_at = i;
    if (e.message == "autostart proceeding without plugin readiness confirmation") degraded_at = i;
    if (e.message == "autostart: starting plugin" && e.Attr("plugin") == "api-gateway") next_at = i;
  }
  EXPECT_GT(timeout_at, 0u);
  EXPECT_LT(timeout_at, degraded_at);
  EXPECT_LT(degraded_at, next_at);
}

// A requirement that says ready while its RPC stream is not admitted is
// waited for until the stream is there: its dependent, reacting to that
// readiness, must be able to reach it.
TEST(ControlExchangeTest, ReadinessWaitsForTheRpcStream) {
  LogCapture logs;
  Harness h(FastControlOptions());
  ASSERT_FALSE(h.StartRuntime());
  h.Install(PluginPackage("database")
                .WithBehaviour("manifest: {name: database, version: 1.0.0}\nsteps:\n  - register\n "
                               " - close_rpc_stream\n"
                               "  - wait_file: {path: closed.flag}\n  - notify_ready\n  - "
                               "wait_file: {path: go.flag}\n"
                               "  - open_rpc_stream\n"));
  h.Install(PluginPackage("api-gateway")
                .WithBehaviour(Behaviour("api-gateway"))
                .WithManifest(ManifestRequiring("api-gateway", "database")));

  auto reply = std::async(std::launch::async, [&] {
    return h.Control("start_all_ordered", R"({"ordered_names":["database","api-gateway"]})");
  });
  // It says ready only once the runtime has seen its stream go.
  ASSERT_TRUE(logs->WaitFor("plugin rpc stream closed; awaiting recovery", 1, 30s));
  ::kelmoria::config::testing::WriteFile(h.plugin_dir() + "/database/1.0.0/closed.flag", "");
  ASSERT_TRUE(h.events().WaitForPrefix("ready.database."));
  ASSERT_TRUE(logs->WaitFor(
      "plugin ready before its rpc stream was admitted; waiting for the stream", 1, 30s));
  EXPECT_TRUE(h.events().WithPrefix("starting.api-gateway.").empty());
  ::kelmoria::config::testing::WriteFile(h.plugin_dir() + "/database/1.0.0/go.flag", "");

  auto r = reply.get();
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.payload, R"({"started":["database","api-gateway"],"failed":{}})");
  // The restore is logged just after the admission that ends the wait, so
  // the next start may be logged before it; what shows the order is that
  // the next start comes after the wait began, and the stream did come back.
  size_t waiting_at = 0, next_at = 0, i = 0;
  for (const auto& e : logs->Entries()) {
    ++i;
    if (e.message == "plugin ready before its rpc stream was admitted; waiting for the stream" &&
        waiting_at == 0)
      waiting_at = i;
    if (e.message == "autostart: starting plugin" && e.Attr("plugin") == "api-gateway") next_at = i;
  }
  EXPECT_GT(waiting_at, 0u);
  EXPECT_LT(waiting_at, next_at);
  EXPECT_TRUE(logs->WaitFor("plugin connection restored", 1, 30s));
  EXPECT_EQ(logs->Count("plugin ready without an rpc stream"), 0u);
}

// Without `ordered_names` the body is a selection of the roster (nothing
// has started yet), started without readiness waits.
TEST(ControlExchangeTest, ListFormStartsTheSelectedRoster) {
  Harness h(FastControlOptions());
  h.settings()->plugins = {"a", "b", "c"};
  ASSERT_FALSE(h.StartRuntime());
  for (const char* name : {"a", "b", "c"})
    h.Install(PluginPackage(name).WithBehaviour(Behaviour(name)));
  auto r = h.Control("start_all_ordered", R"({"only":[],"except":["b"]})");
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.payload, "started");
  std::vector<std::string> names;
  for (const auto& inst : h.runtime().RunningInstances()) names.push_back(inst.plugin_name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(h.runtime().StartOrder(), (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
