// Upgrade and rollback of a running plugin end to end: packages built
// from the scriptable test plugin and served by the local HTTPS
// repository, the real plugin runtime, real plugin processes.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/testing/testing_util.h"
#include "modules/plugin_manager/plugin_manager.h"
#include "modules/plugin_runtime/testing/testing_util.h"
#include "testing/repo_server/repo_server.h"
#include "testing/repo_server/test_repository.h"
#include "testsupport/log_capture.h"

namespace kelmoria::modules::plugin_manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugin_runtime::testing::Harness;

// A package whose entrypoint runs the build's test plugin with the
// behaviour shipped beside it.
testpkg::PackageSpec TestPluginPackage(const std::string& version, const std::string& behaviour) {
  testpkg::PackageSpec s;
  s.plugin = "demo";
  s.version = version;
  s.entrypoint = "demo-plugin";
  s.entrypoint_content =
      "#!/bin/sh\nKELMORIA_TEST_PLUGIN_SCRIPT=\"$(dirname \"$0\")/behaviour.yaml\" "
      "exec \"" +
      plugin_runtime::testing::TestPluginExe() + "\" \"$@\"\n";
  s.files = {{"behaviour.yaml", behaviour}};
  s.provides = {"demo"};
  return s;
}

std::string Registering(const std::string& version) {
  return "manifest: {name: demo, version: " + version +
         "}\nsteps:\n  - register\n  - notify_ready\n";
}

std::string AttrText(const testsupport::LogEntry& e, const std::string& key) {
  for (const auto& a : e.attrs) {
    if (a.key == key) return testsupport::ScalarText(a.value.Resolve()).value_or("?");
  }
  return "";
}

TEST(UpgradeEndToEndTest, RunningPluginIsUpgradedAndAFailingTargetRolledBack) {
  testsupport::ScopedLogCapture<> logs;
  reposerver::RepoServer server;
  reposerver::TestRepository repo(server);
  repo.Add(TestPluginPackage("1.0.0", Registering("1.0.0")));
  repo.Publish();
  Harness h({},
            "agent.plugin_manifest_url = " + repo.IndexUrl() +
                "\nagent.plugin_check_interval = skip\nagent.plugin_upgrade_after_start = skip\n");
  ASSERT_FALSE(h.StartRuntime());
  auto settings = std::make_shared<::kelmoria::config::AgentConfig>(*h.settings());
  settings->plugins = {"demo"};
  PluginManagerOptions options;
  options.ca_file = server.CaFile();
  options.public_key = repo.key().PublicKey();
  PluginManagerModule manager(options);
  ASSERT_FALSE(manager.Start(core::Context(), manager.Name(), h.shared_bus(), settings, nullptr));
  const fs::path plugin = fs::path(h.plugin_dir()) / "demo";
  ASSERT_TRUE(fs::exists(plugin / "1.0.0/install.complete"));

  auto first = h.Control("start", "demo");
  ASSERT_FALSE(first.error) << first.error.Message();
  auto running_version = [&] {
    auto r = h.Control("get_plugin_instance_id", "demo");
    return r.error ? "(" + r.error.Message() + ")" : r.metadata["version"];
  };
  ASSERT_EQ(running_version(), "1.0.0");

  // 1.1.0 replaces the running 1.0.0.
  repo.Add(TestPluginPackage("1.1.0", Registering("1.1.0")));
  repo.Publish();
  manager.CheckAndStartMissing("test");
  EXPECT_EQ(::kelmoria::config::testing::ReadFile(plugin / "active.version"), "1.1.0");
  EXPECT_EQ(::kelmoria::config::testing::ReadFile(plugin / "previous.version"), "1.0.0");
  EXPECT_EQ(running_version(), "1.1.0");
  EXPECT_EQ(logs->Count("plugin upgraded"), 1u);
  EXPECT_TRUE(h.events().WaitForPrefix("stopped." + first.payload));

  // 1.2.0 dies before it registers: 1.1.0 is pointed at and running again.
  repo.Add(TestPluginPackage("1.2.0",
                             "manifest: {name: demo, version: 1.2.0}\nsteps:\n  - crash: {text: "
                             "broken build, code: 3}\n"));
  repo.Publish();
  manager.CheckAndStartMissing("test");
  auto failed = logs->Find("failed to check plugin");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(AttrText(failed[0], "error").starts_with("start failed, rolled back: "))
      << AttrText(failed[0], "error");
  EXPECT_EQ(logs->Count("new version failed to start, rolling back"), 1u);
  EXPECT_EQ(logs->Count("failed to restart old version during rollback"), 0u);
  EXPECT_EQ(::kelmoria::config::testing::ReadFile(plugin / "active.version"), "1.1.0");
  EXPECT_EQ(running_version(), "1.1.0");
  (void)manager.Stop();
}

// A target that needs longer than 10 s to register, but less than the
// plugin start timeout the runtime waits, is a working version: the upgrade
// waits for it and keeps it. Its delay alone outlasts the 10 s an upgrade
// start would get without the module's bound (that wait begins before the
// process does), so a few hundred milliseconds past it are enough.
TEST(UpgradeEndToEndTest, ATargetThatRegistersWithinTheStartTimeoutIsKept) {
  testsupport::ScopedLogCapture<> logs;
  reposerver::RepoServer server;
  reposerver::TestRepository repo(server);
  repo.Add(TestPluginPackage("1.0.0", Registering("1.0.0")));
  repo.Publish();
  Harness h({},
            "agent.plugin_manifest_url = " + repo.IndexUrl() +
                "\nagent.plugin_check_interval = skip\nagent.plugin_upgrade_after_start = skip\n"
                "agent.plugin_start_timeout_seconds = 60\n");
  ASSERT_FALSE(h.StartRuntime());
  auto settings = std::make_shared<::kelmoria::config::AgentConfig>(*h.settings());
  settings->plugins = {"demo"};
  PluginManagerOptions options;
  options.ca_file = server.CaFile();
  options.public_key = repo.key().PublicKey();
  PluginManagerModule manager(options);
  ASSERT_FALSE(manager.Start(core::Context(), manager.Name(), h.shared_bus(), settings, nullptr));
  ASSERT_FALSE(h.Control("start", "demo").error);

  repo.Add(TestPluginPackage("1.1.0",
                             "manifest: {name: demo, version: 1.1.0}\nsteps:\n"
                             "  - delay: {ms: 10500}\n  - register\n  - notify_ready\n"));
  repo.Publish();
  manager.CheckAndStartMissing("test");
  EXPECT_EQ(logs->Count("new version failed to start, rolling back"), 0u);
  EXPECT_EQ(logs->Count("plugin upgraded"), 1u);
  const fs::path plugin = fs::path(h.plugin_dir()) / "demo";
  EXPECT_EQ(::kelmoria::config::testing::ReadFile(plugin / "active.version"), "1.1.0");
  auto running = h.Control("get_plugin_instance_id", "demo");
  ASSERT_FALSE(running.error) << running.error.Message();
  EXPECT_EQ(running.metadata["version"], "1.1.0");
  (void)manager.Stop();
}

}  // namespace
}  // namespace kelmoria::modules::plugin_manager
