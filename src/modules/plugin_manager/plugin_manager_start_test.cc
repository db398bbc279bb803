// The module's Start and its checkers against the real local HTTPS
// repository, the real configuration service and a real bus; the runtime's
// control exchange is scripted (no plugin runs here).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bus/v1/bus.h"
#include "config/settings.h"
#include "config/store.h"
#include "config/testing/testing_util.h"
#include "modules/config/config_module.h"
#include "modules/plugin_manager/plugin_manager.h"
#include "modules/plugin_manager/testing/testing_control.h"
#include "packagestore/version.h"
#include "testing/repo_server/repo_server.h"
#include "testing/repo_server/test_repository.h"
#include "testsupport/log_capture.h"

namespace kelmoria::modules::plugin_manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_control::NotRunning;
using testing_control::ScriptedControl;

// Returns "" when the file can't be opened, so a missing pointer file shows up as a failed
// comparison, and a caller can poll for a file that isn't there yet. The text isn't trimmed:
// comparing it with "1.0.0" also checks that the pointer file carries no newline.
std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The plugin provides one capability, its own name, and the entrypoint gets a suffix: "demo"
// yields "demo-plugin", the file the repair test looks for on disk.
testpkg::PackageSpec Spec(const std::string& plugin, const std::string& version) {
  testpkg::PackageSpec s;
  s.plugin = plugin;
  s.version = version;
  s.entrypoint = plugin + "-plugin";
  s.provides = {plugin};
  return s;
}

// Draws the middle of the range: every jittered wait is its base value.
class MiddleRandom : public core::Random {
 public:
  uint64_t Uint64() override { return uint64_t{1} << 63; }
};

// Tells three outcomes apart: the text of the first attribute with this key, "?" when its value
// has no scalar text, and "" when the entry lacks the key.
std::string AttrText(const testsupport::LogEntry& e, const std::string& key) {
  for (const auto& a : e.attrs) {
    if (a.key == key) return testsupport::ScalarText(a.value.Resolve()).value_or("?");
  }
  return "";
}

// A test may add packages, lay versions on disk by hand or script the runtime's answers; it then
// calls Start and compares the plugin folder, the captured log and the server's hit counts. A test
// that calls Start again first takes down the module, the configuration service and the bus
// itself, because Start builds on fresh ones.
class ModuleStartTest : public ::testing::Test {
 protected:
  // Gives each test the same catalog: "demo" is also on the default roster, "extra" is known from
  // the catalog alone. Tests that add packages publish again afterwards.
  ModuleStartTest() {
    repo_.Add(Spec("demo", "1.0.0"));
    repo_.Add(Spec("extra", "2.0.0"));
    repo_.Publish();
  }
  // Takes things down in the reverse of Start's order: the module goes while the configuration
  // service and the bus it was given are still up. The checks cover a Start that returned early
  // and tests that did part of the teardown themselves.
  ~ModuleStartTest() override {
    if (module_) (void)module_->Stop();
    module_.reset();
    if (config_module_started_) (void)config_module_.Stop();
    if (bus_) (void)bus_->Close();
  }

  // Writes the settings, brings up the bus and the configuration service,
  // and starts the module.
  core::Error Start(const std::string& lines, std::vector<std::string> roster = {"demo"},
                    PluginManagerOptions options = {}) {
    // The caller's lines come last and follow a newline, so each one must be a complete "key =
    // value" line.
    kelmoria::config::testing::WriteFile(root_ / "etc/kelmoria.conf",
                                         "agent.plugin_dir = " + PluginDir().string() +
                                             "\nagent.plugin_manifest_url = " + repo_.IndexUrl() +
                                             "\n" + lines);
    // The file has to be loaded before GetAgentConfig is copied below, or the copy would miss the
    // settings just written.
    if (core::Error err = kelmoria::config::LoadAgent(root_ / "etc/kelmoria.conf")) return err;
    settings_ = std::make_shared<kelmoria::config::AgentConfig>(kelmoria::config::GetAgentConfig());
    // The roster is set on this copy alone, which is what the bus, the configuration service and
    // the module receive.
    settings_->plugins = std::move(roster);
    // Each Start in the process gets its own in-process address, "...test-0/", then "...test-1/",
    // so a second bus never competes for the address of an earlier one.
    static int seq = 0;
    bus::v1::Bus::Options opts;
    opts.address_prefix = "inproc://plugin-manager-start-test-" + std::to_string(seq++) + "/";
    bus_ = *bus::v1::Bus::NewBus(settings_.get(), opts);
    // Comes up before the module and shares its bus and settings, so that it already serves when
    // the module starts.
    if (core::Error err = config_module_.StartWithVersion(core::Context(), config_module_.Name(),
                                                          bus_, settings_, nullptr, "1.0.0")) {
      return err;
    }
    // Set only after a successful start, so the destructor doesn't stop a service that never came
    // up.
    config_module_started_ = true;
    if (!no_runtime_) {
      control_ = std::make_unique<ScriptedControl>(*bus_);
      // By default no plugin runs. The one scripted answer serves repeated questions, such as
      // those for "demo" and "extra".
      control_->On("get_plugin_instance_id", {NotRunning()});
      // Runs after the default, so that a test's answer for the same method takes its place.
      if (control_script_) control_script_(*control_);
    }
    // These four are overwritten whatever the caller passed in; other fields, such as
    // startup_check_timeout, keep the caller's value.
    options.ca_file = server_.CaFile();
    options.public_key = repo_.key().PublicKey();
    options.clock = &clock_;
    options.random = &random_;
    module_ = std::make_unique<PluginManagerModule>(options);
    // module_ stays set even when this returns an error, so a failed start is still stopped and
    // destroyed by the destructor unless the test resets it.
    return module_->Start(core::Context(), module_->Name(), bus_, settings_, nullptr);
  }

