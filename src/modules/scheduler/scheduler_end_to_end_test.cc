// The scheduler with the whole plugin runtime and real plugin processes:
// the "database" test plugin serves the configuration and key-value
// stores, a schedule pushed through configuration sync fires its command on
// "api.v1.ondemand", and the runtime's on-demand dispatch starts the target
// plugin and delivers the command to it. The scheduler's time is the
// injected clock.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bus/saferecv/saferecv.h"
#include "bus/testing/bus_test_support.h"
#include "modules/plugin_runtime/testing/testing_util.h"
#include "modules/scheduler/scheduler.h"
#include "proto/config/config_sync.pb.h"
#include "testsupport/json_lines.h"

namespace kelmoria::modules::scheduler {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using plugin_runtime::testing::Harness;
using plugin_runtime::testing::PluginPackage;

using testsupport::ReadLines;
using testsupport::WaitForLines;

// Says ready only after its RPC stream carried a call, so that requests
// routed to it after "ready" find the stream admitted.
std::string Behaviour(const std::string& name, const std::string& serve) {
  return "manifest: {name: " + name + ", version: 1.0.0}\nsteps:\n  - register\n  - " + serve +
         "\n" + "  - call: {exchange: " + name + ".v1.probe, method: ping, timeout_ms: 10000}\n" +
         "  - notify_ready\n";
}

class SchedulerEndToEndTest : public ::testing::Test {
 protected:
  SchedulerEndToEndTest() : h_(Options()) {}
  static plugin_runtime::RuntimeOptions Options() {
    plugin_runtime::RuntimeOptions o;
    o.plugin_stop_timeout = 2s;
    o.server_stop_grace = 1s;
    return o;
  }
  void SetUp() override {
    ASSERT_FALSE(h_.StartRuntime());
    const std::string db_dir =
        h_.Install(PluginPackage("database")
                       .WithBehaviour(Behaviour("database", "serve_database: {dir: store}")));
    h_.SetPointer("database", "active.version", "1.0.0");
    target_dir_ =
        h_.Install(PluginPackage("monitoring")
                       .WithBehaviour(Behaviour(
                           "monitoring",
                           "serve: {exchange: monitoring.v1.control, wildcard: true, reply: echo, "
                           "record: requests.jsonl}")));
    h_.SetPointer("monitoring", "active.version", "1.0.0");
    auto acks = h_.bus().Subscribe("config.v1.ack", {""});
    ASSERT_TRUE(acks);
    acks_ = *acks;
    ASSERT_FALSE(acks_->SetRecvDeadline(20s));
    auto commands = h_.bus().Subscribe(kOnDemandExchange, {""});
    ASSERT_TRUE(commands);
    commands_ = *commands;
    ASSERT_FALSE(commands_->SetRecvDeadline(20s));
  }
  void TearDown() override {
    if (module_) (void)module_->Stop();
  }

  void StartScheduler() {
    if (module_) (void)module_->Stop();
    module_ = std::make_unique<SchedulerModule>(SchedulerOptions{.clock = &clock_});
    ASSERT_FALSE(
        module_->Start(core::Context(), module_->Name(), h_.shared_bus(), h_.settings(), nullptr));
  }
  // The database plugin's readiness builds the scheduler's engine.
  void StartDatabase() {
    auto instance = h_.runtime().StartPlugin("database");
    ASSERT_TRUE(instance) << instance.error().Message();
    database_ = *instance;
    bool built = module_->SyncInitialized();
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         !built && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      built = module_->SyncInitialized();
    }
    ASSERT_TRUE(built) << "the scheduler's engine was never built";
  }
  // The agent going down and coming back at `wall`: the scheduler and the
  // database plugin start anew, the plugin with the files it wrote.
  void Restart(const std::string& wall) {
    (void)module_->Stop();
    ASSERT_FALSE(h_.runtime().StopPlugin(database_));
    clock_.SetWall(ParseRfc3339(wall).value());
    StartScheduler();
    StartDatabase();
  }
  void Push(uint64_t version, const std::string& doc) {
    ::kelmoria::config::v1::ConfigSyncPush push;
    push.set_config_type(kScheduleConfigType);
    push.set_version(version);
    push.set_desired_config(doc);
    ASSERT_FALSE(h_.bus().Publish("config.v1.sync", kScheduleConfigType, "api-gateway.Ab12cd34", {},
                                  push.SerializeAsString()));
    auto frame = saferecv::Recv(*acks_);
    ASSERT_TRUE(frame) << frame.error().Message();
    auto parsed = bus::v1::ParseFrame(*frame);
    ASSERT_TRUE(parsed);
    ::kelmoria::config::v1::ConfigSyncAck ack;
    ASSERT_TRUE(ack.ParseFromString(parsed->envelope.payload));
    ASSERT_EQ(ack.result(), ::kelmoria::config::v1::SYNC_RESULT_APPLIED) << ack.error_message();
  }

