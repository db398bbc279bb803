// The health snapshot as the running runtime publishes it on
// "agent-health.v1.event": at its start, after a real plugin's readiness,
// stream changes, drain and stop, and on its 300 s timer, which runs on its
// own fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "buildinfo/platform_key.h"
#include "modules/plugin_runtime/health_snapshot.h"
#include "modules/plugin_runtime/testing/health_clock.h"
#include "modules/plugin_runtime/testing/testing_util.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::Harness;
using testing::PluginPackage;
using Json = nlohmann::ordered_json;

constexpr int64_t kFakeEpoch = 1700000000;  // core::FakeClock's wall time at creation

std::string Manifest(const std::string& name, const std::string& version,
                     const std::string& platform) {
  return "schema_version: 2\nplugin_name: " + name + "\nplugin_version: " + version +
         "\nplatform: " + platform + "\nstart_mode: autostart\nentrypoint: plugin\nprovides: [" +
         name + "-api]\nrequires: []\nfiles:\n  - {name: plugin, role: entrypoint}\n";
}

// The entries of one published snapshot, one compact JSON text each.
std::vector<std::string> Entries(const testing::Event& e) {
  std::vector<std::string> out;
  const Json snapshot = Json::parse(e.payload);
  for (const auto& p : snapshot["plugins"]) out.push_back(p.dump());
  return out;
}

std::string Installed(const std::string& name, const std::string& version) {
  return R"({"name":")" + name + R"(","version":")" + version +
         R"(","state":"installed","rpc_healthy":false,"start_mode":"autostart","provides":[")" +
         name + R"(-api"]})";
}

std::string Running(const std::string& name, const std::string& version) {
  return R"({"name":")" + name + R"(","version":")" + version +
         R"(","state":"running","rpc_healthy":true,"start_mode":"autostart","provides":[")" + name +
         R"(-api"]})";
}

uint64_t Generation(const testing::Event& e) {
  return Json::parse(e.payload)["generation"].get<uint64_t>();
}

class HealthEndToEndTest : public ::testing::Test {
 protected:
  static RuntimeOptions Options() {
    RuntimeOptions o;
    o.plugin_stop_timeout = 5s;
    o.server_stop_grace = 1s;
    return o;
  }

  // Waits for a snapshot published after the `after` first ones whose
  // entries are exactly `entries`.
  std::optional<testing::Event> WaitForEntries(EventRecorder& health, size_t after,
                                               const std::vector<std::string>& entries) {
    return health.WaitForMatch([&](const testing::Event& e) { return Entries(e) == entries; },
                               after);
  }

  core::FakeClock health_clock_;
  testing::ScopedHealthClock health_clock_in_use_{health_clock_};
};

