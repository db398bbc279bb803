// The agent-configuration module on a real bus, with the database plugin's
// configuration store served in-process from a file.
#include "modules/agent_config/agent_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bus/saferecv/saferecv.h"
#include "bus/testing/bus_test_support.h"
#include "bus/testing/injecting_bus.h"
#include "bus/v1/bus.h"
#include "bus/v1/envelope.h"
#include "config/store.h"
#include "config/testing/testing_util.h"
#include "proto/config/config_sync.pb.h"
#include "sdk/configstore/config_store.h"
#include "sdk/configsync/hash.h"
#include "testing/configdb/config_db.h"

namespace kelmoria::modules::agent_config {
namespace {

// The agent's configuration even where a file batched before this one
// declared modules::config (the configuration module).
namespace config = ::kelmoria::config;

using namespace std::chrono_literals;
using config::v1::ConfigSyncAck;
using config::v1::ConfigSyncPush;

// A source is the plugin name, a dot and an instance suffix. The part before the dot matches
// kPushSourcePlugin, which is what gets these pushes accepted.
constexpr char kGateway[] = "api-gateway.Ab12cd34";
constexpr char kReadyTopic[] = "ready.database.Db12cd34";

using bus::testing::InjectingBus;

// Runs one module at a time on an InjectingBus wrapped around a real bus. The tests publish, serve
// the store and listen on the real bus directly, and use the wrapper only to hand the module
// frames of their own making.
class AgentConfigModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::testing::WriteFile(root_ / "etc/kelmoria.conf", "");
    ASSERT_FALSE(config::LoadAgent(root_ / "etc/kelmoria.conf"));
    // The settings are shared by the whole process, so values left by an earlier test would
    // otherwise show up in this one.
    for (const char* key : {"agent.plugins", "agent.version", "agent.heartbeat_interval_seconds"}) {
      (void)config::Delete(key);
    }
    bus::testing::StaticConfig settings(10);
    auto made = bus::v1::Bus::NewBus(&settings, {.address_prefix = bus::testing::UniquePrefix()});
    ASSERT_TRUE(made);
    real_bus_ = *made;
    bus_ = std::make_shared<InjectingBus>(real_bus_);
    ServeDb();
    // Both subscriptions exist before any module starts, so no acknowledgement or announcement can
    // be published before the test listens.
    auto acks = real_bus_->Subscribe("config.v1.ack", {""});
    ASSERT_TRUE(acks);
    acks_ = *acks;
    auto changed = real_bus_->Subscribe("plugin.v1.event", {"autostart.changed"});
    ASSERT_TRUE(changed);
    changed_ = *changed;
  }
  // The module is stopped while its bus is still open. `module_` is null if the test ended before
  // StartModule.
  void TearDown() override {
    if (module_) (void)module_->Stop();
    (void)real_bus_->Close();
  }

  // A fresh store object over the same file, as a restarted plugin has.
  void ServeDb() {
    // The handler below holds its own reference, so a later call that replaces `db_` does not
    // destroy a store still being served.
    auto db = std::make_shared<testing::ConfigDb>(root_.path() + "/db.json");
    db_ = db;
    ASSERT_FALSE(real_bus_->Serve(sdk::kConfigStoreExchange, [db](const core::RpcRequest& req) {
      auto reply = db->Handle(req.method, req.source, req.payload);
      return reply ? core::RpcResult::Ok(*reply) : core::RpcResult::Fail(reply.error());
    }));
  }

  void StartModule() {
    // The old module is stopped explicitly because the assignment below constructs the new one
    // before it destroys the old one, and both would be running for a moment.
    if (module_) (void)module_->Stop();
    module_ = std::make_unique<AgentConfigModule>();
    ASSERT_FALSE(module_->Start(core::Context(), module_->Name(), bus_, nullptr, nullptr));
  }
  void PublishReady() {
    ASSERT_FALSE(real_bus_->Publish("plugin.v1.event", kReadyTopic, "database.Db12cd34", {}, ""));
  }
  // Starts the module and waits for its engine to be built.
  void StartSynced() {
    // The module has to be listening before the event goes out; a ready event published earlier
    // would reach nobody.
    StartModule();
    PublishReady();
    ASSERT_TRUE(WaitSynced()) << "the ready event initialized nothing";
  }
  // True once the module's engine is built and every type declared
  // (SyncInitialized), within 20 s.
  bool WaitSynced() const {
    for (auto end = std::chrono::steady_clock::now() + 20s; !module_->SyncInitialized();
         std::this_thread::sleep_for(2ms)) {
      if (std::chrono::steady_clock::now() > end) return false;
    }
    return true;
  }

  // Without `with_hash` the push carries no content hash. With it, the hash is computed from `doc`
  // itself and so always fits the document.
  void Push(const std::string& source, const std::string& type, uint64_t version,
            const std::string& doc, bool with_hash = false) {
    ConfigSyncPush push;
    push.set_config_type(type);
    push.set_version(version);
    push.set_desired_config(doc);
    if (with_hash) push.set_content_hash(configsync::ComputeHash(doc).value());
    ASSERT_FALSE(real_bus_->Publish("config.v1.sync", type, source, {}, push.SerializeAsString()));
  }