  fs::path PluginDir() const { return fs::path(root_.path()) / "plugins"; }
  fs::path Plugin(const std::string& name) const { return PluginDir() / name; }
  // Installs a complete (or incomplete) version by hand.
  void Lay(const std::string& plugin, const std::string& version, bool complete = true) {
    // Without the completion marker the folder alone stands for an interrupted install.
    fs::create_directories(Plugin(plugin) / version);
    if (complete) {
      ASSERT_FALSE(packagestore::WriteInstallComplete((Plugin(plugin) / version).string()));
    }
    // The pointer moves for incomplete versions too, and after several calls the last version laid
    // is the active one. A failed assertion here returns from Lay only, not from the calling test.
    ASSERT_FALSE(
        packagestore::WriteVersionPointer(Plugin(plugin).string(), "active.version", version));
  }

  // First, so it goes last: the bus's serving threads and the repository
  // server log until their owners below are gone.
  testsupport::ScopedLogCapture<> logs_;
  kelmoria::config::testing::TempRoot root_;
  reposerver::RepoServer server_;
  reposerver::TestRepository repo_{server_};
  // The module gets raw pointers to the clock and the random source, so both must stay declared
  // above module_ to outlive it.
  core::FakeClock clock_;
  MiddleRandom random_;
  std::shared_ptr<kelmoria::config::AgentConfig> settings_;
  std::shared_ptr<core::MessageBus> bus_;
  modules::config::ConfigServiceModule config_module_;
  bool config_module_started_ = false;
  std::unique_ptr<ScriptedControl> control_;
  // The runtime's answers, scripted before Start when a test needs others.
  std::function<void(ScriptedControl&)> control_script_;
  // Nobody serves the control exchange: the runtime starts after this module.
  bool no_runtime_ = false;
  std::unique_ptr<PluginManagerModule> module_;
};

// Turns off both background checkers, leaving the start-up check as the only pass. The final
// newline lets tests append another setting.
const char kNoTimers[] =
    "agent.plugin_check_interval = skip\nagent.plugin_upgrade_after_start = skip\n";

TEST_F(ModuleStartTest, StartUpCheckInstallsRosterAndCatalogPlugins) {
  // The start-up check has finished by the time Start returns, which is why the results are read
  // below without waiting.
  ASSERT_FALSE(Start(kNoTimers));
  for (const auto& [plugin, version] :
       std::vector<std::pair<std::string, std::string>>{{"demo", "1.0.0"}, {"extra", "2.0.0"}}) {
    SCOPED_TRACE(plugin);
    EXPECT_EQ(ReadAll(Plugin(plugin) / "active.version"), version);
    EXPECT_TRUE(fs::exists(Plugin(plugin) / version / "install.complete"));
    EXPECT_TRUE(fs::exists(Plugin(plugin) / version / "manifest.yaml"));
  }
  // One install comes from the roster ("demo") and one from the catalog alone ("extra").
  EXPECT_EQ(logs_->Count("plugin installed"), 2u);
  EXPECT_EQ(logs_->Count("initial plugin check failed, continuing with existing plugins"), 0u);
  EXPECT_EQ(logs_->Count("plugin manager ready"), 1u);
  // Installing is not starting: the runtime was only asked what runs.
  for (const auto& m : control_->Methods()) EXPECT_EQ(m, "get_plugin_instance_id");
}