TEST_F(HealthEndToEndTest, EmptyPluginFolderPublishesAnEmptyListAtStart) {
  Harness h(Options());
  EventRecorder health(h.bus(), kHealthExchange, {kHealthTopic});
  ASSERT_FALSE(h.StartRuntime());
  auto first = health.WaitForMatch([](const testing::Event&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->topic, kHealthTopic);
  EXPECT_EQ(first->source, "agent-core:plugin-runtime");
  EXPECT_EQ(first->payload, R"({"generation":1,"observed_at_unix":1700000000,"plugins":[]})");
}

// One plugin through its life, with a newer version installed beside the
// running one and an untrusted manifest that never shows.
TEST_F(HealthEndToEndTest, SnapshotsFollowAPluginThroughItsLife) {
  Harness h(Options());
  const std::string platform(buildinfo::PlatformKey());
  h.Install(PluginPackage("alpha")
                .WithManifest(Manifest("alpha", "1.0.0", platform))
                .WithBehaviour(testing::RegisteringBehaviour("alpha")));
  h.SetPointer("alpha", "active.version", "1.0.0");
  h.Install(PluginPackage("foreign")
                .WithManifest(Manifest("foreign", "1.0.0", "plan9_mips"))
                .WithBehaviour(testing::RegisteringBehaviour("foreign")));
  h.SetPointer("foreign", "active.version", "1.0.0");

  EventRecorder health(h.bus(), kHealthExchange, {kHealthTopic});
  ASSERT_FALSE(h.StartRuntime());
  auto first = health.WaitForMatch([](const testing::Event&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, R"({"generation":1,"observed_at_unix":1700000000,"plugins":[)" +
                                Installed("alpha", "1.0.0") + "]}");

  // Started, ready and its stream admitted: listed once, as its instance.
  size_t before = health.Count();
  auto started = h.Control("start", "alpha");
  ASSERT_FALSE(started.error) << started.error.Message();
  ASSERT_TRUE(h.events().WaitFor("ready." + started.payload));
  ASSERT_TRUE(WaitForEntries(health, before, {Running("alpha", "1.0.0")}))
      << "no snapshot shows alpha running";

  // A newer version becomes active while 1.0.0 runs: both are listed, the
  // running one first. The timer publishes it, on the health clock alone.
  h.Install(PluginPackage("alpha")
                .WithVersion("1.1.0")
                .WithManifest(Manifest("alpha", "1.1.0", platform))
                .WithBehaviour(testing::RegisteringBehaviour("alpha")));
  h.SetPointer("alpha", "active.version", "1.1.0");
  before = health.Count();
  ASSERT_TRUE(health_clock_.WaitForSleepers(1));
  health_clock_.Advance(kHealthInterval);
  auto ticked =
      WaitForEntries(health, before, {Running("alpha", "1.0.0"), Installed("alpha", "1.1.0")});
  ASSERT_TRUE(ticked);
  EXPECT_EQ(Json::parse(ticked->payload)["observed_at_unix"], kFakeEpoch + 300);

  // Stopped: a snapshot follows the stop with no timer tick in between.
  before = health.Count();
  ASSERT_FALSE(h.Control("stop", started.payload).error);
  ASSERT_TRUE(WaitForEntries(health, before, {Installed("alpha", "1.1.0")}))
      << "no snapshot after the stop";

  // One more per publication, in publication order; the untrusted manifest
  // is in none of them.
  auto all = health.All();
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(Generation(all[i]), i + 1);
    EXPECT_EQ(all[i].payload.find("foreign"), std::string::npos) << all[i].payload;
    EXPECT_LE(all[i].payload.size(), kHealthBudgetBytes);
  }
}

// The stream and drain events each publish at once what they changed.
TEST_F(HealthEndToEndTest, StreamAndDrainChangesArePublishedAsTheyHappen) {
  RuntimeOptions o = Options();
  o.stream_recovery_grace = 1h;  // a closed stream stays closed for the test
  Harness h(o);
  const std::string dir = h.Install(
      PluginPackage("beta")
          .WithManifest(Manifest("beta", "1.0.0", std::string(buildinfo::PlatformKey())))
          .WithBehaviour("manifest: {name: beta, version: 1.0.0}\nsteps:\n  - register\n"
                         "  - notify_ready\n"
                         "  - wait_file: {path: close}\n  - close_rpc_stream\n"
                         "  - wait_file: {path: open}\n  - open_rpc_stream\n"
                         "  - wait_file: {path: oversize}\n  - oversized: {via: call}\n"
                         "  - wait_file: {path: drain}\n  - drain: {reason: maintenance}\n"));
  h.SetPointer("beta", "active.version", "1.0.0");
  EventRecorder health(h.bus(), kHealthExchange, {kHealthTopic});
  ASSERT_FALSE(h.StartRuntime());
  auto started = h.Control("start", "beta");
  ASSERT_FALSE(started.error) << started.error.Message();
  ASSERT_TRUE(WaitForEntries(health, 0, {Running("beta", "1.0.0")}));

  auto entry = [](const std::string& state, bool healthy, const std::string& tail) {
    return R"({"name":"beta","version":"1.0.0","state":")" + state + R"(","rpc_healthy":)" +
           (healthy ? "true" : "false") + R"(,"start_mode":"autostart","provides":["beta-api"])" +
           tail + "}";
  };
  const struct {
    const char* flag;
    std::string entry;
  } steps[] = {
      {"close", entry("impaired", false, "")},
      {"open", entry("running", true, "")},
      {"oversize", entry("impaired", false, R"(,"oversized_message":true)")},
      {"drain", entry("draining", false, R"(,"oversized_message":true)")},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.flag);
    const size_t before = health.Count();
    ::kelmoria::config::testing::WriteFile(dir + "/" + step.flag, "");
    EXPECT_TRUE(WaitForEntries(health, before, {step.entry}))
        << "last: " << health.All().back().payload;
  }
}

// A pending upgrade set or cleared on the control exchange is published at
// once, with the timer's clock standing still.
TEST_F(HealthEndToEndTest, PendingUpgradeChangesArePublishedAtOnce) {
  Harness h(Options());
  h.Install(PluginPackage("gamma")
                .WithManifest(Manifest("gamma", "1.0.0", std::string(buildinfo::PlatformKey())))
                .WithBehaviour(testing::RegisteringBehaviour("gamma")));
  h.SetPointer("gamma", "active.version", "1.0.0");
  EventRecorder health(h.bus(), kHealthExchange, {kHealthTopic});
  ASSERT_FALSE(h.StartRuntime());
  auto started = h.Control("start", "gamma");
  ASSERT_FALSE(started.error) << started.error.Message();
  ASSERT_TRUE(WaitForEntries(health, 0, {Running("gamma", "1.0.0")}));

  size_t before = health.Count();
  ASSERT_FALSE(h.Control("set_pending_upgrade",
                         R"({"blocking_plugin":"gamma","class":"job","deadline_unix":0,)"
                         R"("deferral_id":"d-1","detail":"","plugin":"gamma","reason":"upgrade",)"
                         R"("target_version":"2.0.0"})")
                   .error);
  auto pending = health.WaitForMatch(
      [](const testing::Event& e) {
        return e.payload.find(R"("pending_deferred")") != std::string::npos &&
               e.payload.find(R"("d-1")") != std::string::npos;
      },
      before);
  ASSERT_TRUE(pending) << "no snapshot after the record was set";

  before = health.Count();
  ASSERT_FALSE(h.Control("clear_pending_upgrade", "gamma").error);
  EXPECT_TRUE(WaitForEntries(health, before, {Running("gamma", "1.0.0")}))
      << "no snapshot after the record was cleared";
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
