// Parked changes against the real runtime and real test-plugin processes:
// the busy dependent reports its workload through the runtime, the pending
// status lands in the runtime's records, the idle event and the sweep carry
// the change out, and force-apply commands are published by test plugins
// through the gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "bus/testing/bus_test_support.h"
#include "config/testing/testing_util.h"
#include "modules/plugin_manager/deferral/deferral.h"
#include "modules/plugin_manager/deferral/deferral_listeners.h"
#include "modules/plugin_manager/plugin_manager.h"
#include "modules/plugin_runtime/health_snapshot.h"
#include "modules/plugin_runtime/testing/testing_util.h"
#include "packagestore/version.h"
#include "plugincontrol/client.h"
#include "plugincontrol/names.h"
#include "testing/repo_server/repo_server.h"
#include "testing/repo_server/test_repository.h"

namespace kelmoria::modules::plugin_manager {
namespace {

using namespace std::chrono_literals;
using plugin_runtime::testing::EventRecorder;
using plugin_runtime::testing::Harness;
using plugin_runtime::testing::PluginPackage;
using ::testing::HasSubstr;

// Runs parked upgrades and removals against a live runtime, with plugin processes that follow
// small YAML scripts. Helpers write the manifests, scripts and commands; the fixture installs y
// and its dependent x, waits until x is busy, and builds an engine whose hooks send control
// requests to the runtime. Creating the file "x-idle" lets x report idle, which sets the parked
// change going. Processes run in real time while the fixture's engine and listeners use a fake
// clock, so deadlines pass only when a test advances it. The last test uses the whole plugin
// manager module instead, with a local repository.
std::string Manifest(const std::string& name, const std::string& version,
                     const std::string& provides, const std::string& requires_list,
                     const std::string& start_mode = "autostart") {
  return "schema_version: 2\nplugin_name: " + name + "\nplugin_version: " + version +
         "\nplatform: " + std::string(buildinfo::PlatformKey()) + "\nstart_mode: " + start_mode +
         "\nentrypoint: plugin\nprovides: [" + provides + "]\nrequires: [" + requires_list +
         "]\nfiles:\n  - {name: plugin, role: entrypoint}\n";
}

// The extra steps are appended as raw text below the list, so each must bring its own two-space
// indent and its final newline. They come after the step that reports the plugin ready.
std::string Behaviour(const std::string& name, const std::string& version,
                      const std::string& steps = "") {
  return "manifest: {name: " + name + ", version: " + version +
         "}\nsteps:\n  - register\n  - notify_ready\n" + steps;
}

// YAML single-quoted text.
std::string Quoted(const std::string& s) {
  // Inside single quotes YAML has one escape, a doubled quote, so it's becomes 'it''s'. The double
  // quotes of a JSON payload pass through unchanged.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The payload is quoted because JSON braces, commas and colons would otherwise be read as part of
// the flow mapping around it. Commands share the id c1 by default: the gateway test sends a good
// command, its repeat and a stale one under it, and they are still judged one by one, by their
// deferral id.
std::string PublishStep(const std::string& payload, const std::string& command_id = "c1") {
  return "  - publish: {exchange: plugin.lifecycle.v1.command, topic: force-apply, payload: " +
         Quoted(payload) + ", metadata: {command_id: " + command_id + "}}\n";
}

std::string Command(const std::string& plugin, const std::string& id) {
  return R"({"schema_version":1,"plugin_name":")" + plugin + R"(","deferral_id":")" + id + R"("})";
}

plugincontrol::StartRequest StartOf(const std::string& name, const std::string& version) {
  plugincontrol::StartRequest r;
  r.name = name;
  r.version = version;
  return r;
}

// The `pending_deferred` record of `plugin`'s instance in a published
// health snapshot, as compact JSON in its own key order; "" when none.
std::string PendingInSnapshot(const plugin_runtime::testing::Event& e, const std::string& plugin) {
  const auto snapshot = nlohmann::ordered_json::parse(e.payload);
  for (const auto& p : snapshot["plugins"]) {
    if (p["name"] == plugin && p.contains("pending_deferred")) return p["pending_deferred"].dump();
  }
  return "";
}

// The versions of `plugin`'s instances in a published health snapshot.
std::vector<std::string> InstanceVersions(const plugin_runtime::testing::Event& e,
                                          const std::string& plugin) {
  std::vector<std::string> out;
  const auto snapshot = nlohmann::json::parse(e.payload);
  for (const auto& p : snapshot["plugins"]) {
    // Entries in state "installed" are left out, so that a version which merely lies on disk does
    // not count. The upgrade test compares this list with exactly one version, 2.0.0, although
    // 1.0.0 was installed as well.
    if (p["name"] == plugin && p["state"] != "installed") out.push_back(p["version"]);
  }
  return out;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// y (1.0.0, and 2.0.0 staged) provides ycap; x needs it and reports a busy
// workload of `x_class` until the file "x-idle" appears.
class DeferralEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(h_.StartRuntime());
    control_ = std::make_unique<plugincontrol::ControlClient>(h_.shared_bus(), "test");
  }
  void TearDown() override {
    // A busy plugin would hold the runtime's stop for its whole grace.
    Touch("x-idle");
    if (listeners_) listeners_->Stop();
  }

  // The pointer is set to 1.0.0 by hand since two versions of y are on disk. y starts before x,
  // which requires its ycap. x's script reports busy, waits up to 120000 ms, two minutes, for its
  // file and then reports idle. The wait at the end matters: until the runtime knows of the
  // workload, an upgrade of y would find nothing to hold it.
  void InstallPlugins(const std::string& x_class, const std::string& y2_mode = "autostart") {
    h_.Install(PluginPackage("y")
                   .WithManifest(Manifest("y", "1.0.0", "ycap", ""))
                   .WithBehaviour(Behaviour("y", "1.0.0")));
    h_.Install(PluginPackage("y")
                   .WithVersion("2.0.0")
                   .WithManifest(Manifest("y", "2.0.0", "ycap", "", y2_mode))
                   .WithBehaviour(Behaviour("y", "2.0.0")));
    h_.SetPointer("y", "active.version", "1.0.0");
    h_.Install(PluginPackage("x")
                   .WithManifest(Manifest("x", "1.0.0", "xcap", "ycap"))
                   .WithBehaviour(
                       Behaviour("x", "1.0.0",
                                 "  - workload: {state: busy, class: " + x_class +
                                     ", detail: exporting}\n  - wait_file: {path: " + h_.root() +
                                     "x-idle, timeout_ms: 120000}\n"
                                     "  - workload: {state: idle}\n")));
    ASSERT_NO_FATAL_FAILURE(Start("y", "1.0.0"));
    ASSERT_NO_FATAL_FAILURE(Start("x", "1.0.0"));
    ASSERT_TRUE(WaitUntil([&] {
      auto w = control_->GetWorkloadState("x", 10s);
      return w && w->busy;
    }));
  }
  // Waits for the ready event of this very instance, whose id the start returns, so an event of an
  // earlier version cannot be mistaken for it. A fatal failure leaves just this helper, which is
  // why callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  void Start(const std::string& name, const std::string& version) {
    auto id = control_->Start(StartOf(name, version), 30s);
    ASSERT_TRUE(id) << id.error().Message();
    ASSERT_TRUE(h_.events().WaitFor("ready." + *id))
        << "seen: " << ::testing::PrintToString(h_.events().Topics());
  }
  void Touch(const std::string& file) {
    ::kelmoria::config::testing::WriteFile(h_.root() + file, "");
  }
  std::string RunningVersion(const std::string& name) {
    auto ref = control_->GetPluginInstanceId(name, 10s);
    return ref ? ref->version : "";
  }