TEST_F(ModuleStartTest, RunningOutOfDatePluginIsUpgradedInPlace) {
  repo_.Add(Spec("demo", "1.1.0"));
  repo_.Publish();
  Lay("demo", "1.0.0");
  // Already at the catalog's version, so "demo" is the only plugin with something to upgrade.
  Lay("extra", "2.0.0");
  // Scripted before Start: only "demo" runs.
  PluginManagerOptions o;
  // Answers by payload: "demo" is running instance demo.abcd1234 at 1.0.0, older than the
  // published 1.1.0; for other names the runtime reports that there is no such executable.
  auto running = [](const core::RpcRequest& r) {
    if (r.payload != "demo") return core::RpcResult::Fail(core::ErrPluginExecutableNotFound());
    return core::RpcResult::Ok("demo.abcd1234", {{"version", "1.0.0"}});
  };
  // Capturing by reference works because the script is run inside Start, while the locals of this
  // test are alive.
  control_script_ = [&](ScriptedControl& c) {
    c.On("get_plugin_instance_id", {running});
    // The restart gate finds no busy workload to wait for.
    c.On("get_running_plugins", {testing_control::Ok("[]")});
    c.On("stop", {testing_control::Ok("stopped")});
    c.On("start", {testing_control::Ok("demo.efgh5678")});
  };
  ASSERT_FALSE(Start(kNoTimers, {"demo"}, o));
  EXPECT_EQ(ReadAll(Plugin("demo") / "active.version"), "1.1.0");
  EXPECT_EQ(ReadAll(Plugin("demo") / "previous.version"), "1.0.0");
  // Keeps only the calls that change something, in order, so the number of queries in between
  // doesn't matter. The stop names the instance, the start names the plugin and carries the
  // version as metadata.
  std::vector<std::string> acts;
  for (const auto& r : control_->Requests()) {
    if (r.method == "stop") acts.push_back("stop " + r.payload);
    if (r.method == "start") acts.push_back("start " + r.payload + " " + r.metadata.at("version"));
  }
  EXPECT_EQ(acts, (std::vector<std::string>{"stop demo.abcd1234", "start demo 1.1.0"}));
  EXPECT_EQ(logs_->Count("plugin upgraded"), 1u);
}

TEST_F(ModuleStartTest, UnknownRunningStateLeavesPluginsAlone) {
  repo_.Add(Spec("demo", "1.1.0"));
  repo_.Publish();
  Lay("demo", "1.0.0");
  // An error other than "not running" leaves the state unknown, and the module must not treat that
  // as permission to install.
  control_script_ = [](ScriptedControl& c) {
    c.On("get_plugin_instance_id", {testing_control::Fail("runtime busy")});
  };
  ASSERT_FALSE(Start(kNoTimers));
  // Both plugins fail for the same reason, but roster and catalog-only plugins are reported under
  // different messages, hence the two lookups below.
  const std::string cause =
      ": RPC error from exchange='plugin.v1.control' method='get_plugin_instance_id': runtime busy";
  auto roster = logs_->Find("failed to check plugin");
  ASSERT_EQ(roster.size(), 1u);
  EXPECT_EQ(AttrText(roster[0], "error"),
            "could not tell whether plugin \"demo\" is running" + cause);
  auto other = logs_->Find("failed to check on-demand plugin");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(AttrText(other[0], "error"),
            "could not tell whether plugin \"extra\" is running" + cause);
  EXPECT_EQ(ReadAll(Plugin("demo") / "active.version"), "1.0.0");
  // The new version's folder was never created, so the check stopped before unpacking anything,
  // not just before moving the pointer.
  EXPECT_FALSE(fs::exists(Plugin("demo") / "1.1.0"));
  EXPECT_FALSE(fs::exists(Plugin("extra")));
}

