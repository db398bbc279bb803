/*
 * Runs the sync engine on a real bus through the bridge, with a file-backed test store served on
 * the same bus. A test publishes pushes under a source of its choice; the engine's receive task
 * validates and applies them through the handler, and the acknowledgements come back on a socket
 * the fixture opened before the engine started. StartEngine can be called again to imitate a
 * restart, since the fixture keeps the bus and the store's file. The last test needs no engine and
 * checks frame decoding alone.
 */
#include "configbridge/core_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus/testing/bus_test_support.h"
#include "bus/v1/bus.h"
#include "bus/v1/envelope.h"
#include "proto/config/config_sync.pb.h"
#include "sdk/configsync/hash.h"
#include "sdk/configsync/manager.h"
#include "testing/configdb/config_db.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::configbridge {
namespace {

using namespace std::chrono_literals;
using config::v1::ConfigSyncAck;
using config::v1::ConfigSyncPush;

constexpr char kModule[] = "agent-core:agent-config";
constexpr char kType[] = "agent.plugins";
// Has the "<name>.<id>" form that the source filter accepts for the plugin name "api-gateway".
constexpr char kGateway[] = "api-gateway.Ab12cd34";

// Keeps the applied document as its actual state.
class RosterHandler : public configsync::Handler {
 public:
  std::string Type() const override { return kType; }
  std::string Schema() const override { return R"({"type":"object","required":["autostart"]})"; }
  core::Error Validate(std::string_view doc) override {
    // A plain text search for the quoted key is enough here: {"other":1} fails, and a document
    // naming "autostart" passes whatever its value.
    if (doc.find("\"autostart\"") == std::string_view::npos)
      return core::Error("autostart is required");
    return {};
  }
  core::Error Apply(std::string_view doc) override {
    std::lock_guard lock(mu_);
    applied_.emplace_back(doc);
    return {};
  }
  core::Result<std::optional<std::string>> GetActual() override {
    std::lock_guard lock(mu_);
    // Until something is applied the actual state is an empty roster, not a missing one.
    if (applied_.empty()) return std::optional<std::string>(R"({"autostart":[]})");
    return std::optional<std::string>(applied_.back());
  }
  std::vector<std::string> Applied() {
    std::lock_guard lock(mu_);
    return applied_;
  }

 private:
  // Apply runs on the engine's receive task while the test body reads Applied, so both take this
  // lock.
  std::mutex mu_;
  std::vector<std::string> applied_;
};

// Polls every 2 ms and gives up after 10 s. The condition is tested first, so one that already
// holds returns without sleeping.
bool WaitUntil(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// With with_hash the push also carries the hash of its own document; the tests use that form when
// they push an already applied document again.
std::string Push(uint64_t version, const std::string& doc, bool with_hash = false) {
  ConfigSyncPush push;
  push.set_config_type(kType);
  push.set_version(version);
  push.set_desired_config(doc);
  if (with_hash) push.set_content_hash(configsync::ComputeHash(doc).value());
  return push.SerializeAsString();
}

class CoreBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus::testing::StaticConfig config(10);
    auto made = bus::v1::Bus::NewBus(&config, {.address_prefix = bus::testing::UniquePrefix()});
    ASSERT_TRUE(made);
    bus_ = *made;
    ServeDb(std::make_shared<testing::ConfigDb>(dir_.path() / "db.json"));
    // Subscriptions match by byte prefix, so the empty topic takes every acknowledgement.
    // Subscribing before any engine exists means none can be missed.
    auto acks = bus_->Subscribe(configsync::kAckExchange, {""});
    ASSERT_TRUE(acks);
    acks_ = *acks;
  }
  void TearDown() override {
    // The bridge goes first because its receive tasks use sockets of the bus closed next.
    if (engine_bus_) engine_bus_->Close();
    (void)bus_->Close();
  }

  void ServeDb(std::shared_ptr<testing::ConfigDb> db) {
    db_ = db;
    // The lambda holds its own reference to the store, so it stays alive as long as the served
    // function does. ASSERT_FALSE on a core::Error checks for success.
    ASSERT_FALSE(bus_->Serve(sdk::kConfigStoreExchange, [db](const core::RpcRequest& req) {
      auto reply = db->Handle(req.method, req.source, req.payload);
      return reply ? core::RpcResult::Ok(*reply) : core::RpcResult::Fail(reply.error());
    }));
  }