  // Engine and listeners share one fake clock, so the deadline and the sweep timer move together
  // and only when a test advances it. Idle events still arrive over the bus in real time.
  void MakeEngine() {
    DeferralOptions o;
    o.bus = h_.shared_bus();
    o.plugin_dir = h_.plugin_dir();
    o.clock = &clock_;
    engine_ = std::make_unique<DeferralEngine>(std::move(o), Hooks());
    DeferralListenerOptions lo;
    lo.bus = h_.shared_bus();
    lo.engine = engine_.get();
    lo.reconcile_mu = &reconcile_mu_;
    lo.roster = [] { return std::vector<std::string>{"y", "x"}; };
    lo.clock = &clock_;
    listeners_ = std::make_unique<DeferralListeners>(std::move(lo));
    listeners_->Start();
  }
  // The plugin manager's stop and start, as plain control requests.
  DeferralHooks Hooks() {
    DeferralHooks hk;
    hk.running_version = [this](const std::string& p) -> std::optional<std::string> {
      auto ref = control_->GetPluginInstanceId(p, 10s);
      if (!ref || ref->version.empty()) return std::nullopt;
      return ref->version;
    };
    hk.is_running = [this](const std::string& p) {
      auto ref = control_->GetPluginInstanceId(p, 10s);
      return ref && !ref->instance_id.empty();
    };
    // The runtime stops by instance id, so the name is looked up at the moment of the stop; an id
    // kept from earlier could belong to an instance that has been replaced.
    hk.stop_plugin = [this](const std::string& p) -> core::Error {
      auto ref = control_->GetPluginInstanceId(p, 10s);
      if (!ref) return ref.error();
      return control_->Stop(ref->instance_id, 60s);
    };
    hk.start_version_with_rollback = [this](const std::string& p, const std::string& target,
                                            const std::string&) -> core::Error {
      return core::ErrorOf(control_->Start(StartOf(p, target), 30s));
    };
    hk.forget_delisted = [](const std::string&) {};
    // The download is made to fail, so a switch can succeed here only with a target that is
    // already complete on disk.
    hk.download_version = [](const std::string&, const std::string&,
                             const packagestore::RepoVersion&,
                             const std::string&) { return core::Error("no repository here"); };
    return hk;
  }