TEST_F(ModuleStartTest, NamesThatCannotBeFoldersAreSkipped) {
  // A name the catalog really offers, so the zero hits below show that it was rejected before its
  // package was requested.
  repo_.Add(Spec("odd.name", "1.0.0"));
  repo_.Publish();
  ASSERT_FALSE(Start(kNoTimers, {"demo", "../escape"}));
  auto rejected = logs_->Find("plugin name rejected");
  ASSERT_EQ(rejected.size(), 2u);
  // The quotes are part of the logged value. The roster's bad name is reported first, the
  // catalog's second.
  EXPECT_EQ(AttrText(rejected[0], "plugin"), "\"../escape\"");
  EXPECT_EQ(AttrText(rejected[1], "plugin"), "\"odd.name\"");
  EXPECT_EQ(server_.Hits(repo_.PackagePath("odd.name", "1.0.0")), 0u);
  EXPECT_FALSE(fs::exists(PluginDir() / "odd.name"));
  // Where "plugins/../escape" would have ended up, outside the plugin folder.
  EXPECT_FALSE(fs::exists(fs::path(root_.path()) / "escape"));
  // The rest of the catalog is still brought in.
  EXPECT_EQ(ReadAll(Plugin("demo") / "active.version"), "1.0.0");
  EXPECT_EQ(ReadAll(Plugin("extra") / "active.version"), "2.0.0");
}

TEST_F(ModuleStartTest, OpenCatalogClosureIsReportedButEveryPluginIsStillInstalled) {
  testpkg::PackageSpec needs = Spec("demo", "1.1.0");
  // Neither package provides "storage", since Spec lets a plugin provide only its own name.
  needs.requires_list = {"storage"};
  repo_.Add(needs);
  repo_.Publish();
  ASSERT_FALSE(Start(kNoTimers));
  auto failed = logs_->Find("initial plugin check failed, continuing with existing plugins");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(
      AttrText(failed[0], "error").find("requires capability 'storage' but no plugin provides it"),
      std::string::npos)
      << AttrText(failed[0], "error");
  EXPECT_EQ(ReadAll(Plugin("demo") / "active.version"), "1.1.0");
  EXPECT_EQ(ReadAll(Plugin("extra") / "active.version"), "2.0.0");
}

// The runtime starts after the plugin manager: during the start-up check
// nobody serves the control exchange, which means nothing runs (not
// "unknown"), so the catalog is installed.
TEST_F(ModuleStartTest, StartUpCheckRunsBeforeTheRuntimeServes) {
  // Start then creates no ScriptedControl, so requests on the control exchange find nobody
  // serving.
  no_runtime_ = true;
  ASSERT_FALSE(Start(kNoTimers));
  EXPECT_EQ(ReadAll(Plugin("demo") / "active.version"), "1.0.0");
  EXPECT_EQ(ReadAll(Plugin("extra") / "active.version"), "2.0.0");
  EXPECT_EQ(
      logs_->Count("failed to check plugin") + logs_->Count("failed to check on-demand plugin"),
      0u);
}

TEST_F(ModuleStartTest, RefusedRepositoryInstallsNothing) {
  const std::string index = repo_.IndexYaml();
  std::string tampered = index;
  // Flips one bit in the middle and keeps the length, so only the content check can notice. The
  // signature below is made over the unchanged index.
  tampered[tampered.size() / 2] ^= 0x01;
  const std::string signature = repo_.key().Sign(index);
  const std::string verify =
      "failed to fetch repo index: repo index verification failed \u2014 will not install "
      "plugins: repo index signature verification failed \u2014 refusing to trust index";
  struct Case {
    const char* name;
    std::string index;
    std::string signature;
    std::string error;
  } cases[] = {
      {"one byte of the index changed", tampered, signature, verify},
      {"65-byte signature", index, signature + "x", verify},
      {"signature missing", index, "",
       "failed to fetch repo index: repo index signature returned HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Serve(reposerver::TestRepository::kIndexPath, {200, c.index});
    // An empty signature stands for a missing file: the entry is removed, so the server answers
    // 404 instead of sending an empty body.
    if (c.signature.empty()) {
      server_.Remove(std::string(reposerver::TestRepository::kIndexPath) + ".sig");
    } else {
      server_.Serve(std::string(reposerver::TestRepository::kIndexPath) + ".sig",
                    {200, c.signature});
    }
    ASSERT_FALSE(Start(kNoTimers));
    auto failed = logs_->Find("initial plugin check failed, continuing with existing plugins");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, logging::kLevelError);
    EXPECT_EQ(AttrText(failed[0], "error"), c.error);
    EXPECT_FALSE(fs::exists(Plugin("demo")));
    EXPECT_FALSE(fs::exists(Plugin("extra")));
    // The refusal comes before any package is requested.
    EXPECT_EQ(server_.Hits(repo_.PackagePath("demo", "1.0.0")), 0u);
    (void)module_->Stop();
    // Every round needs a new module, configuration service and bus, because Start replaces them.
    module_.reset();
    (void)config_module_.Stop();
    // Keeps the destructor from stopping the service a second time after the last round.
    config_module_started_ = false;
    (void)bus_->Close();
    // Empties the capture, so that the next round again finds exactly one failure entry.
    logs_->Take();
  }
}

