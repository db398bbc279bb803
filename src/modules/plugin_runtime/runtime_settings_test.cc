// The runtime's settings as the configuration service answers them.
#include "modules/plugin_runtime/runtime_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "logging/logger.h"
#include "modules/plugin_runtime/testing/testing_util.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeSettingsTest, ConfiguredPluginBoundsReplaceTheGatewaysDefaults) {
  // Not positive: the caller's value stays.
  testing::Harness h({},
                     "agent.plugins.max_open_subscriptions = 3\n"
                     "agent.plugins.max_rpc_streams = 0\n");
  logging::Logger log = logging::NewModuleLogger("agent-core:plugin-runtime");
  RuntimeSettings settings(log, "");
  settings.Bind(core::Context::Background(), h.shared_bus(), h.settings());
  gateway::BoundLimits limits;
  limits.request_bytes_in_flight = 7;
  settings.ApplyGatewayBounds(limits);
  EXPECT_EQ(limits.open_subscriptions, 3u);
  EXPECT_EQ(limits.rpc_streams, gateway::BoundLimits{}.rpc_streams);
  EXPECT_EQ(limits.request_bytes_in_flight, 7u);
}

// Every integer setting the runtime reads through the configuration
// service, with the text the main file gives it: only a whole number
// counts; anything else leaves the setting at its default.
TEST(RuntimeSettingsTest, OnlyAWholeNumberSetsAnIntegerSetting) {
  struct Case {
    std::string text;
    int64_t heartbeat;  // at the start and read live
    std::chrono::seconds start_timeout;
    int64_t restart_delay;
  } cases[] = {
      {"12", 12, 12s, 12},     {"+12", 12, 12s, 12}, {"4 5", 30, 30s, 10},
      {"7 days", 30, 30s, 10}, {"1e3", 30, 30s, 10}, {"12.5", 30, 30s, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::Harness h({}, "agent.heartbeat_interval_seconds = " + c.text +
                               "\nagent.plugin_start_timeout_seconds = " + c.text +
                               "\nagent.plugins.restart_delay_seconds = " + c.text + "\n");
    const logging::Logger log = logging::NewModuleLogger("agent-core:plugin-runtime");
    RuntimeSettings settings(log, "");
    settings.Bind(core::Context(), h.shared_bus(), h.settings());
    EXPECT_EQ(settings.HeartbeatIntervalSecs(), c.heartbeat);
    EXPECT_EQ(settings.PluginStartTimeout(), c.start_timeout);
    EXPECT_EQ(settings.DefaultPolicy().restart_delay_seconds, c.restart_delay);
  }
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
