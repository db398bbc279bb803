// The runtime's settings as the configuration service answers them.
#include "modules/plugin_runtime/runtime_settings.h"

#include <gtest/gtest.h>

#include "modules/plugin_runtime/testing/testing_util.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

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

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
