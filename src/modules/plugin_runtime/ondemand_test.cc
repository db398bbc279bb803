// The on-demand topic rules and the forwarded metadata. (One start for many
// concurrent commands is core::KeyedMutex::Share's, tested with it.)
#include "modules/plugin_runtime/ondemand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bus/testing/bus_test_support.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;

// Runs ParseTopic over routing and refused topics. A topic needs exactly one underscore with text
// on both sides, so "run.job-1_api-gateway" splits into "run.job-1" and "api-gateway", while dots
// and hyphens stay inside their part.
TEST(OnDemandTest, TopicRules) {
  struct Case {
    const char* topic;
    const char* error;  // null: routes
    // Compared only on rows that route; refused rows leave both fields empty because the loop
    // moves on first.
    const char* method;
    const char* plugin;
  } cases[] = {
      {"collect_monitoring", nullptr, "collect", "monitoring"},
      {"run.job-1_api-gateway", nullptr, "run.job-1", "api-gateway"},
      {"", "topic cannot be empty", "", ""},
      {"collect", R"(invalid topic format "collect")", "", ""},
      {"_monitoring", R"(invalid topic format "_monitoring")", "", ""},
      {"collect_", R"(invalid topic format "collect_")", "", ""},
      {"run_script_executor", R"(invalid topic format "run_script_executor": multiple underscores)",
       "", ""},
      {"run_script_", R"(invalid topic format "run_script_": multiple underscores)", "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseTopic(c.topic);
    // "run_script_" has a second underscore and also nothing after the last one; its expected
    // message shows that the underscore count decides, not the empty part.
    if (c.error) {
      ASSERT_FALSE(r) << c.topic;
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.topic;
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->plugin_name, c.plugin);
    // The exchange depends on the plugin part alone: "monitoring" gives "monitoring.v1.control",
    // whatever the method.
    EXPECT_EQ(r->exchange, std::string(c.plugin) + ".v1.control");
  }
}

// One sender key collides with a key the router sets and must lose its value; the other,
// schedule_id, must pass through.
TEST(OnDemandTest, ForwardedMetadataReplacesTheSendersKeys) {
  auto m = ForwardMetadata({{"bus_source", "scheduler-said"}, {"schedule_id", "s-1"}},
                           "collect_monitoring", "agent-core:scheduler", 1700000000123);
  // Comparing the whole map also catches an unexpected extra key.
  EXPECT_EQ(m, (core::Metadata{{"bus_source", "agent-core:scheduler"},
                               {"bus_timestamp_ms", "1700000000123"},
                               {"bus_topic", "collect_monitoring"},
                               {"router_module", "agent-core:plugin-runtime"},
                               {"schedule_id", "s-1"}}));
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