  // The agent side: an engine on a bridge that takes pushes from gateway
  // instances only, with its store on the bus.
  void StartEngine() {
    // On a restart this ends the old receive tasks, so no callback of the previous engine is
    // running when its parts are replaced.
    if (engine_bus_) engine_bus_->Close();
    handler_ = std::make_shared<RosterHandler>();
    engine_bus_ = NewCoreBus(*bus_, kModule, logging::DefaultLogger(),
                             {.accept_source = FromPluginInstances("api-gateway")});
    auto store = NewDBStore(*bus_, kModule);
    // The deleter does nothing because engine_bus_ keeps ownership; the fixture needs the CoreBus
    // itself to call Close. engine_ is declared after engine_bus_, so it is destroyed first.
    engine_ = std::make_unique<configsync::Manager>(
        std::shared_ptr<configsync::Bus>(engine_bus_.get(), [](configsync::Bus*) {}), store, store,
        std::nullopt, "1.4.0");
    // The handler is registered before Initialize, so the engine knows the type when it starts up.
    ASSERT_FALSE(engine_->Register(handler_));
    ASSERT_FALSE(engine_->Initialize());
  }

  void PushFrom(const std::string& source, const std::string& payload) {
    // Goes straight to the bus, not through a bridge, which would stamp its own fixed source on
    // the message.
    ASSERT_FALSE(bus_->Publish(configsync::kSyncExchange, kType, source, {}, payload));
  }

  struct Ack {
    std::string topic;
    std::string source;
    core::Metadata metadata;
    ConfigSyncAck ack;
  };
  Ack NextAck() {
    Ack out;
    // A missing acknowledgement fails the test after 10 s instead of hanging it.
    EXPECT_FALSE(acks_->SetRecvDeadline(10s));
    auto frame = acks_->Recv();
    EXPECT_TRUE(frame) << frame.error().Message();
    // EXPECT_TRUE does not stop the function, so this return keeps the failed result from being
    // dereferenced below.
    if (!frame) return out;
    auto published = bus::v1::ParseFrame(*frame);
    EXPECT_TRUE(published);
    out.topic = published->topic;
    out.source = published->envelope.source;
    out.metadata = published->envelope.metadata;
    EXPECT_TRUE(out.ack.ParseFromString(published->envelope.payload));
    return out;
  }

  bus::testing::ScopedLogCapture logs_;
  testsupport::TempDir dir_{"configbridge"};
  std::shared_ptr<bus::v1::Bus> bus_;
  std::shared_ptr<testing::ConfigDb> db_;
  core::BusSocketPtr acks_;
  std::unique_ptr<CoreBus> engine_bus_;
  std::shared_ptr<RosterHandler> handler_;
  std::unique_ptr<configsync::Manager> engine_;
};

// Three pushes cover three outcomes: version 2 is applied, version 3 is rejected by validation,
// and version 4 repeats the applied document and changes nothing.
TEST_F(CoreBusTest, PushFromTheGatewayIsAppliedStoredAndAcknowledged) {
  StartEngine();
  const std::string doc = R"({"autostart":["database","api-gateway"]})";
  PushFrom(kGateway, Push(2, doc));
  Ack a = NextAck();
  EXPECT_EQ(a.topic, kType);
  EXPECT_EQ(a.source, kModule);
  EXPECT_EQ(a.metadata,
            (core::Metadata{
                {"config_type", kType}, {"version", "2"}, {"result", "SYNC_RESULT_APPLIED"}}));
  EXPECT_EQ(a.ack.actual_config(), doc);
  EXPECT_EQ(a.ack.actual_hash(), configsync::ComputeHash(doc).value());
  EXPECT_EQ(a.ack.declaration_version(), "1.4.0");
  auto entry = db_->EntryOf(kType);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->AppliedConfig, doc);
  EXPECT_EQ(entry->AppliedVersion, 2u);

  PushFrom(kGateway, Push(3, R"({"other":1})"));
  a = NextAck();
  EXPECT_EQ(a.ack.result(), config::v1::SYNC_RESULT_REJECTED);
  EXPECT_EQ(a.ack.error_message(), "validation failed: autostart is required");
  // The rejection is recorded after the acknowledgement.
  EXPECT_TRUE(WaitUntil([&] { return db_->EntryOf(kType)->RejectedVersion == 3; }));
  // The rejected document never reached Apply, so the list still holds just the one from version
  // 2.
  EXPECT_EQ(handler_->Applied(), std::vector<std::string>{doc});

  PushFrom(kGateway, Push(4, doc, true));
  EXPECT_EQ(NextAck().ack.result(), config::v1::SYNC_RESULT_NO_CHANGE);
}

