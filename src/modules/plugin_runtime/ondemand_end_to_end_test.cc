// On-demand commands published on the bus against the whole runtime and
// real plugin processes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus/testing/bus_test_support.h"
#include "modules/plugin_runtime/ondemand_dispatch.h"
#include "modules/plugin_runtime/testing/held_package_store.h"
#include "modules/plugin_runtime/testing/testing_util.h"
#include "testsupport/json_lines.h"
#include "testsupport/time_factor.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::PluginPackage;

using testsupport::ReadLines;
using testsupport::WaitForLines;

// A plugin that records every request on its control exchange. It says
// ready only after its RPC stream carried a call, so the stream is admitted
// by the time a command is forwarded after "ready".
std::string RecordingPlugin(const std::string& name, bool ready = true) {
  return "manifest: {name: " + name + ", version: 1.0.0}\nsteps:\n  - register\n" +
         "  - serve: {exchange: " + name +
         ".v1.control, wildcard: true, reply: echo, record: requests.jsonl}\n" +
         "  - call: {exchange: " + name + ".v1.probe, method: ping, timeout_ms: 10000}\n" +
         (ready ? "  - notify_ready\n" : "");
}

class OnDemandEndToEndTest : public ::testing::Test {
 protected:
  explicit OnDemandEndToEndTest(RuntimeOptions options = Options())
      : h_(WithStore(std::move(options), store_)) {}
  static RuntimeOptions WithStore(RuntimeOptions o, testing::HeldPackageStore& store) {
    o.package_store = &store;
    return o;
  }
  static RuntimeOptions Options() {
    RuntimeOptions o;
    o.plugin_stop_timeout = 2s;
    o.server_stop_grace = 1s;
    // A plugin that does become ready must never run into this bound,
    // however slowly it starts.
    o.readiness_timeout = testsupport::Scaled(30s);
    return o;
  }
  // The runtime's Start returns once its on-demand subscription is up.
  void SetUp() override { ASSERT_FALSE(h_.StartRuntime()); }
  void Command(const std::string& topic, const core::Metadata& md, const std::string& payload) {
    ASSERT_FALSE(h_.bus().Publish("api.v1.ondemand", topic, "agent-core:scheduler", md, payload));
  }
  // Waits (real time, up to 30 s) until `done` holds of the dispatcher's
  // outcome counts.
  bool WaitForOutcomes(const std::function<bool(const OnDemandCounts&)>& done) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         !done(h_.runtime().OnDemandOutcomes()); std::this_thread::sleep_for(10ms)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  }

  bus::testing::ScopedLogCapture logs_;
  testing::HeldPackageStore store_;  // outlives the runtime
  Harness h_;
};

TEST_F(OnDemandEndToEndTest, TenCommandsForAStoppedPluginStartItOnceAndAllArrive) {
  const std::string dir =
      h_.Install(PluginPackage("monitoring").WithBehaviour(RecordingPlugin("monitoring")));
  h_.SetPointer("monitoring", "active.version", "1.0.0");
  for (int i = 0; i < 10; ++i) {
    Command("collect_monitoring",
            {{"bus_source", "forged"}, {"schedule_id", "s-" + std::to_string(i)}},
            "p-" + std::to_string(i));
  }
  ASSERT_TRUE(WaitForLines(dir + "/requests.jsonl", 10));
  std::set<std::string> payloads;
  for (const auto& line : ReadLines(dir + "/requests.jsonl")) {
    EXPECT_EQ(line["exchange"], "monitoring.v1.control");
    EXPECT_EQ(line["method"], "collect");
    const std::string payload = line["payload"];
    payloads.insert(payload);
    const auto& md = line["metadata"];
    EXPECT_EQ(md["bus_topic"], "collect_monitoring");
    EXPECT_EQ(md["bus_source"], "agent-core:scheduler")
        << "the envelope's source replaces the sender's";
    EXPECT_EQ(md["router_module"], "agent-core:plugin-runtime");
    EXPECT_EQ(md["schedule_id"], "s-" + payload.substr(2)) << "other sender keys pass unchanged";
    const std::string ts = md["bus_timestamp_ms"];
    EXPECT_FALSE(ts.empty());
    EXPECT_EQ(ts.find_first_not_of("0123456789"), std::string::npos) << ts;
    EXPECT_GT(std::stoull(ts), 1'600'000'000'000ull);
  }
  EXPECT_EQ(payloads.size(), 10u);
  ASSERT_TRUE(h_.events().WaitForCount("starting.monitoring.", 1));
  EXPECT_EQ(h_.events().WithPrefix("starting.monitoring.").size(), 1u);
  EXPECT_EQ(h_.runtime().RunningInstances().size(), 1u);

  // The plugin runs now: the next command goes straight to it.
  Command("collect_monitoring", {}, "p-10");
  ASSERT_TRUE(WaitForLines(dir + "/requests.jsonl", 11));
  EXPECT_EQ(h_.events().WithPrefix("starting.monitoring.").size(), 1u);
}