  // Members are destroyed from the bottom up: the listeners hold pointers to the engine, the lock
  // and the clock, the engine's hooks use the control client, and that was built on the harness's
  // bus.
  Harness h_;
  std::unique_ptr<plugincontrol::ControlClient> control_;
  core::FakeClock clock_;
  core::Mutex reconcile_mu_;
  std::unique_ptr<DeferralEngine> engine_;
  std::unique_ptr<DeferralListeners> listeners_;
};

TEST_F(DeferralEndToEnd, BusyDependentHoldsTheUpgradeUntilItReportsIdle) {
  EventRecorder health(h_.bus(), plugin_runtime::kHealthExchange, {plugin_runtime::kHealthTopic});
  ASSERT_NO_FATAL_FAILURE(InstallPlugins("job"));
  MakeEngine();
  auto deferred = engine_->MaybeDeferUpgrade("y", "1.0.0", "2.0.0");
  ASSERT_TRUE(deferred) << deferred.error().Message();
  ASSERT_TRUE(*deferred);
  const std::string id = engine_->Find("y")->deferral_id;
  // 900 s is the 15 minutes that a job may hold the change up. The fake clock stands still between
  // parking and this reading, so the deadline can be compared to the exact second.
  const int64_t deadline =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count() +
      900;

  auto pending = h_.runtime().PendingUpgradeFor("y");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->deferral_id, id);
  EXPECT_EQ(pending->reason, "upgrade");
  EXPECT_EQ(pending->target_version, "2.0.0");
  EXPECT_EQ(pending->blocking_plugin, "x");
  EXPECT_EQ(pending->workload_class, "job");
  EXPECT_EQ(pending->detail, "exporting");
  EXPECT_EQ(pending->deadline_unix, deadline);
  EXPECT_EQ(RunningVersion("y"), "1.0.0");

  // The operator sees the parked change, with the id a force-apply needs,
  // in the published health snapshot; and what holds it in the blocker's
  // workload state.
  const std::string record =
      R"({"plugin":"y","target_version":"2.0.0","reason":"upgrade","class":"job",)"
      R"("detail":"exporting","deadline_unix":)" +
      std::to_string(deadline) + R"(,"deferral_id":")" + id + R"(","blocking_plugin":"x"})";
  ASSERT_TRUE(health.WaitForMatch([&](const plugin_runtime::testing::Event& e) {
    return PendingInSnapshot(e, "y") == record;
  })) << "no health snapshot carries the pending upgrade";
  auto workload = h_.Control("get_workload_state", "x");
  ASSERT_FALSE(workload.error) << workload.error.Message();
  EXPECT_EQ(workload.payload, R"({"busy":true,"class":"job","detail":"exporting"})");
  const size_t parked_at = health.Count();

  Touch("x-idle");  // x reports idle; the runtime announces it
  ASSERT_TRUE(WaitUntil([&] { return !engine_->Find("y"); }));
  EXPECT_EQ(RunningVersion("y"), "2.0.0");
  // The engine forgets its deferral before it asks the runtime to clear the
  // status, so the clear can land a moment after Find says it is gone.
  EXPECT_TRUE(WaitUntil([&] { return !h_.runtime().PendingUpgradeFor("y"); }));
  EXPECT_TRUE(health.WaitForMatch(
      [&](const plugin_runtime::testing::Event& e) {
        // Both facts have to hold in one snapshot: a missing record alone would also fit a moment
        // in which no instance of y exists, and the version list rules that out.
        return PendingInSnapshot(e, "y").empty() &&
               InstanceVersions(e, "y") == std::vector<std::string>{"2.0.0"};
      },
      parked_at))
      << "no later snapshot shows 2.0.0 without the pending upgrade";
}