// Covers two kinds of refused source: an instance of another plugin, and the bare name
// "api-gateway" with no instance id.
TEST_F(CoreBusTest, PushFromAnyOtherSourceIsDroppedWithTheDegradationLine) {
  StartEngine();
  PushFrom("auditor.Ab12cd34", Push(5, R"({"autostart":["auditor"]})"));
  PushFrom("api-gateway", Push(6, R"({"autostart":["auditor"]})"));
  // Waiting for both lines proves both frames were handled; without it the empty Applied check
  // could pass simply because nothing had arrived yet.
  ASSERT_TRUE(logs_->WaitFor("configuration bus message rejected", 2));
  auto lines = logs_->Find("configuration bus message rejected");
  EXPECT_EQ(lines[0].Text("exchange"), "config.v1.sync");
  EXPECT_TRUE(handler_->Applied().empty());
  // The next push that counts is the first acknowledged.
  PushFrom(kGateway, Push(7, R"({"autostart":[]})"));
  // Had version 5 or 6 been acknowledged, that acknowledgement would be read here in place of 7.
  EXPECT_EQ(NextAck().ack.version(), 7u);
}

TEST_F(CoreBusTest, RestartedEngineComesBackWithTheAppliedDocumentFromTheFile) {
  StartEngine();
  const std::string doc = R"({"autostart":["database"]})";
  PushFrom(kGateway, Push(8, doc));
  ASSERT_EQ(NextAck().ack.result(), config::v1::SYNC_RESULT_APPLIED);
  engine_bus_->Close();

  // A new store object reads the same file, as a restarted plugin would.
  ServeDb(std::make_shared<testing::ConfigDb>(dir_.path() / "db.json"));
  StartEngine();
  // The handler is new and no push has been sent since the restart, so this document can only come
  // from the store. It is checked without waiting, so it has to be applied before StartEngine
  // returns.
  EXPECT_EQ(handler_->Applied(), std::vector<std::string>{doc});
  // The log capture spans both starts; the first found nothing stored, so the line appears once.
  EXPECT_EQ(logs_->Count("loading persisted config"), 1u);
  PushFrom(kGateway, Push(9, doc, true));
  EXPECT_EQ(NextAck().ack.result(), config::v1::SYNC_RESULT_NO_CHANGE);
}

TEST_F(CoreBusTest, DeclarationReachesTheStoreWithTheModuleAsOwner) {
  StartEngine();
  // Reads under a different caller name, so the owner checked below cannot be the reader's.
  auto store = NewDBStore(*bus_, "agent-core:plugin-manager");
  auto decls = store->ListDeclarations();
  ASSERT_TRUE(decls) << decls.error().Message();
  ASSERT_EQ(decls->size(), 1u);
  EXPECT_EQ((*decls)[0].ConfigType, kType);
  EXPECT_EQ((*decls)[0].Schema, R"({"type":"object","required":["autostart"]})");
  EXPECT_EQ((*decls)[0].Version, "1.4.0");
  EXPECT_EQ((*decls)[0].OwnerPlugin, kModule);
}

TEST_F(CoreBusTest, CloseEndsSubscriptionsOnceAndLeavesPublishWorking) {
  auto bridge = NewCoreBus(*bus_, kModule, logging::DefaultLogger());
  ASSERT_FALSE(bridge->Subscribe(configsync::kSyncExchange, kType,
                                 [](std::string_view, std::string_view) {}));
  bridge->Close();
  // The second call must return quietly, as the destructor will make a third.
  bridge->Close();
  EXPECT_EQ(
      bridge->Subscribe(configsync::kSyncExchange, kType, [](std::string_view, std::string_view) {})
          .Message(),
      "configbridge bus is closed");
  ConfigSyncAck ack;
  ack.set_version(1);
  ASSERT_FALSE(
      bridge->Publish(configsync::kAckExchange, kType, ack.SerializeAsString(), {{"k", "v"}}));
  EXPECT_EQ(NextAck().metadata, (core::Metadata{{"k", "v"}}));
}

TEST(DecodeBusMessageTest, SplitsAtTheFirstNewlineAndDecodesTheEnvelope) {
  // The topic itself contains a newline, so the split gives topic "a" and leaves "b", a newline
  // and the real envelope to be decoded, which fails.
  auto framed = bus::v1::FormatPublishMessage("a\nb", "src", {}, "payload");
  ASSERT_TRUE(framed);
  // The first newline ends the topic, so the rest is not an envelope.
  EXPECT_EQ(DecodeBusMessage(*framed).error().Message().rfind("decode bus envelope: ", 0), 0u);

  auto envelope = bus::v1::MarshalEnvelope({"src", 1, {}, "payload"});
  ASSERT_TRUE(envelope);
  // A leading newline is a valid frame with an empty topic, unlike a frame with no newline.
  auto msg = DecodeBusMessage("\n" + *envelope);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->topic, "");
  EXPECT_EQ(msg->payload, "payload");
  EXPECT_EQ(msg->source, "src");

  EXPECT_EQ(DecodeBusMessage("abcde").error().Message(),
            "malformed bus frame (len=5, no topic separator)");
  EXPECT_EQ(DecodeBusMessage("").error().Message(),
            "malformed bus frame (len=0, no topic separator)");
}

}  // namespace
}  // namespace kelmoria::configbridge
