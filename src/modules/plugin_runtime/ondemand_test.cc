// The on-demand topic rules, the forwarded metadata, and one start for many
// concurrent commands.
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

TEST(OnDemandTest, TopicRules) {
  struct Case {
    const char* topic;
    const char* error;  // null: routes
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
    if (c.error) {
      ASSERT_FALSE(r) << c.topic;
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.topic;
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->plugin_name, c.plugin);
    EXPECT_EQ(r->exchange, std::string(c.plugin) + ".v1.control");
  }
}

TEST(OnDemandTest, ForwardedMetadataReplacesTheSendersKeys) {
  auto m = ForwardMetadata({{"bus_source", "scheduler-said"}, {"schedule_id", "s-1"}},
                           "collect_monitoring", "agent-core:scheduler", 1700000000123);
  EXPECT_EQ(m, (core::Metadata{{"bus_source", "agent-core:scheduler"},
                               {"bus_timestamp_ms", "1700000000123"},
                               {"bus_topic", "collect_monitoring"},
                               {"router_module", "agent-core:plugin-runtime"},
                               {"schedule_id", "s-1"}}));
}

TEST(OnDemandTest, ConcurrentCommandsShareOneStart) {
  for (bool fails : {false, true}) {
    bus::testing::ScopedLogCapture logs;
    StartSingleFlight flight(logging::NewModuleLogger("test"));
    std::atomic<bool> running{false};
    std::atomic<int> starts{0};
    core::Signal release;
    bus::testing::Counter arrived;
    auto start = [&]() -> core::Error {
      ++starts;
      release.Wait();  // held until every command has asked
      if (fails) return core::Error("no plugin versions found for monitoring");
      running = true;
      return core::Error();
    };
    std::vector<std::future<core::Error>> commands;
    for (int i = 0; i < 10; ++i) {
      commands.push_back(std::async(std::launch::async, [&] {
        arrived.Add();
        return flight.Ensure(
            "monitoring", [&] { return running.load(); }, start);
      }));
    }
    ASSERT_TRUE(arrived.WaitFor(10, 10s));
    // Every command but the one that starts is waiting on that start.
    auto waiting = [&] {
      return logs->Count("plugin start in progress, waiting for ready") +
             logs->Count("plugin is already being started, waiting");
    };
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         waiting() < 9 && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(waiting(), 9u);
    release.Close();
    for (auto& c : commands) {
      ASSERT_EQ(c.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(c.get().Message(), fails ? "no plugin versions found for monitoring" : "") << fails;
    }
    EXPECT_EQ(starts.load(), 1) << fails;
    // Nothing in flight any more: the next command starts again only when
    // the plugin still does not run.
    EXPECT_EQ(flight
                  .Ensure(
                      "monitoring", [&] { return running.load(); }, start)
                  .ok(),
              !fails);
    EXPECT_EQ(starts.load(), fails ? 2 : 1);
  }
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