TEST_F(DeferralEndToEnd, ACapThatRunsOutForcesTheChangeWhileStillBusy) {
  ASSERT_NO_FATAL_FAILURE(InstallPlugins("job"));
  MakeEngine();
  ASSERT_TRUE(engine_->MaybeDeferUpgrade("y", "1.0.0", "2.0.0"));
  // A sweep before the deadline leaves y at 1.0.0; 15 minutes are the full 900 s, and the next
  // sweep applies the change. x does not get its idle file before the checks, and finding it still
  // busy shows that the deadline, not a free blocker, was the cause.
  listeners_->SweepNow();
  EXPECT_EQ(RunningVersion("y"), "1.0.0");

  clock_.Advance(15min);
  listeners_->SweepNow();
  EXPECT_FALSE(engine_->Find("y"));
  EXPECT_EQ(RunningVersion("y"), "2.0.0");
  auto w = control_->GetWorkloadState("x", 10s);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->busy);
}

TEST_F(DeferralEndToEnd, ForceApplyFromTheGatewayWithTheCurrentId) {
  bus::testing::ScopedLogCapture logs;
  ASSERT_NO_FATAL_FAILURE(InstallPlugins("interactive-session"));
  MakeEngine();
  ASSERT_TRUE(engine_->MaybeDeferUpgrade("y", "1.0.0", "2.0.0"));
  const std::string id = engine_->Find("y")->deferral_id;
  const std::string stale = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  auto refusals = [&] { return logs->Count("plugin force-apply rejection details"); };

  // Another plugin sends the right command: refused.
  h_.Install(PluginPackage("intruder")
                 .WithBehaviour(Behaviour("intruder", "1.0.0", PublishStep(Command("y", id)))));
  // The command is well formed and carries the current id, so its sender is the reason for the
  // refusal. Waiting for that before the gateway starts also fixes its place as details[0].
  ASSERT_NO_FATAL_FAILURE(Start("intruder", "1.0.0"));
  ASSERT_TRUE(WaitUntil([&] { return refusals() == 1; }));
  EXPECT_EQ(RunningVersion("y"), "1.0.0");

  const std::string invalid = "plugin force apply: invalid command payload: ";
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {R"({"schema_version":1,"plugin_name":"y","deferral_id":")" + id + R"(","x":1})",
       invalid + "unknown field \"x\""},
      {R"({"schema_version":2,"plugin_name":"y","deferral_id":")" + id + R"("})",
       invalid + "unsupported schema or plugin name"},
      {Command(" y", id), invalid + "unsupported schema or plugin name"},
      {Command(std::string(129, 'y'), id), invalid + "unsupported schema or plugin name"},
      {Command("y", id) + Command("y", id), invalid + "payload has trailing content"},
      {Command("y", "not-a-uuid"), invalid + "deferral ID: invalid UUID length: 10"},
      {std::string(1025, ' '), invalid + "payload size is outside bounds"},
      {Command("y", stale), "plugin force apply: deferral ID is not current"},
  };
  // The script publishes in list order and the listener handles one envelope at a time, so the log
  // keeps the order of the table. The refused cases come first, while the change is still parked.
  // The stale command at the end shows by its refusal that the repeat before it has been handled.
  std::string steps;
  for (const auto& c : cases) steps += PublishStep(c.payload);
  steps += PublishStep(Command("y", id));  // applied
  steps += PublishStep(Command("y", id));  // a repeat: no effect
  steps += PublishStep(Command("y", stale));
  h_.Install(PluginPackage("api-gateway").WithBehaviour(Behaviour("api-gateway", "1.0.0", steps)));
  ASSERT_NO_FATAL_FAILURE(Start("api-gateway", "1.0.0"));

  // One refusal for the intruder, eight for the table and one for the stale command at the end
  // make 10. The good command and its repeat add none.
  const size_t expected = 1 + std::size(cases) + 1;
  ASSERT_TRUE(WaitUntil([&] { return refusals() == expected; }, 60s)) << refusals();
  auto details = logs->Find("plugin force-apply rejection details");
  ASSERT_EQ(details.size(), expected);
  EXPECT_EQ(details[0].Text("error"), "plugin force apply: unauthenticated command source");
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(details[1 + i].Text("error").rfind(cases[i].error, 0), 0u)
        << details[1 + i].Text("error");
  }
  EXPECT_EQ(details.back().Text("error"), "plugin force apply: deferral ID is not current");
  EXPECT_FALSE(engine_->Find("y"));
  EXPECT_EQ(RunningVersion("y"), "2.0.0");
  EXPECT_TRUE(h_.events().WaitForCount("starting.y.", 2));
  EXPECT_EQ(h_.events().WithPrefix("starting.y.").size(), 2u);  // 1.0.0, then 2.0.0 once
}