  // Waits up to 10 s for the next acknowledgement and checks that the module is its source. On a
  // timeout it records a failure and returns an empty message, so the caller's comparisons fail
  // too instead of the test hanging.
  ConfigSyncAck NextAck() {
    ConfigSyncAck ack;
    EXPECT_FALSE(acks_->SetRecvDeadline(10s));
    auto frame = saferecv::Recv(*acks_);
    EXPECT_TRUE(frame) << frame.error().Message();
    if (!frame) return ack;
    auto published = bus::v1::ParseFrame(*frame);
    EXPECT_TRUE(published);
    EXPECT_EQ(published->envelope.source, kModuleName);
    EXPECT_TRUE(ack.ParseFromString(published->envelope.payload));
    return ack;
  }

  std::vector<std::string> StoredRoster() {
    std::vector<std::string> out;
    auto v = config::Get("agent.plugins");
    if (!v || !v->IfList()) return {"<none>"};
    for (const auto& item : *v->IfList())
      out.push_back(item.IfString() ? *item.IfString() : "<other>");
    return out;
  }

  // Members are destroyed in reverse order, so `module_`, declared last, goes before the sockets,
  // the buses, the folder and this log capture.
  bus::testing::ScopedLogCapture logs_;
  config::testing::TempRoot root_;
  std::shared_ptr<core::MessageBus> real_bus_;
  std::shared_ptr<InjectingBus> bus_;
  std::shared_ptr<testing::ConfigDb> db_;
  core::BusSocketPtr acks_;
  core::BusSocketPtr changed_;
  std::unique_ptr<AgentConfigModule> module_;
};

TEST_F(AgentConfigModuleTest, BadReadyFrameIsRejectedAndTheNextGoodOneInitializes) {
  StartModule();
  bus_->Inject("ready.database-without-separator");
  ASSERT_TRUE(logs_->WaitFor("database ready event rejected"));
  auto line = logs_->Find("database ready event rejected")[0];
  EXPECT_EQ(line.Text("reason"), "ready event did not match the configuration bridge envelope");
  EXPECT_EQ(line.Text("action"),
            "event was discarded; database readiness will be retried on the next event");
  EXPECT_FALSE(module_->SyncInitialized());
  // No declaration reached the store, so the bad frame was dropped before any engine was built.
  EXPECT_EQ(db_->Requests("declare_config"), 0u);

  PublishReady();
  ASSERT_TRUE(WaitSynced()) << "the good ready event initialized nothing";
  // Every type is declared, in registration order.
  auto decls = configbridge::NewDBStore(*real_bus_, "test")->ListDeclarations();
  ASSERT_TRUE(decls);
  std::vector<std::string> declared;
  for (const auto& d : *decls) declared.push_back(d.ConfigType);
  // Both lists are sorted, so the comparison covers which types were declared and not their order.
  std::sort(declared.begin(), declared.end());
  auto types = ConfigTypes();
  std::sort(types.begin(), types.end());
  EXPECT_EQ(declared, types);

  // A restarted database plugin changes nothing.
  const size_t declares = db_->Requests("declare_config");
  // This event is well formed, so it gets past decoding and is stopped by the SyncInitialized
  // check; the request count must therefore stay as it was.
  PublishReady();
  ASSERT_TRUE(logs_->WaitFor("config sync already initialized, skipping on database restart"));
  EXPECT_EQ(db_->Requests("declare_config"), declares);
}

TEST_F(AgentConfigModuleTest, DeclaredVersionComesFromTheStoreWhenItIsText) {
  // The empty string and the integer 5 must fall back just as the missing key does; only non-empty
  // text is taken over.
  const std::pair<std::optional<config::Value>, std::string> cases[] = {
      {std::nullopt, "0.0.0"},
      {config::Value(""), "0.0.0"},
      {config::Value(int64_t{5}), "0.0.0"},
      {config::Value("2.1.0"), "2.1.0"},
  };
  size_t round = 0;
  for (const auto& [value, want] : cases) {
    (void)config::Delete("agent.version");
    if (value) {
      ASSERT_FALSE(config::Set("agent.version", *value));
    }
    // Stops the module of the previous round, so each round builds a new engine and reads the
    // version again.
    StartSynced();
    // The engine counts as built just before the module reports it.
    ASSERT_TRUE(logs_->WaitFor("agent config sync initialized", ++round));
    auto lines = logs_->Find("agent config sync initialized");
    // The capture still holds the lines of earlier rounds, three of them in round three, so only
    // the last one belongs to this case.
    EXPECT_EQ(lines.back().Text("declared_version"), want);
  }
}