  std::optional<bus::v1::Published> NextCommand() {
    auto frame = saferecv::Recv(*commands_);
    if (!frame) return std::nullopt;
    auto parsed = bus::v1::ParseFrame(*frame);
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  bus::testing::ScopedLogCapture logs_;
  Harness h_;
  core::FakeClock clock_{ParseRfc3339("2026-12-16T10:00:30Z").value()};
  std::string target_dir_;
  std::string database_;  // the database plugin's instance
  core::BusSocketPtr acks_;
  core::BusSocketPtr commands_;  // what the scheduler publishes on "api.v1.ondemand"
  std::unique_ptr<SchedulerModule> module_;
};

TEST_F(SchedulerEndToEndTest,
       APushedScheduleReachesItsPluginAndItsFireIsStoredInTheDatabasePlugin) {
  StartScheduler();
  StartDatabase();
  Push(
      1,
      R"({"schedules":[{"schedule_id":"inventory-now","plugin_name":"monitoring","action":"collect",
      "run_at":"2026-12-16T10:01:00Z","enabled":true,"payload":"eyJmdWxsIjp0cnVlfQ=="}]})");
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(30s);

  auto command = NextCommand();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->topic, "collect_monitoring");
  EXPECT_EQ(command->envelope.source, "scheduler");
  EXPECT_EQ(command->envelope.payload, R"({"full":true})");
  EXPECT_EQ(command->envelope.metadata.at("schedule_id"), "inventory-now");

  // The runtime's on-demand dispatch started the plugin and handed the
  // command over.
  ASSERT_TRUE(WaitForLines(target_dir_ + "/requests.jsonl", 1));
  const Json request = ReadLines(target_dir_ + "/requests.jsonl")[0];
  EXPECT_EQ(request["exchange"], "monitoring.v1.control");
  EXPECT_EQ(request["method"], "collect");
  EXPECT_EQ(request["payload"], R"({"full":true})");
  EXPECT_EQ(request["metadata"]["schedule_id"], "inventory-now");
  EXPECT_EQ(request["metadata"]["bus_source"], "scheduler");
  EXPECT_EQ(request["metadata"]["bus_timestamp"], "2026-12-16T10:01:00Z");

  // The fire is in the runtime state the database plugin keeps.
  Json stored;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    core::RpcResult r = h_.bus().Request(
        kKvExchange, "get", "test", {{"namespace", kStateNamespace}, {"key", kStateKey}}, "", 5s);
    if (r.error || r.payload.empty()) continue;
    stored = Json::parse(r.payload);
    if (stored["schedules"][0].contains("last_fired_at")) break;
  }
  ASSERT_EQ(stored["schedules"].size(), 1u);
  EXPECT_EQ(stored["schedules"][0]["status"], "fired");
  EXPECT_EQ(stored["schedules"][0]["last_fired_at"], "2026-12-16T10:01:00Z");
}

TEST_F(SchedulerEndToEndTest, CatchUpAfterARestartDeliversOneCommandPerMissedScheduleAndNoMore) {
  StartScheduler();
  StartDatabase();
  Push(1, R"({"schedules":[{"schedule_id":"hourly","plugin_name":"monitoring","action":"collect",
      "cron":"0 * * * *","enabled":true,"catch_up":true}]})");
  // Never fired: the first apply catches up once.
  ASSERT_TRUE(NextCommand());

  // Down from 10:00:30 to 12:10: the 11:00 and 12:00 runs were missed.
  Restart("2026-12-16T12:10:00Z");
  auto caught = NextCommand();
  ASSERT_TRUE(caught);
  EXPECT_EQ(caught->envelope.metadata.at("bus_timestamp"), "2026-12-16T12:10:00Z");

  // Back at 12:20, before the next run: nothing is caught up.
  Restart("2026-12-16T12:20:00Z");
  (void)module_->Stop();  // waits for every fire it started
  EXPECT_EQ(logs_->Count("schedule fired"), 2u);
  EXPECT_EQ(logs_->Count("catch-up firing schedule"), 1u);
  EXPECT_EQ(logs_->Count("catch-up firing schedule (never fired)"), 1u);
}

}  // namespace
}  // namespace kelmoria::modules::scheduler