TEST_F(ModuleStartTest, PackageWithWrongHashIsRefusedAndRemoved) {
  // The package itself is well formed; only the hash listed for it, 64 times "a", doesn't match.
  repo_.AddRaw(Spec("demo", "1.1.0"), testpkg::BuildPackage(Spec("demo", "1.1.0")),
               std::string(64, 'a'));
  repo_.Publish();
  Lay("demo", "1.0.0");
  // The three attempts wait 2 s and 4 s on the fake clock.
  std::jthread driver([&](std::stop_token st) {
    while (!st.stop_requested()) {
      // Start blocks this test's thread in the retry waits, so another thread has to move the
      // clock. One step of 4 s covers either wait, and the 20 ms limit lets the loop notice a stop
      // request when nobody sleeps.
      if (clock_.WaitForSleepers(1, 20ms)) clock_.Advance(4s);
    }
  });
  ASSERT_FALSE(Start(kNoTimers));
  driver.request_stop();
  EXPECT_EQ(server_.Hits(repo_.PackagePath("demo", "1.1.0")), 3u);
  EXPECT_FALSE(fs::exists(Plugin("demo") / "1.1.0"));
  EXPECT_EQ(ReadAll(Plugin("demo") / "active.version"), "1.0.0");
  auto failed = logs_->Find("failed to check plugin");
  ASSERT_EQ(failed.size(), 1u);
  // Only the start is compared, because the rest of the message depends on the hashes.
  EXPECT_TRUE(AttrText(failed[0], "error")
                  .starts_with("download plugin package: plugin package download failed after 3 "
                               "attempts: hash mismatch: expected aaaa"))
      << AttrText(failed[0], "error");
}

TEST_F(ModuleStartTest, IncompleteInstallIsRepairedEvenWithoutAStartUpCheck) {
  Lay("demo", "1.0.0", /*complete=*/false);
  // With the start-up check skipped, the reinstall below can only come from the scan for
  // incomplete installs.
  ASSERT_FALSE(Start(std::string(kNoTimers) + "agent.plugin_upgrade_before_start = skip\n"));
  EXPECT_EQ(logs_->Count("skipping plugin check during startup"), 1u);
  auto detected = logs_->Find("incomplete plugin installations detected");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0].level, logging::kLevelWarn);
  EXPECT_TRUE(fs::exists(Plugin("demo") / "1.0.0/install.complete"));
  EXPECT_TRUE(fs::exists(Plugin("demo") / "1.0.0/demo-plugin"));
  EXPECT_EQ(logs_->Count("plugin version matches but install incomplete, reinstalling"), 1u);
}

TEST_F(ModuleStartTest, UnreachableRepositoryDefersTheRepair) {
  Lay("demo", "1.0.0", /*complete=*/false);
  // The connection is accepted but never answered, so the fetch ends by the timeout set below.
  server_.Serve(reposerver::TestRepository::kIndexPath, {.hang = true});
  PluginManagerOptions o;
  o.startup_check_timeout = 1s;  // the server never answers: any bound shows it
  ASSERT_FALSE(Start(kNoTimers, {"demo"}, o));
  auto failed = logs_->Find("initial plugin check failed, continuing with existing plugins");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(
      AttrText(failed[0], "error").starts_with("failed to fetch repo index: download repo index: "))
      << AttrText(failed[0], "error");
  auto deferred = logs_->Find("incomplete plugin reinstall deferred");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(AttrText(deferred[0], "reason"), "plugin repository was unreachable during discovery");
  EXPECT_EQ(logs_->Count("incomplete plugin installations detected"), 0u);
  // One hit for the whole start: the repair relies on the check's finding and doesn't wait for the
  // repository again.
  EXPECT_EQ(server_.Hits(reposerver::TestRepository::kIndexPath), 1u);
  EXPECT_FALSE(fs::exists(Plugin("demo") / "1.0.0/install.complete"));
}

