#include "modules/plugin_manager/plugin_manager.h"

#include <gtest/gtest.h>

#include "config/testing_util.h"
#include "modules/plugin_runtime/testing_util.h"

namespace kelmoria::modules::plugin_manager {
namespace {

using namespace std::chrono_literals;
using plugin_runtime::testing::Harness;
using plugin_runtime::testing::PluginPackage;
using plugin_runtime::testing::RegisteringBehaviour;

// Every "autostart.begin" starts the installed roster plugins in roster
// order through the runtime's control exchange; what is not installed, or
// runs already, is left alone.
TEST(PluginManagerTest, AutostartStartsInstalledRosterPluginsInOrder) {
  ::kelmoria::config::testing::LogCapture logs;
  // No repository here: the checks are switched off.
  Harness h({}, "agent.plugin_upgrade_before_start = skip\nagent.plugin_check_interval = skip\n"
                "agent.plugin_upgrade_after_start = skip\n");
  ASSERT_FALSE(h.StartRuntime());
  h.Install(PluginPackage("beta").WithBehaviour(RegisteringBehaviour("beta")));
  h.Install(PluginPackage("alpha").WithBehaviour(RegisteringBehaviour("alpha")));
  h.Install(PluginPackage("halfway").WithBehaviour(RegisteringBehaviour("halfway")).Incomplete());

  auto settings = std::make_shared<::kelmoria::config::AgentConfig>(*h.settings());
  settings->plugins = {"beta", "missing", "halfway", "alpha", "../x"};
  PluginManagerModule manager;
  ASSERT_FALSE(manager.Start(core::Context(), manager.Name(), h.shared_bus(), settings, nullptr));

  ASSERT_FALSE(h.bus().Publish("plugin.v1.event", "autostart.begin", "core", {}, "all_modules_ready"));
  auto beta = h.events().WaitForPrefix("ready.beta.");
  auto alpha = h.events().WaitForPrefix("ready.alpha.");
  ASSERT_TRUE(beta && alpha);
  std::vector<std::string> starts;
  for (const auto& t : h.events().TopicsEndingWith("")) {
    if (t.rfind("starting.", 0) == 0) starts.push_back(t.substr(9, t.find('.', 9) - 9));
  }
  EXPECT_EQ(starts, (std::vector<std::string>{"beta", "alpha"}));

  // A second sequence (after a resume, say) finds both running.
  ASSERT_FALSE(h.bus().Publish("plugin.v1.event", "autostart.begin", "agent-core:power-events", {}, "power_resume"));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  int finished = 0;
  std::vector<std::string> skipped;
  while (finished < 2 && std::chrono::steady_clock::now() < deadline) {
    for (const auto& r : logs.Take()) {
      if (r.message == "autostart sequence finished") ++finished;
      if (r.message == "autostart plugin not installed, skipping") skipped.push_back(r.Attr("plugin"));
    }
    if (finished < 2) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(finished, 2);
  EXPECT_EQ(skipped, (std::vector<std::string>{"missing", "halfway", "../x", "missing", "halfway", "../x"}));
  EXPECT_EQ(h.runtime().RunningInstances().size(), 2u);
  manager.Stop();
}

}  // namespace
}  // namespace kelmoria::modules::plugin_manager
