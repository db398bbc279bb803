// Power transitions against the real plugin runtime and plugin manager,
// with real test plugins: a "database" that keeps running, a "demo", and an
// "api-gateway" that serves the backend notification and answers it with
// errors twice before it goes through. The controller runs on a fake clock;
// the plugins on the real one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modules/plugin_manager/plugin_manager.h"
#include "modules/plugin_runtime/testing/testing_util.h"
#include "modules/power_events/controller.h"
#include "modules/power_events/testing_clock.h"
#include "testsupport/log_capture.h"

namespace kelmoria::modules::power_events {
namespace {

using namespace std::chrono_literals;
using ::kelmoria::config::Value;
using plugin_runtime::testing::Harness;
using plugin_runtime::testing::PluginPackage;
using plugin_runtime::testing::RegisteringBehaviour;

constexpr char kGatewayBehaviour[] =
    "manifest: {name: api-gateway, version: 1.0.0}\n"
    "steps:\n"
    "  - register\n"
    "  - serve: {exchange: api.v1.rpc, method: /kelmoria.v1.AgentService/NotifyPowerEvent, reply: "
    "fixed,\n"
    "            errors_first: 2, error: backend unavailable, record: notify.jsonl}\n"
    "  - serve: {exchange: api.v1.rpc, method: ping, reply: echo}\n"
    "  - notify_ready\n";

class PowerRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_runtime::RuntimeOptions opts;
    opts.plugin_stop_timeout = 5s;
    opts.server_stop_grace = 1s;
    // No repository here: the plugin manager's checks are switched off.
    h_ = std::make_unique<Harness>(opts,
                                   "agent.plugin_upgrade_before_start = skip\n"
                                   "agent.plugin_check_interval = skip\n"
                                   "agent.plugin_upgrade_after_start = skip\n");
    ASSERT_FALSE(h_->StartRuntime());
    h_->Install(PluginPackage("database").WithBehaviour(RegisteringBehaviour("database")));
    h_->Install(PluginPackage("demo").WithBehaviour(RegisteringBehaviour("demo")));
    gateway_dir_ = h_->Install(PluginPackage("api-gateway").WithBehaviour(kGatewayBehaviour));

    auto settings = std::make_shared<::kelmoria::config::AgentConfig>(*h_->settings());
    settings->plugins = {"database", "api-gateway", "demo"};
    ASSERT_FALSE(
        manager_.Start(core::Context(), manager_.Name(), h_->shared_bus(), settings, nullptr));
    ASSERT_FALSE(
        h_->bus().Publish("plugin.v1.event", "autostart.begin", "core", {}, "all_modules_ready"));
    ASSERT_TRUE(AllReady(1));
    // A stop of "every plugin" means every plugin of the start order, which a
    // plugin joins only when its start returns, a moment after its "ready".
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (h_->runtime().StartOrder().size() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(h_->runtime().StartOrder().size(), 3u);
  }
  void TearDown() override {
    controller_.reset();
    (void)manager_.Stop();
    h_.reset();
  }

  PowerEventsController& Controller(bool with_detector) {
    ControllerOptions opts;
    opts.trace = platform::NewMemoryPowerTrace();
    opts.clock = &clock_;
    opts.logger = logging::Logger(log_);
    opts.config = [this](std::string_view key) -> std::optional<Value> {
      auto it = store_.find(std::string(key));
      if (it == store_.end()) return std::nullopt;
      return it->second;
    };
    opts.shutdown_log_forwarding = [] {};
    opts.resume_log_forwarding = [] {};
    opts.resume_detector = with_detector;
    controller_ = std::make_unique<PowerEventsController>(opts);
    EXPECT_FALSE(controller_->Start(core::Context::Background(), kModuleName, h_->shared_bus(),
                                    nullptr, nullptr));
    return *controller_;
  }

  // Whether every plugin has said "ready" `n` times.
  bool AllReady(size_t n) {
    for (const char* name : {"database", "api-gateway", "demo"}) {
      if (!h_->events().WaitForCount(std::string("ready.") + name + ".", n, 30s)) return false;
    }
    return true;
  }

  std::map<std::string, std::string> Running() {
    std::map<std::string, std::string> out;
    for (const auto& inst : h_->runtime().RunningInstances())
      out[inst.plugin_name] = inst.instance_id;
    return out;
  }

  // The reasons the runtime gave when it stopped each instance.
  std::map<std::string, std::string> StopReasons() {
    std::map<std::string, std::string> out;
    for (const auto& e : h_->events().WithPrefix("stopped.")) {
      auto reason = e.metadata.find("reason");
      out[e.topic.substr(8)] = reason == e.metadata.end() ? "" : reason->second;
    }
    return out;
  }