TEST_F(DeferralEndToEnd, SwitchToOnDemandAndBack) {
  ASSERT_NO_FATAL_FAILURE(InstallPlugins("job", "on-demand"));
  MakeEngine();
  // The null catalog entry is enough because 2.0.0 is already complete on disk. The call returns
  // no error although nothing is stopped yet: x is busy, so the removal is parked while the
  // pointer already names 2.0.0.
  ASSERT_FALSE(engine_->ReconcileRunningNotDesired("y", "1.0.0", "2.0.0", nullptr, true));
  auto removal = engine_->Find("y");
  ASSERT_TRUE(removal);
  EXPECT_TRUE(removal->removal_requested);
  EXPECT_EQ(h_.runtime().PendingUpgradeFor("y")->reason, "autostart-removal");
  EXPECT_EQ(*packagestore::ReadVersionPointer(h_.plugin_dir() + "/y", "active.version"), "2.0.0");
  EXPECT_EQ(RunningVersion("y"), "1.0.0");

  // The catalog turns back to autostart before the stop: an upgrade now.
  ::kelmoria::config::testing::WriteFile(h_.plugin_dir() + "/y/2.0.0/manifest.yaml",
                                         Manifest("y", "2.0.0", "ycap", ""));
  // The sweep goes by the manifest as it is on disk now, so the removal becomes an upgrade to the
  // same version. The purpose has changed, hence the new id; x is still busy, so y keeps running.
  listeners_->SweepNow();
  auto upgrade = engine_->Find("y");
  ASSERT_TRUE(upgrade);
  EXPECT_FALSE(upgrade->removal_requested);
  EXPECT_NE(upgrade->deferral_id, removal->deferral_id);
  EXPECT_EQ(h_.runtime().PendingUpgradeFor("y")->reason, "upgrade");

  Touch("x-idle");
  ASSERT_TRUE(WaitUntil([&] { return !engine_->Find("y"); }));
  EXPECT_EQ(RunningVersion("y"), "2.0.0");

  // On-demand again, nothing busy now: the resident instance is stopped.
  ::kelmoria::config::testing::WriteFile(h_.plugin_dir() + "/y/2.0.0/manifest.yaml",
                                         Manifest("y", "2.0.0", "ycap", "", "on-demand"));
  // Running version and target are the same here; what has changed is the start mode. With x idle
  // the stop happens inside the call, so no wait is needed before the checks.
  ASSERT_FALSE(engine_->ReconcileRunningNotDesired("y", "2.0.0", "2.0.0", nullptr, true));
  EXPECT_FALSE(engine_->Find("y"));
  EXPECT_EQ(RunningVersion("y"), "");
  EXPECT_EQ(*packagestore::ReadVersionPointer(h_.plugin_dir() + "/y", "active.version"), "2.0.0");
}