TEST_F(ModuleStartTest, PrunesToThreeVersionsAndKeepsThePointedOnes) {
  // Five complete versions; each call moves the pointer, which ends at 1.0.0 until it is set back
  // to 0.2.0 below.
  for (const char* v : {"0.1.0", "0.2.0", "0.3.0", "0.4.0", "1.0.0"}) Lay("demo", v);
  fs::create_directories(Plugin("demo") / "0.9.0");  // incomplete, not pointed at
  ASSERT_FALSE(
      packagestore::WriteVersionPointer(Plugin("demo").string(), "active.version", "0.2.0"));
  // Skipping the start-up check leaves the active version at 0.2.0 when old versions are pruned.
  ASSERT_FALSE(Start(std::string(kNoTimers) + "agent.plugin_upgrade_before_start = skip\n"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(Plugin("demo"))) {
    // Passes over the pointer files that lie beside the version folders.
    if (e.is_directory()) left.push_back(e.path().filename());
  }
  std::sort(left.begin(), left.end());
  // The three newest, and the active one beyond them.
  EXPECT_EQ(left, (std::vector<std::string>{"0.2.0", "0.3.0", "0.4.0", "1.0.0"}));
  auto pruned = logs_->Find("pruned old plugin versions");
  ASSERT_EQ(pruned.size(), 1u);
  // Six folders were there. 0.1.0 goes for its age and 0.9.0 because it is incomplete; had 0.9.0
  // counted among the three newest, 0.3.0 would have been lost.
  EXPECT_EQ(AttrText(pruned[0], "removed"), "2");
}

TEST_F(ModuleStartTest, StartFailsOnlyWithoutRosterOrPluginFolder) {
  EXPECT_EQ(Start(kNoTimers, {}).Message(), "no plugins configured (check config system)");
  // The empty roster is refused before any value is asked of the configuration service.
  EXPECT_EQ(logs_->Count("config value retrieved") + logs_->Count("config value not found"), 0u);
  module_.reset();
  (void)config_module_.Stop();
  config_module_started_ = false;
  (void)bus_->Close();

  // A plain file at this path makes creating the folder fail.
  kelmoria::config::testing::WriteFile(PluginDir().string(), "a file where the folder goes");
  core::Error err = Start(kNoTimers);
  EXPECT_TRUE(err.Message().starts_with("failed to create plugin directory: ")) << err.Message();
  // The count covers both starts: neither got as far as the repository.
  EXPECT_EQ(server_.Hits(reposerver::TestRepository::kIndexPath), 0u);
}

TEST_F(ModuleStartTest, CheckersRunPassesOnTheInjectedClock) {
  ASSERT_FALSE(
      Start("agent.plugin_check_interval = 24h\nagent.plugin_upgrade_after_start = 300s\n"));
  ASSERT_EQ(ReadAll(Plugin("demo") / "active.version"), "1.0.0");
  // Published after Start, so the start-up check could only install 1.0.0 and the upgrade must
  // come from a checker.
  repo_.Add(Spec("demo", "1.1.0"));
  repo_.Publish();

  // Both checkers wait; the delayed one (300 s, unjittered here) comes first.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  // Advancing before both checkers sleep would let a late one count its wait from the new time.
  // 300 s wakes the delayed checker and leaves the 24 h one asleep.
  clock_.Advance(300s);
  // The install's last step points "active.version" at the new version.
  for (auto end = std::chrono::steady_clock::now() + 30s;
       ReadAll(Plugin("demo") / "active.version") != "1.1.0"; std::this_thread::sleep_for(5ms)) {
    // The install runs on the checker's thread and takes real time, so the limit is on the real
    // clock, not the fake one.
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "1.1.0 was never installed";
  }
  EXPECT_EQ(ReadAll(Plugin("demo") / "previous.version"), "1.0.0");
  auto pass = logs_->Find("checking for plugin updates");
  // A single pass shows that the periodic checker didn't run as well.
  ASSERT_EQ(pass.size(), 1u);
  EXPECT_EQ(AttrText(pass[0], "trigger"), "delayed upgrade check");

  // Stopping while the periodic one waits ends it without a pass.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Must return although the fake clock no longer moves, so Stop has to interrupt the wait itself.
  ASSERT_FALSE(module_->Stop());
  EXPECT_EQ(logs_->Count("stopping periodic upgrade checker"), 1u);
  EXPECT_EQ(logs_->Count("checking for plugin updates"), 1u);
  EXPECT_EQ(logs_->Count("plugin manager stopped"), 1u);
  // Leaves module_ null, so the destructor doesn't call Stop again.
  module_.reset();
}

}  // namespace
}  // namespace kelmoria::modules::plugin_manager