  // The gateway's RPC stream may open after it said ready: a request it
  // answers shows that notifications can reach it.
  bool GatewayAnswers() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!h_->bus().Request("api.v1.rpc", "ping", "test", {}, "x", 5s).error) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  size_t NotificationLines() {
    std::ifstream in(gateway_dir_ + "/notify.jsonl");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty();
    return n;
  }

  std::unique_ptr<Harness> h_;
  plugin_manager::PluginManagerModule manager_;
  std::string gateway_dir_;
  testing::SteppingClock clock_;
  std::shared_ptr<testsupport::LogRecorder<>> log_ = std::make_shared<testsupport::LogRecorder<>>();
  std::map<std::string, Value> store_;
  std::unique_ptr<PowerEventsController> controller_;
};

// Suspend, hibernate and modern standby each stop the plugins with reason
// "suspend", except the one their policy keeps running; the resume brings
// them back through the plugin manager and tells the backend through the
// gateway plugin, which fails twice before the third attempt goes through.
TEST_F(PowerRuntimeTest, SleepKindsStopPluginsAndTheResumeRestartsThemAndNotifies) {
  for (const char* event : {"suspend", "hibernate", "sleep"}) {
    store_[std::string("power_events.") + event + ".keep_running_plugins"] =
        Value(Value::List{Value("database")});
    store_[std::string("power_events.") + event + ".notify_backend"] = Value(false);
  }
  store_["power_events.resume.notify_backend"] = Value(true);
  PowerEventsController& pe = Controller(/*with_detector=*/false);

  struct Case {
    const char* name;
    core::Error (PowerEventsController::*enter)();
  };
  const std::vector<Case> cases = {
      {"suspend", &PowerEventsController::HandleSuspend},
      {"hibernate", &PowerEventsController::HandleHibernate},
      {"modern standby", &PowerEventsController::HandleModernStandbyEntry},
  };
  size_t round = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, std::string> before = Running();
    ASSERT_EQ(before.size(), 3u);
    ASSERT_FALSE((pe.*c.enter)());
    for (const char* name : {"demo", "api-gateway"}) {
      ASSERT_TRUE(h_->events().WaitFor("stopped." + before.at(name), 30s)) << name;
      EXPECT_EQ(StopReasons()[before.at(name)], "suspend") << name;
    }
    EXPECT_EQ(Running(), (std::map<std::string, std::string>{{"database", before.at("database")}}));

    // The resume runs on a task of its own; the fake clock moves only once
    // the gateway plugin is back and answering, as a host would wait.
    const size_t lines_before = NotificationLines();
    core::Error err;
    std::atomic<bool> done{false};
    std::thread resume([&] {
      err = pe.HandleResume();
      done = true;
    });
    ++round;
    const bool back = h_->events().WaitForCount("ready.api-gateway.", round, 30s) &&
                      h_->events().WaitForCount("ready.demo.", round, 30s) && GatewayAnswers();
    while (!done) clock_.Step(20ms);
    resume.join();
    ASSERT_TRUE(back);
    ASSERT_FALSE(err);
    EXPECT_EQ(Running().size(), 3u);
    EXPECT_EQ(Running().at("database"), before.at("database"))
        << "the kept plugin was never restarted";
    EXPECT_EQ(NotificationLines() - lines_before, 3u) << "two errors, then delivered";
    EXPECT_EQ(log_->Count("backend notification sent"), round - 1);
  }
}

// A resume the intake never saw: once the wall clock has jumped, the
// detector finds every plugin stopped and runs the resume path, and the
// plugin manager starts them all again.
TEST_F(PowerRuntimeTest, TheDetectorRestoresPluginsAfterAMissedResume) {
  store_["power_events.suspend.notify_backend"] = Value(false);
  PowerEventsController& pe = Controller(/*with_detector=*/true);
  const std::map<std::string, std::string> before = Running();
  ASSERT_FALSE(pe.HandleSuspend());
  for (const auto& [name, id] : before) {
    ASSERT_TRUE(h_->events().WaitFor("stopped." + id, 30s)) << name;
    EXPECT_EQ(StopReasons()[id], "suspend") << name;
  }
  // The runtime empties its table before it signals the stops.
  ASSERT_TRUE(Running().empty());

  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.SetWall(clock_.Now() + 6min);
  clock_.Step(10s);
  ASSERT_TRUE(AllReady(2));
  ASSERT_TRUE(log_->WaitFor("autostart event published for resume"));
  EXPECT_EQ(log_->Count("recovering plugins after missed resume event"), 1u);
  EXPECT_EQ(Running().size(), 3u);
}

}  // namespace
}  // namespace kelmoria::modules::power_events