// The whole module: its own start-up repository check finds 2.0.0 in the
// signed catalog, stages it from the local HTTPS repository, and its gate
// parks the upgrade behind x; the module's idle listener carries it out.
TEST(DeferralModule, TheModulesOwnUpgradeWaitsForTheBusyDependent) {
  reposerver::RepoServer server;
  reposerver::TestRepository repo(server);
  // The check before start is set to upgrade, while the periodic one and the one after start are
  // skipped, so the parked change asserted below comes from the start-up check.
  Harness h({},
            "agent.plugin_manifest_url = " + repo.IndexUrl() +
                "\nagent.plugin_upgrade_before_start = upgrade"
                "\nagent.plugin_check_interval = skip\nagent.plugin_upgrade_after_start = skip\n");
  ASSERT_FALSE(h.StartRuntime());
  plugincontrol::ControlClient control(h.shared_bus(), "test");
  const std::string idle_file = h.root() + "x-idle";

  // The staged 2.0.0 runs the test plugin with the behaviour it carries.
  testpkg::PackageSpec y2;
  y2.plugin = "y";
  y2.version = "2.0.0";
  y2.entrypoint = "plugin";
  // The script looks for behaviour.yaml beside itself, because the version folder is made when the
  // module stages the package. exec replaces the shell by the plugin, so the process that was
  // started becomes the plugin itself and no shell stays in between.
  y2.entrypoint_content =
      "#!/bin/sh\nKELMORIA_TEST_PLUGIN_SCRIPT=\"$(dirname \"$0\")/behaviour.yaml\" exec " +
      plugin_runtime::testing::TestPluginExe() + " \"$@\"\n";
  y2.files = {{"behaviour.yaml", Behaviour("y", "2.0.0")}};
  y2.provides = {"ycap"};
  testpkg::PackageSpec x1;
  x1.plugin = "x";
  x1.version = "1.0.0";
  x1.entrypoint = "plugin";
  x1.provides = {"xcap"};
  x1.requires_list = {"ycap"};
  repo.Add(y2);
  // x is published in the version that is already installed, so the check has nothing to upgrade
  // for it.
  repo.Add(x1);
  repo.Publish();

  h.Install(PluginPackage("y")
                .WithManifest(Manifest("y", "1.0.0", "ycap", ""))
                .WithBehaviour(Behaviour("y", "1.0.0")));
  h.SetPointer("y", "active.version", "1.0.0");
  h.Install(PluginPackage("x")
                .WithManifest(Manifest("x", "1.0.0", "xcap", "ycap"))
                .WithBehaviour(Behaviour(
                    "x", "1.0.0",
                    "  - workload: {state: busy, class: job, detail: exporting}\n"
                    "  - wait_file: {path: " +
                        idle_file + ", timeout_ms: 120000}\n  - workload: {state: idle}\n")));
  h.SetPointer("x", "active.version", "1.0.0");
  for (const char* name : {"y", "x"}) {
    auto id = control.Start(StartOf(name, "1.0.0"), 30s);
    ASSERT_TRUE(id) << id.error().Message();
    ASSERT_TRUE(h.events().WaitFor("ready." + *id))
        << "seen: " << ::testing::PrintToString(h.events().Topics());
  }
  // The gate looks at workloads while the manager starts, so x has to be known as busy before
  // that; otherwise nothing would hold the upgrade back.
  ASSERT_TRUE(WaitUntil([&] {
    auto w = control.GetWorkloadState("x", 10s);
    return w && w->busy;
  }));

  auto settings = std::make_shared<::kelmoria::config::AgentConfig>(*h.settings());
  settings->plugins = {"y", "x"};
  PluginManagerOptions options;
  // The CA file lets the module accept the local server's HTTPS certificate, and the public key
  // lets it verify the catalog that the repository signed.
  options.ca_file = server.CaFile();
  options.public_key = repo.key().PublicKey();
  PluginManagerModule manager(options);
  ASSERT_FALSE(manager.Start(core::Context(), manager.Name(), h.shared_bus(), settings, nullptr));

  // No wait here: the check, the staging and the parking are finished when Start returns.
  auto parked = manager.deferrals()->engine().Find("y");
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->target_version, "2.0.0");
  EXPECT_EQ(parked->blocking_plugin, "x");
  auto pending = h.runtime().PendingUpgradeFor("y");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->deferral_id, parked->deferral_id);
  // The pointer is already on 2.0.0 while 1.0.0 still runs, so disk and process differ for as long
  // as the change is parked.
  EXPECT_EQ(*packagestore::ReadVersionPointer(h.plugin_dir() + "/y", "active.version"), "2.0.0");
  EXPECT_EQ(control.GetPluginInstanceId("y", 10s)->version, "1.0.0");

  ::kelmoria::config::testing::WriteFile(idle_file, "");
  ASSERT_TRUE(WaitUntil([&] { return !manager.deferrals()->engine().Find("y"); }, 60s));
  EXPECT_EQ(control.GetPluginInstanceId("y", 10s)->version, "2.0.0");
  EXPECT_TRUE(WaitUntil([&] { return !h.runtime().PendingUpgradeFor("y"); }));
  (void)manager.Stop();
}

}  // namespace
}  // namespace kelmoria::modules::plugin_manager
