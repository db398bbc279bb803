// Restarts after an exit beside control starts of the same plugin, with
// real plugin processes and the restart delay on an injected fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "config/testing/testing_util.h"
#include "core/clock.h"
#include "modules/plugin_runtime/testing/held_package_store.h"
#include "modules/plugin_runtime/testing/testing_util.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::kelmoria::config::testing::LogCapture;
using testing::Harness;
using testing::PluginPackage;

// A control start (to version 1.0.0) that arrives while a restart is
// starting the plugin waits for that start and then replaces its instance;
// it never runs beside it and leaves two instances.
TEST(RestarterTest, AControlStartDuringARestartWaitsForIt) {
  LogCapture logs;
  core::FakeClock clock;
  testing::HeldPackageStore store;
  RuntimeOptions options;
  options.clock = &clock;
  options.package_store = &store;
  options.plugin_stop_timeout = 10s;
  // Fake time passes quickly while plugins register in real time.
  Harness h(std::move(options), "agent.plugin_start_timeout_seconds = 3600\n");
  ASSERT_FALSE(h.StartRuntime());
  const std::string v1 = h.Install(PluginPackage("once").WithBehaviour(
      "manifest: {name: once, version: 1.0.0}\nsteps:\n  - register\n  - notify_ready\n"
      "  - wait_file: {path: go.flag}\n  - exit: {code: 1}\n"));
  const std::string v2 = h.Install(PluginPackage("once").WithVersion("2.0.0").WithBehaviour(
      testing::RegisteringBehaviour("once")));
  h.SetPointer("once", "active.version", "1.0.0");
  const std::string first = h.Control("start", "once").payload;
  ASSERT_FALSE(first.empty());
  ::kelmoria::config::testing::WriteFile(v1 + "/go.flag", "");
  ASSERT_TRUE(h.events().WaitFor("restart.scheduled." + first));
  // The control start's 1.0.0 instance must stay running: without the
  // flag it waits instead of exiting at once as the first one did.
  std::filesystem::remove(v1 + "/go.flag");
  // Without an active version the restart scans every version (newest
  // first: 2.0.0).
  std::filesystem::remove(h.plugin_dir() + "/once/active.version");

  // The restart, once its delay is over, stays in the middle of resolving
  // its version (its instance not yet in the table), holding the name's
  // start lock.
  std::future<core::RpcResult> control;  // outlives the hold, which a failure releases
  auto manifest = store.HoldManifest(v2);
  ASSERT_TRUE(testing::AdvanceUntil(clock, [&] { return manifest.HasReader(); }))
      << "the restart never read the manifest";
  ASSERT_EQ(testing::RuntimePeer(h.runtime()).StartsOf("once"), 1)
      << "the restart holds the start lock";
  control = std::async(std::launch::async, [&] {
    return h.Control("start", "once", {{"version", "1.0.0"}});
  });
  ASSERT_TRUE(testing::WaitForStarts(h.runtime(), "once", 2))
      << "the control start never came to the lock";
  manifest.Release();

  auto started = control.get();
  ASSERT_FALSE(started.error) << started.error.Message();
  auto restarted = h.events().WaitForPrefix("restarted.once.", 30s);
  ASSERT_TRUE(restarted);
  auto running = h.runtime().RunningInstances();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].instance_id, started.payload);
  EXPECT_EQ(running[0].version, "1.0.0");
  // The control start found the restart's instance and replaced it: the
  // two never ran side by side.
  const std::string restart_id = restarted->topic.substr(std::string("restarted.").size());
  EXPECT_NE(started.payload, restart_id);
  EXPECT_EQ(logs->Count("stopping current plugin instance to start with different version"), 1u);
  auto stopped = h.events().WaitFor("stopped." + restart_id, 30s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->metadata.at("reason"), "upgrade");
  EXPECT_TRUE(h.events().WaitForCount("starting.once.", 3));
  EXPECT_EQ(h.events().WithPrefix("starting.once.").size(), 3u)
      << "the first, the restart, the control start";
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