TEST_F(OnDemandEndToEndTest, RejectedTopicsStartNothing) {
  // Plugins a wrong reading of the topics below would reach.
  for (const char* name : {"monitoring", "executor", "script_executor", "collect"}) {
    h_.Install(PluginPackage(name).WithBehaviour(RecordingPlugin(name)));
    h_.SetPointer(name, "active.version", "1.0.0");
  }
  const std::vector<std::string> topics = {"collect", "_monitoring", "collect_",
                                           "run_script_executor"};
  for (const auto& t : topics) Command(t, {}, "x");
  ASSERT_TRUE(
      WaitForOutcomes([&](const OnDemandCounts& c) { return c.rejected >= topics.size(); }));
  std::set<std::string> rejected;
  for (const auto& r : logs_->Find("on-demand message rejected")) {
    EXPECT_EQ(r.Text("reason"), "message topic is invalid");
    rejected.insert(r.Text("topic"));
  }
  EXPECT_EQ(rejected, std::set<std::string>(topics.begin(), topics.end()));
  EXPECT_TRUE(h_.events().WithPrefix("starting.").empty());
  EXPECT_EQ(logs_->Count("failed to ensure plugin is running"), 0u);
}

// The plugin here never announces readiness, so the bound's length decides
// nothing but the test's duration.
class OnDemandShortReadinessTest : public OnDemandEndToEndTest {
 protected:
  OnDemandShortReadinessTest() : OnDemandEndToEndTest(ShortReadiness()) {}
  static RuntimeOptions ShortReadiness() {
    RuntimeOptions o = Options();
    o.readiness_timeout = 1s;
    return o;
  }
};

TEST_F(OnDemandShortReadinessTest,
       APluginThatNeverBecomesReadyIsStoppedWithReasonErrorAndGetsNothing) {
  const std::string dir =
      h_.Install(PluginPackage("lazy").WithBehaviour(RecordingPlugin("lazy", false)));
  h_.SetPointer("lazy", "active.version", "1.0.0");
  Command("collect_lazy", {}, "x");
  auto stopping = h_.events().WaitForPrefix("stopping.lazy.", 30s);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->metadata.at("reason"), "error");
  auto stopped = h_.events().WaitForPrefix("stopped.lazy.", 30s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->metadata.at("reason"), "error");
  auto line = logs_->Find("plugin registered but failed to become ready, stopping instance");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].Text("plugin"), "lazy");
  EXPECT_EQ(line[0].Text("instance_id"), stopping->topic.substr(std::string("stopping.").size()));
  ASSERT_TRUE(WaitForOutcomes([](const OnDemandCounts& c) { return c.not_started >= 1; }));
  EXPECT_EQ(logs_->Count("failed to ensure plugin is running"), 1u);
  EXPECT_TRUE(ReadLines(dir + "/requests.jsonl").empty());
  EXPECT_TRUE(h_.runtime().RunningInstances().empty());
}

TEST_F(OnDemandEndToEndTest, ACommandDuringAControlStartOfThePluginStartsNoSecondInstance) {
  h_.Install(PluginPackage("monitoring").WithBehaviour(RecordingPlugin("monitoring")));
  const std::string v2 = h_.Install(PluginPackage("monitoring")
                                        .WithVersion("2.0.0")
                                        .WithBehaviour(RecordingPlugin("monitoring")));
  h_.SetPointer("monitoring", "active.version", "1.0.0");
  // The control start of 2.0.0 stays in the middle of its version
  // resolution (its instance not yet in the table) while the command comes.
  std::future<core::RpcResult> control;  // outlives the hold, which a failure releases
  auto manifest = store_.HoldManifest(v2);
  control = std::async(std::launch::async, [&] {
    return h_.Control("start", "monitoring", {{"version", "2.0.0"}});
  });
  ASSERT_TRUE(manifest.WaitForReader()) << "the control start never read the manifest";
  Command("collect_monitoring", {}, "x");
  // The command's start shares the name's start lock with the held one.
  ASSERT_TRUE(testing::WaitForStarts(h_.runtime(), "monitoring", 2))
      << "the command never came to the start lock";
  manifest.Release();

  auto started = control.get();
  ASSERT_FALSE(started.error) << started.error.Message();
  // The command's outcome: forwarded to that instance, or (it may not
  // serve yet) a failed forward; never a start of its own.
  ASSERT_TRUE(WaitForOutcomes(
      [](const OnDemandCounts& c) { return c.forwarded + c.forward_failed + c.not_started > 0; }));
  EXPECT_EQ(h_.runtime().OnDemandOutcomes().not_started, 0u);
  EXPECT_EQ(logs_->Count("failed to ensure plugin is running"), 0u);
  ASSERT_TRUE(h_.events().WaitForCount("starting.monitoring.", 1));
  EXPECT_EQ(h_.events().WithPrefix("starting.monitoring.").size(), 1u);
  auto running = h_.runtime().RunningInstances();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].version, "2.0.0");
  EXPECT_EQ(running[0].instance_id, started.payload);
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