TEST_F(AgentConfigModuleTest, RosterPushIsAppliedStoredAcknowledgedAndAnnounced) {
  StartSynced();
  const std::string doc = R"({"autostart":["database","api-gateway","scheduler-x"]})";
  Push(kGateway, "agent.plugins", 3, doc);
  ConfigSyncAck ack = NextAck();
  EXPECT_EQ(ack.result(), config::v1::SYNC_RESULT_APPLIED) << ack.error_message();
  EXPECT_EQ(ack.actual_config(), doc);
  EXPECT_EQ(ack.actual_hash(), configsync::ComputeHash(doc).value());
  EXPECT_EQ(StoredRoster(), (std::vector<std::string>{"database", "api-gateway", "scheduler-x"}));
  EXPECT_EQ(db_->EntryOf("agent.plugins")->AppliedVersion, 3u);

  // The announcement comes from the handler's OnApplied callback, and its payload is the
  // configuration type, not the new roster.
  ASSERT_FALSE(changed_->SetRecvDeadline(10s));
  auto frame = saferecv::Recv(*changed_);
  ASSERT_TRUE(frame);
  auto published = bus::v1::ParseFrame(*frame);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->topic, "autostart.changed");
  EXPECT_EQ(published->envelope.source, kModuleName);
  EXPECT_TRUE(published->envelope.metadata.empty());
  EXPECT_EQ(published->envelope.payload, "agent.plugins");

  // Refused: nothing applied, the roster stays.
  Push(kGateway, "agent.plugins", 4, R"({"autostart":["database","database"]})");
  // The version is newer and the JSON is valid; the repeated name alone causes the refusal.
  ack = NextAck();
  EXPECT_EQ(ack.result(), config::v1::SYNC_RESULT_REJECTED);
  EXPECT_EQ(ack.error_message(), R"(validation failed: duplicate autostart entry "database")");
  EXPECT_EQ(StoredRoster(), (std::vector<std::string>{"database", "api-gateway", "scheduler-x"}));

  // Version 5 is new but the document equals the one applied as version 3, so the answer is
  // NO_CHANGE. The refused version 4 has not disturbed that comparison.
  Push(kGateway, "agent.plugins", 5, doc, true);
  EXPECT_EQ(NextAck().result(), config::v1::SYNC_RESULT_NO_CHANGE);

  // Only the gateway plugin's pushes count. The frames are handled in
  // order, so the next push's acknowledgement comes after the refusal.
  Push("auditor.Zz12cd34", "agent.plugins", 6, R"({"autostart":[]})");
  Push(
      kGateway, "agent.runtime", 7,
      R"({"heartbeat_interval_seconds":45,"plugin_start_timeout_seconds":60,"rpc_default_timeout_seconds":10,)"
      R"("manifest_interval_seconds":330,"manifest_connect_jitter_seconds":0})");
  ack = NextAck();
  EXPECT_EQ(logs_->Count("configuration bus message rejected"), 1u);
  EXPECT_EQ(ack.config_type(), "agent.runtime");
  EXPECT_EQ(ack.result(), config::v1::SYNC_RESULT_APPLIED) << ack.error_message();
  EXPECT_EQ(StoredRoster(), (std::vector<std::string>{"database", "api-gateway", "scheduler-x"}));
  // The field of the pushed document ends up as an integer under its own "agent." key.
  auto heartbeat = config::Get("agent.heartbeat_interval_seconds");
  ASSERT_TRUE(heartbeat && heartbeat->IfInt());
  EXPECT_EQ(*heartbeat->IfInt(), 45);
}

TEST_F(AgentConfigModuleTest, RestartedAgentComesBackWithTheAppliedRoster) {
  StartSynced();
  const std::string doc = R"({"autostart":["database","monitoring"]})";
  Push(kGateway, "agent.plugins", 9, doc);
  ASSERT_EQ(NextAck().result(), config::v1::SYNC_RESULT_APPLIED);
  (void)module_->Stop();

  // The settings live in memory only; a new process starts without them.
  (void)config::Delete("agent.plugins");
  // The new store object reads the same file, so the roster can only come back from what the first
  // run saved there.
  ServeDb();
  StartSynced();
  // No push was sent since the restart. The check needs no further wait, because SyncInitialized
  // turns true only after Initialize has returned.
  EXPECT_EQ(StoredRoster(), (std::vector<std::string>{"database", "monitoring"}));
  // NO_CHANGE shows that the engine also knows the restored document as its applied state, not
  // just the setting.
  Push(kGateway, "agent.plugins", 10, doc, true);
  EXPECT_EQ(NextAck().result(), config::v1::SYNC_RESULT_NO_CHANGE);
}

TEST_F(AgentConfigModuleTest, StopActsOnce) {
  StartSynced();
  ASSERT_FALSE(module_->Stop());
  // The second call returns success as well but skips the body, so each log line below appears
  // once.
  ASSERT_FALSE(module_->Stop());
  EXPECT_EQ(logs_->Count("stopping agent-config module"), 1u);
  EXPECT_EQ(logs_->Count("agent-config module stopped"), 1u);
  // The engine's subscriptions ended with the bridge: pushes go unanswered.
  Push(kGateway, "agent.plugins", 11, R"({"autostart":[]})");
  // A short deadline, because the passing case waits it out in full.
  ASSERT_FALSE(acks_->SetRecvDeadline(300ms));
  EXPECT_FALSE(saferecv::Recv(*acks_));
}

}  // namespace
}  // namespace kelmoria::modules::agent_config
