// The scheduler module on a real bus, with the database plugin's
// configuration store and key-value store served in-process from files (so
// that a restarted module finds what was written), and time on the injected
// clock.
#include "modules/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus/saferecv/saferecv.h"
#include "bus/testing/bus_test_support.h"
#include "bus/v1/bus.h"
#include "bus/v1/envelope.h"
#include "core/duration.h"
#include "proto/config/config_sync.pb.h"
#include "sdk/configstore/config_store.h"
#include "testing/configdb/config_db.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::modules::scheduler {
namespace {

// The agent's configuration even where a file batched before this one
// declared modules::config (the configuration module).
namespace config = ::kelmoria::config;

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Pushes are published under this source because the engine accepts the configuration only from
// the plugin "api-gateway"; the part after the dot stands for one instance of it.
constexpr char kGateway[] = "api-gateway.Ab12cd34";
constexpr char kReadyTopic[] = "ready.database.Db12cd34";

WallTime ParsedTime(const std::string& text) { return ParseRfc3339(text).value(); }

// The key-value store, whose reads can be made to fail.
class KvServer {
 public:
  explicit KvServer(const std::string& file) : db_(file) {}
  // Answers the module's key-value requests. While fail_gets_ is above zero a read uses up one
  // failure and returns an error without touching the store, so a value of 1 breaks just the next
  // read and 1000 outlasts any test here. Writes are not affected.
  core::RpcResult Handle(const core::RpcRequest& req) {
    if (req.method == "get") {
      // Counted before the failure is decided, so gets_ includes failed reads and a test can tell
      // how often the module tried.
      ++gets_;
      if (fail_gets_ > 0) {
        --fail_gets_;
        return core::RpcResult::Fail(core::Error("database is locked"));
      }
    }
    auto reply = db_.Handle(req.method, req.metadata);
    // Counted once stored, so that a test that saw the count reads the write.
    if (req.method == "set") ++sets_;
    return reply ? core::RpcResult::Ok(*reply) : core::RpcResult::Fail(reply.error());
  }
  // Reads the store directly, past Handle, so it neither counts as a read nor uses up an injected
  // failure; an error comes back as an empty string.
  std::string Stored() {
    return db_.Handle("get", {{"namespace", "scheduler"}, {"key", "runtime-state"}}).value_or("");
  }
  // Seeds the state an earlier run would have left. It bypasses sets_, so the write counts that
  // tests wait for hold the module's own writes alone.
  void Store(const std::string& state) {
    ASSERT_TRUE(db_.Handle(
        "set", {{"namespace", "scheduler"}, {"key", "runtime-state"}, {"value", state}}));
  }

  // Atomic because the bus handler changes these counters while the test thread sets or polls
  // them.
  std::atomic<int> fail_gets_ = 0;
  std::atomic<int> gets_ = 0;
  std::atomic<int> sets_ = 0;

 private:
  testing::KvDb db_;
};

struct Published {
  std::string topic;
  bus::v1::Envelope envelope;
};

// Runs one module at a time against a bus and two file-backed stores that outlive it. Starting a
// second module within a test is therefore an agent restart: the new one begins with an empty
// registry and finds the document and the runtime state the old one stored. Tests either go
// through the engine (StartSynced, then Push) or call Apply directly after StartModule, in which
// case no database has reported ready.
class SchedulerModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus::testing::StaticConfig settings(10);
    auto made = bus::v1::Bus::NewBus(&settings, {.address_prefix = bus::testing::UniquePrefix()});
    ASSERT_TRUE(made);
    bus_ = *made;
    config_db_ = std::make_shared<testing::ConfigDb>(dir_.path() / "config.json");
    // The handler holds its own shared pointer to the store, so the store lives as long as the bus
    // may call it.
    ASSERT_FALSE(
        bus_->Serve(sdk::kConfigStoreExchange, [db = config_db_](const core::RpcRequest& req) {
          auto reply = db->Handle(req.method, req.source, req.payload);
          return reply ? core::RpcResult::Ok(*reply) : core::RpcResult::Fail(reply.error());
        }));
    kv_ = std::make_shared<KvServer>((dir_.path() / "kv.json").string());
    ASSERT_FALSE(bus_->Serve(kKvExchange,
                             [kv = kv_](const core::RpcRequest& req) { return kv->Handle(req); }));
    // Subscribed before any module exists, because a message published without a subscriber would
    // be lost and the test would wait in vain. The empty topic matches every topic.
    commands_ = Sub(kOnDemandExchange);
    events_ = Sub(kEventExchange);
    acks_ = Sub("config.v1.ack");
  }
  void TearDown() override {
    // The module is stopped while the bus is still open, since Stop writes the runtime state
    // through it.
    if (module_) (void)module_->Stop();
    (void)bus_->Close();
  }

  core::BusSocketPtr Sub(const std::string& exchange) {
    auto sub = bus_->Subscribe(exchange, {""});
    EXPECT_TRUE(sub);
    // Bounds each receive in real time, so that a message that never comes fails the test and does
    // not hang it.
    EXPECT_FALSE((*sub)->SetRecvDeadline(10s));
    return *sub;
  }
  // Gives the next message of the subscription in arrival order, or nothing when the deadline
  // passes or the frame does not parse; callers check before using it.
  static std::optional<Published> Next(core::BusSocket& socket) {
    auto frame = saferecv::Recv(socket);
    if (!frame) return std::nullopt;
    auto parsed = bus::v1::ParseFrame(*frame);
    if (!parsed) return std::nullopt;
    return Published{parsed->topic, parsed->envelope};
  }

  // Replaces a running module by a fresh one. The old module is stopped first, so its fires have
  // ended and its last state is written before the new one starts. Clock and random source are
  // overwritten whatever the caller passes; only the other options take effect.
  void StartModule(SchedulerOptions options = {}) {
    if (module_) (void)module_->Stop();
    options.clock = &clock_;
    options.random = &random_;
    module_ = std::make_unique<SchedulerModule>(options);
    ASSERT_FALSE(module_->Start(core::Context(), module_->Name(), bus_, nullptr, nullptr));
  }
  // Starts the module and waits until its engine applied what was stored.
  void StartSynced(SchedulerOptions options = {}) {
    StartModule(options);
    // Plays the database plugin's readiness, which makes the module read its stored state and then
    // build the engine. Both happen on the module's side after this call returns, hence the wait
    // that follows.
    ASSERT_FALSE(bus_->Publish("plugin.v1.event", kReadyTopic, "database.Db12cd34", {}, ""));
    ASSERT_TRUE(WaitSynced()) << "the ready event built no engine";
  }
  // True once the module's engine is built (SyncInitialized), within 20 s.
  bool WaitSynced() const {
    // The limit runs on the steady clock because the injected clock stands still unless a test
    // moves it.
    for (auto end = std::chrono::steady_clock::now() + 20s; !module_->SyncInitialized();
         std::this_thread::sleep_for(2ms)) {
      if (std::chrono::steady_clock::now() > end) return false;
    }
    return true;
  }
  // Sends a document the way the backend does and returns once the engine has acknowledged it as
  // applied, so the caller may check the results at once. It needs a built engine: after a bare
  // StartModule no acknowledgement would arrive.
  void Push(uint64_t version, const std::string& doc) {
    config::v1::ConfigSyncPush push;
    push.set_config_type(kScheduleConfigType);
    push.set_version(version);
    push.set_desired_config(doc);
    ASSERT_FALSE(bus_->Publish("config.v1.sync", kScheduleConfigType, kGateway, {},
                               push.SerializeAsString()));
    auto ack = Next(*acks_);
    ASSERT_TRUE(ack);
    config::v1::ConfigSyncAck parsed;
    ASSERT_TRUE(parsed.ParseFromString(ack->envelope.payload));
    ASSERT_EQ(parsed.result(), config::v1::SYNC_RESULT_APPLIED) << parsed.error_message();
  }
  // Moves the fake time once the job dispatcher sleeps.
  void Advance(std::chrono::nanoseconds d) {
    // Without this wait the clock could jump while the dispatcher is still working out how long to
    // sleep, and the outcome would depend on thread timing.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(d);
  }
  // The stored runtime state by schedule id, once `sets` writes were made.
  std::map<std::string, Json> StoredState(int sets) {
    // Waits up to 10 s (1000 times 10 ms). sets_ runs on over the whole test, module restarts
    // included, so `sets` is a total and not the number of writes since the last call.
    for (int i = 0; i < 1000 && kv_->sets_ < sets; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(kv_->sets_, sets);
    std::map<std::string, Json> out;
    const std::string text = kv_->Stored();
    // An empty string is not valid JSON and would make the parser throw.
    if (text.empty()) return out;
    const Json doc = Json::parse(text);
    for (const Json& e : doc["schedules"]) out[e["schedule_id"].get<std::string>()] = e;
    return out;
  }
  // Gives the state in memory, which needs no database, keyed by schedule id. Indexing an id that
  // is missing yields a null value that equals no expected text, so polling loops can treat it as
  // "not there yet".
  std::map<std::string, Json> RuntimeState() {
    std::map<std::string, Json> out;
    const Json doc = Json::parse(module_->RuntimeState());
    for (const Json& e : doc["schedules"]) out[e["schedule_id"].get<std::string>()] = e;
    return out;
  }

  testsupport::ScopedLogCapture<> logs_;
  testsupport::TempDir dir_;
  // Half a minute before a full minute: moving the clock by 30 s lands exactly on 10:01:00, the
  // next run of a "* * * * *" schedule.
  core::FakeClock clock_{ParsedTime("2026-12-16T10:00:30Z")};
  // A fixed seed, so the sequence of drawn jitter values is the same in every run.
  core::SeededRandom random_{7};
  std::shared_ptr<core::MessageBus> bus_;
  std::shared_ptr<testing::ConfigDb> config_db_;
  std::shared_ptr<KvServer> kv_;
  core::BusSocketPtr commands_, events_, acks_;
  // Declared last and so destroyed first: the module holds plain pointers to clock_ and random_,
  // which must outlive it.
  std::unique_ptr<SchedulerModule> module_;
};

// Follows two schedules from the push to the stored state: the one-time run comes due first, at
// 10:02, then the cron run at 10:05.
TEST_F(SchedulerModuleTest, APushedScheduleFiresItsCommandAndRecordsTheFire) {
  StartSynced();
  Push(1, R"({"schedules":[
      {"schedule_id":"nightly","plugin_name":"inventory","action":"collect","cron":"*/5 * * * *",
       "enabled":true,"payload":"eyJmdWxsIjp0cnVlfQ=="},
      {"schedule_id":"once","plugin_name":"updater","action":"check","run_at":"2026-12-16T10:02:00Z",
       "timezone":"Europe/Berlin","enabled":true}]})");
  // The applied definitions, sorted, with the zone defaulted.
  Json actual = Json::parse(module_->GetActual());
  ASSERT_EQ(actual["schedules"].size(), 2u);
  EXPECT_EQ(actual["schedules"][0]["schedule_id"], "nightly");
  EXPECT_EQ(actual["schedules"][0]["timezone"], "UTC");
  EXPECT_EQ(actual["schedules"][1]["schedule_id"], "once");
  // The first multiple of five minutes after 10:00:30.
  EXPECT_EQ(RuntimeState()["nightly"]["next_fire_at"], "2026-12-16T10:05:00Z");
  // The "Z" in run_at already fixes the instant, so the Berlin zone does not shift it.
  EXPECT_EQ(RuntimeState()["once"]["next_fire_at"], "2026-12-16T10:02:00Z");

  Advance(90s);  // 10:02:00
  auto command = Next(*commands_);
  ASSERT_TRUE(command);
  // The command's topic is the action and the plugin name joined by an underscore.
  EXPECT_EQ(command->topic, "check_updater");
  EXPECT_EQ(command->envelope.source, "scheduler");
  // Compares the whole map, so an extra metadata key would fail as well. The timestamp is the
  // injected clock's time at the fire.
  EXPECT_EQ(command->envelope.metadata, (core::Metadata{{"bus_source", "agent-core:scheduler"},
                                                        {"bus_timestamp", "2026-12-16T10:02:00Z"},
                                                        {"schedule_id", "once"}}));
  auto event = Next(*events_);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->topic, "schedule.fired");
  EXPECT_EQ(event->envelope.source, "agent-core:scheduler");
  // Compared as text, which also fixes the order of the keys and shows that "jitter_applied" is
  // left out when there was no delay.
  EXPECT_EQ(
      event->envelope.payload,
      R"({"schedule_id":"once","plugin_name":"updater","action":"check","fired_at":"2026-12-16T10:02:00Z",)"
      R"("source":"one_time"})");
  // One write precedes this fire and one belongs to it. The wait ends as soon as the count is
  // reached, so a smaller number could return the state from before the fire.
  auto stored = StoredState(2);
  EXPECT_EQ(stored["once"]["status"], "fired");
  EXPECT_EQ(stored["once"]["last_fired_at"], "2026-12-16T10:02:00Z");
  // A one-time schedule that has fired has no further run to announce.
  EXPECT_FALSE(stored["once"].contains("next_fire_at"));

  Advance(3min);  // 10:05:00
  command = Next(*commands_);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->topic, "collect_inventory");
  // The payload is base64 in the document and goes out decoded.
  EXPECT_EQ(command->envelope.payload, R"({"full":true})");
  event = Next(*events_);
  ASSERT_TRUE(event);
  EXPECT_EQ(Json::parse(event->envelope.payload)["source"], "cron");
  stored = StoredState(3);
  EXPECT_EQ(stored["nightly"]["last_fired_at"], "2026-12-16T10:05:00Z");
  EXPECT_EQ(stored["nightly"]["next_fire_at"], "2026-12-16T10:10:00Z");
}

// Applies one document after another to a module with no database and checks what each does to the
// registry: an unchanged definition is left alone, a changed one is updated with its last-fired
// time kept, and a faulty one gets a failure status without failing the whole document.
TEST_F(SchedulerModuleTest, ApplyReconcilesByDefinitionAndKeepsLastFiredTimes) {
  StartModule();
  // Left without its closing brace, so that the later document can append a field to the same
  // definition.
  const std::string base =
      R"({"schedule_id":"keep","plugin_name":"p","action":"a","cron":"* * * * *","enabled":true)";
  ASSERT_FALSE(module_->Apply(R"({"schedules":[)" + base + "}]}"));
  Advance(30s);
  ASSERT_TRUE(Next(*commands_));
  // The command can arrive before the fire is recorded, so the registry is polled for the time.
  for (int i = 0; i < 1000 && !RuntimeState()["keep"].contains("last_fired_at"); ++i)
    std::this_thread::sleep_for(10ms);
  const Json fired = RuntimeState()["keep"]["last_fired_at"];
  ASSERT_EQ(fired, "2026-12-16T10:01:00Z");

  // The same document again: nothing is removed or created.
  const size_t adds = logs_->Count("adding schedule");
  ASSERT_FALSE(module_->Apply(R"({"schedules":[)" + base + "}]}"));
  // The counts are unchanged because an equal definition keeps its job and its entry.
  EXPECT_EQ(logs_->Count("adding schedule"), adds);
  EXPECT_EQ(logs_->Count("updating schedule"), 0u);

  // "keep" differs only by its payload and must count as an update. The other entries each lead to
  // another status: "off" lacks "enabled" and so is disabled, while "past" and "late" share a run
  // time an hour back and differ only in catch_up, which decides between expired and fired.
  ASSERT_FALSE(module_->Apply(R"({"schedules":[)" + base + R"(,"payload":"eA=="},
      {"schedule_id":"dup","plugin_name":"p","action":"a","cron":"* * * * *","enabled":true},
      {"schedule_id":"dup","plugin_name":"p","action":"b","cron":"* * * * *","enabled":true},
      {"schedule_id":"zone","plugin_name":"p","action":"a","cron":"* * * * *","timezone":"Mars/Base","enabled":true},
      {"schedule_id":"parse","plugin_name":"p","action":"a","cron":"61 * * * *","enabled":true},
      {"schedule_id":"off","plugin_name":"p","action":"a","cron":"* * * * *"},
      {"schedule_id":"past","plugin_name":"p","action":"a","run_at":"2026-12-16T09:00:00Z","enabled":true},
      {"schedule_id":"late","plugin_name":"p","action":"a","run_at":"2026-12-16T09:00:00Z","enabled":true,
       "catch_up":true}]})"));
  EXPECT_EQ(logs_->Count("updating schedule"), 1u);
  auto state = RuntimeState();
  EXPECT_EQ(state["keep"]["last_fired_at"], fired);  // a changed payload keeps the time
  EXPECT_EQ(state["keep"]["status"], "active");
  // A repeated id has no status of its own: it is reported as a cron failure, although the
  // expressions are valid, and only the error text tells the two cases apart.
  EXPECT_EQ(state["dup"]["status"], "failed_cron_parse");
  EXPECT_EQ(state["dup"]["error"], "duplicate schedule_id");
  EXPECT_FALSE(state["dup"].contains("next_fire_at"));
  EXPECT_EQ(state["zone"]["status"], "failed_timezone");
  EXPECT_EQ(state["zone"]["error"], "invalid timezone \"Mars/Base\": unknown time zone Mars/Base");
  EXPECT_EQ(state["parse"]["status"], "failed_cron_parse");
  EXPECT_EQ(state["parse"]["error"],
            "failed to create scheduler job: minute value 61 out of range 0-59");
  EXPECT_EQ(state["off"]["status"], "disabled");
  EXPECT_EQ(state["past"]["status"], "expired");
  // Not the first apply: a past-due one-time schedule with catch-up fires.
  auto late = Next(*events_);
  ASSERT_TRUE(late);
  // The event of the 10:01 fire of "keep" is still queued, because only its command was read
  // above; events of other schedules are skipped here.
  while (late && Json::parse(late->envelope.payload)["schedule_id"] != "late")
    late = Next(*events_);
  ASSERT_TRUE(late);
  EXPECT_EQ(Json::parse(late->envelope.payload)["source"], "catch_up");
  for (int i = 0; i < 1000 && RuntimeState()["late"]["status"] != "fired"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(RuntimeState()["late"]["status"], "fired");

  // A null list removes every schedule.
  ASSERT_FALSE(module_->Apply(R"({"schedules":null})"));
  // The list is reported as empty, not as null.
  EXPECT_EQ(module_->GetActual(), R"({"schedules":[]})");
  // A document of the wrong shape makes Apply itself fail, unlike a faulty schedule inside a
  // well-formed one.
  EXPECT_EQ(module_->Apply("[1]").Message(),
            "apply schedule config: invalid schedule config JSON: expected an object, got array");
}

TEST_F(SchedulerModuleTest, CatchUpAfterARestartFiresOncePerMissedScheduleAndNotAgain) {
  StartSynced();
  Push(1, R"({"schedules":[
      {"schedule_id":"missed","plugin_name":"p","action":"a","cron":"0 * * * *","enabled":true,"catch_up":true},
      {"schedule_id":"ahead","plugin_name":"p","action":"a","cron":"0 0 * * *","enabled":true,"catch_up":true},
      {"schedule_id":"no-catch-up","plugin_name":"p","action":"a","cron":"0 * * * *","enabled":true},
      {"schedule_id":"once","plugin_name":"p","action":"a","run_at":"2026-12-16T11:30:00Z","enabled":true,
       "catch_up":true}]})");
  // "missed" and "ahead" had never fired: the first apply fires them.
  std::set<std::string> first;
  // Catch-up fires run on tasks of their own, so their order is open and the ids are collected in
  // a set.
  for (int i = 0; i < 2; ++i) {
    auto e = Next(*events_);
    ASSERT_TRUE(e);
    first.insert(Json::parse(e->envelope.payload)["schedule_id"]);
  }
  EXPECT_EQ(first, (std::set<std::string>{"missed", "ahead"}));
  (void)module_->Stop();  // waits for every fire
  // With all fires finished, a total of two shows that "no-catch-up" stayed quiet and that "once",
  // due at 11:30, was not fired early.
  EXPECT_EQ(logs_->Count("schedule fired"), 2u);

  // The agent is down from 10:00:30 to 12:10:00: "missed" missed 11:00 and
  // 12:00, "once" its 11:30; "ahead" is not due before midnight.
  clock_.SetWall(ParsedTime("2026-12-16T12:10:00Z"));
  // No push is needed: the new module's engine applies the document kept in the configuration
  // store, and this counts as its first apply.
  StartSynced();
  std::set<std::string> caught;
  for (int i = 0; i < 2; ++i) {
    auto e = Next(*events_);
    ASSERT_TRUE(e);
    Json event = Json::parse(e->envelope.payload);
    EXPECT_EQ(event["source"], "catch_up");
    caught.insert(event["schedule_id"]);
  }
  // "missed" appears once for its two missed runs; the total of four below rules out a second
  // fire.
  EXPECT_EQ(caught, (std::set<std::string>{"missed", "once"}));
  (void)module_->Stop();
  EXPECT_EQ(logs_->Count("schedule fired"), 4u);

  // "missed" last fired at 12:10, so its next run is 13:00 and nothing is overdue at 12:20.
  clock_.SetWall(ParsedTime("2026-12-16T12:20:00Z"));
  StartSynced();
  auto state = RuntimeState();
  EXPECT_EQ(state["missed"]["last_fired_at"], "2026-12-16T12:10:00Z");
  // Only the times are read back: the fired one-time schedule keeps its
  // time and is not fired again.
  EXPECT_EQ(state["once"]["last_fired_at"], "2026-12-16T12:10:00Z");
  (void)module_->Stop();
  EXPECT_EQ(logs_->Count("schedule fired"), 4u);
}

// "@hourly" is accepted when the job is made but not by the catch-up calculation. The stored time
// of 08:00 means that runs were missed, yet catch-up skips the schedule with a reason, and the job
// still fires at the next full hour.
TEST_F(SchedulerModuleTest, ADescriptorRunsOnItsJobThoughCatchUpCannotReadIt) {
  kv_->Store(R"({"schedules":[{"schedule_id":"hourly","last_fired_at":"2026-12-16T08:00:00Z"}]})");
  StartSynced();
  Push(1, R"({"schedules":[{"schedule_id":"hourly","plugin_name":"p","action":"a","cron":"@hourly",
      "enabled":true,"catch_up":true}]})");
  auto skipped = logs_->Find("schedule catch-up skipped");
  ASSERT_EQ(skipped.size(), 1u);
  bool reason = false;
  for (const auto& attr : skipped[0].attrs) {
    reason |=
        attr.key == "reason" && testsupport::ScalarText(attr.value) == "cron expression is invalid";
  }
  EXPECT_TRUE(reason);
  EXPECT_EQ(RuntimeState()["hourly"]["status"], "active");
  // 10:00:30 plus 59 min 30 s is 11:00:00.
  Advance(59min + 30s);  // 11:00
  auto event = Next(*events_);
  ASSERT_TRUE(event);
  EXPECT_EQ(Json::parse(event->envelope.payload)["source"], "cron");
  EXPECT_EQ(Json::parse(event->envelope.payload)["fired_at"], "2026-12-16T11:00:00Z");
  (void)module_->Stop();
  // Just the cron run: a catch-up fire at the apply would have made it two.
  EXPECT_EQ(logs_->Count("schedule fired"), 1u);
}

// Checks that an unreadable state is neither taken for "never fired", which would fire both
// catch-up schedules at once, nor overwritten by what is in memory.
TEST_F(SchedulerModuleTest, AFailingStateReadAtStartFiresNothingAndKeepsTheStoredState) {
  const std::string stored =
      R"({"schedules":[{"schedule_id":"hourly","plugin_name":"p","action":"a","cron":"0 * * * *","timezone":"UTC",)"
      R"("enabled":true,"catch_up":true,"status":"active","last_fired_at":"2026-12-16T10:00:00Z"},)"
      R"({"schedule_id":"other","plugin_name":"p","action":"a","timezone":"","enabled":false,"catch_up":false,)"
      R"("status":"active","last_fired_at":"2026-12-15T08:00:00Z"}]})";
  kv_->Store(stored);
  kv_->fail_gets_ = 1000;
  // With no pause the retries do not sleep on the injected clock, which nobody moves during the
  // start.
  StartSynced({.state_read_pause = 0s});
  // The default number of read attempts, all of them failed.
  EXPECT_EQ(kv_->gets_, 3);
  Push(1, R"({"schedules":[
      {"schedule_id":"hourly","plugin_name":"p","action":"a","cron":"0 * * * *","enabled":true,"catch_up":true},
      {"schedule_id":"fresh","plugin_name":"p","action":"a","cron":"30 * * * *","enabled":true,"catch_up":true}]})");
  // The catch-up decisions are made before the push is acknowledged.
  EXPECT_EQ(logs_->Count("schedule catch-up skipped"), 1u);
  EXPECT_EQ(logs_->Count("catch-up firing schedule"), 0u);
  EXPECT_EQ(logs_->Count("catch-up firing schedule (never fired)"), 0u);
  EXPECT_EQ(kv_->Stored(), stored);
  EXPECT_EQ(kv_->sets_, 0);

  // While the state stays unreadable, fires are not written over it ...
  Advance(29min + 30s);  // 10:30: "fresh" fires
  ASSERT_TRUE(Next(*events_));
  // Three reads at start, one when the apply wants to save and one when the fire does. Each save
  // first tries to read the stored state and gives up when that fails.
  for (int i = 0; i < 1000 && kv_->gets_ < 5; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(kv_->gets_, 5);
  EXPECT_EQ(kv_->Stored(), stored);

  // ... and once a read succeeds, the stored times are merged (the later
  // one wins) and written.
  kv_->fail_gets_ = 0;
  // From 10:30 to 11:00; "fresh" is not due again before 11:30.
  Advance(30min);  // 11:00: "hourly" fires
  ASSERT_TRUE(Next(*events_));
  // This is the first write the module makes in the whole test.
  auto state = StoredState(1);
  // The stored time was 10:00 and the one in memory is 11:00, so the later one is kept.
  EXPECT_EQ(state["hourly"]["last_fired_at"], "2026-12-16T11:00:00Z");
  // This fire could not be saved when it happened, but its time stayed in memory and goes out with
  // the first successful write.
  EXPECT_EQ(state["fresh"]["last_fired_at"], "2026-12-16T10:30:00Z");
  // "other" is in the stored state but not in the applied document, so the merge does not bring it
  // back.
  EXPECT_FALSE(state.contains("other"));
  EXPECT_EQ(logs_->Count("schedule fired"), 2u);
}

TEST_F(SchedulerModuleTest, AStateReadThatFailsOnceIsRetriedAndCatchUpRuns) {
  kv_->Store(R"({"schedules":[{"schedule_id":"hourly","last_fired_at":"2026-12-16T08:00:00Z"}]})");
  kv_->fail_gets_ = 1;
  // StartSynced would not do here: it waits for the engine, while the retry pause of 1 s ends only
  // when the test moves the clock.
  StartModule();
  ASSERT_FALSE(bus_->Publish("plugin.v1.event", kReadyTopic, "database.Db12cd34", {}, ""));
  ASSERT_TRUE(logs_->WaitFor("failed to load runtime state from KV store"));
  ASSERT_TRUE(clock_.WaitForSleepers(2));  // the dispatcher and the retry pause
  clock_.Advance(1s);
  ASSERT_TRUE(WaitSynced());
  ASSERT_FALSE(module_->Apply(
      R"({"schedules":[{"schedule_id":"hourly","plugin_name":"p","action":"a","cron":"0 * * * *","enabled":true,
          "catch_up":true}]})"));
  auto e = Next(*events_);
  ASSERT_TRUE(e);
  EXPECT_EQ(Json::parse(e->envelope.payload)["source"], "catch_up");
  // This is the message for a schedule with a known last fire, which shows that the second read
  // delivered the stored 08:00.
  EXPECT_EQ(logs_->Count("catch-up firing schedule"), 1u);
}

TEST_F(SchedulerModuleTest, AStateWrittenBeforeAnyApplyKeepsTheRestoredTimesUnderTheirIds) {
  kv_->Store(R"({"schedules":[{"schedule_id":"hourly","last_fired_at":"2026-12-16T08:00:00Z"}]})");
  StartSynced();  // no schedules document stored yet: nothing is applied
  (void)module_->Stop();
  auto state = StoredState(1);
  // The restored time is held under its id even without a definition, so the write at stop does
  // not erase it before a document arrives.
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state["hourly"]["last_fired_at"], "2026-12-16T08:00:00Z");
}

// Five schedules due at the same instant each draw their own delay below ten minutes, and a sixth
// has a negative jitter, which acts as none. The test reads the drawn delays from the log and
// moves the clock to each, so every fire is checked against its own delay.
TEST_F(SchedulerModuleTest, JitterDelaysEachFireWithinItsBound) {
  StartModule();
  std::string doc = R"({"schedules":[)";
  for (int i = 0; i < 5; ++i) {
    doc += fmt::format(
        R"({}{{"schedule_id":"s{}","plugin_name":"p","action":"a","run_at":"2026-12-16T10:01:00Z",)"
        R"("enabled":true,"jitter":"10m"}})",
        i ? "," : "", i);
  }
  doc +=
      R"(,{"schedule_id":"none","plugin_name":"p","action":"a","run_at":"2026-12-16T10:01:00Z","enabled":true,
      "jitter":"-5s"}]})";
  ASSERT_FALSE(module_->Apply(doc));
  Advance(30s);  // due
  // The clock has stopped at the due time, so only the schedule without a delay can have fired.
  auto none = Next(*events_);
  ASSERT_TRUE(none);
  EXPECT_EQ(
      none->envelope.payload,
      R"({"schedule_id":"none","plugin_name":"p","action":"a","fired_at":"2026-12-16T10:01:00Z",)"
      R"("source":"one_time"})");
  ASSERT_TRUE(logs_->WaitFor("applying jitter before fire", 5));
  // The drawn delays, as logged; the clock is moved to each in turn.
  std::vector<core::Duration> delays;
  for (const auto& entry : logs_->Find("applying jitter before fire")) {
    for (const auto& attr : entry.attrs) {
      if (attr.key == "jitter")
        delays.push_back(core::ParseDuration(*testsupport::ScalarText(attr.value)).value());
    }
  }
  ASSERT_EQ(delays.size(), 5u);
  // The shortest delay has to come first, since the clock moves only forward.
  std::sort(delays.begin(), delays.end());
  // All delays start at 10:01:00, so each step advances by the difference to the one before:
  // delays of 1 and 3 minutes would mean steps of 1 and 2 minutes.
  core::Duration moved{0};
  std::set<std::string> fired;
  for (size_t i = 0; i < delays.size(); ++i) {
    EXPECT_GE(delays[i], 0s);
    EXPECT_LT(delays[i], 10min);
    // The dispatcher plus the fires still waiting: six sleepers in the first round, two in the
    // last.
    ASSERT_TRUE(clock_.WaitForSleepers(static_cast<int>(1 + delays.size() - i)));
    clock_.Advance(delays[i] - moved);
    moved = delays[i];
    auto e = Next(*events_);
    ASSERT_TRUE(e);
    Json event = Json::parse(e->envelope.payload);
    fired.insert(event["schedule_id"]);
    EXPECT_EQ(event["jitter_applied"], core::FormatDuration(delays[i]));
    // The reported time is the one after the delay, not the time the schedule was due.
    EXPECT_EQ(event["fired_at"], FormatRfc3339(ParsedTime("2026-12-16T10:01:00Z") + delays[i]));
  }
  EXPECT_EQ(fired.size(), 5u);
}

// While a one-time fire waits out its jitter, its run time has passed but no fire is recorded yet,
// so a later apply could take it for missed. The test applies both the same and a changed
// definition in that window and expects a single fire.
TEST_F(SchedulerModuleTest, AOneTimeFireInItsJitterIsNotFiredAgainByALaterApply) {
  // The later apply comes at the fire's due time (a changed definition
  // would get a new job) and just after it (it would be caught up).
  for (auto late : {0s, 1s}) {
    SCOPED_TRACE(late.count());
    StartModule();
    // Computed from the current fake time because the second round starts more than an hour after
    // the first.
    const std::string once = R"({"schedule_id":"once","plugin_name":"p","action":"a","run_at":")" +
                             FormatRfc3339(clock_.Now() + 30s) +
                             R"(","enabled":true,"catch_up":true,"jitter":"1h"})";
    ASSERT_FALSE(module_->Apply(R"({"schedules":[)" + once + "]}"));
    // The log covers both rounds, so the counts are compared with the values at the start of each.
    const size_t fired = logs_->Count("schedule fired");
    const size_t jitters = logs_->Count("applying jitter before fire");
    Advance(30s + late);
    ASSERT_TRUE(logs_->WaitFor("applying jitter before fire", jitters + 1));
    ASSERT_TRUE(clock_.WaitForSleepers(2));  // the dispatcher and the fire
    // Unchanged, or replaced: only the fire under way may fire it.
    ASSERT_FALSE(module_->Apply(
        R"({"schedules":[)" + once +
        R"(,{"schedule_id":"x","plugin_name":"p","action":"a","cron":"0 0 1 1 *"}]})"));
    // Puts a payload before the closing brace, which changes the definition and makes the apply
    // treat it as an update.
    std::string changed = once;
    changed.insert(changed.size() - 1, R"(,"payload":"eA==")");
    ASSERT_FALSE(module_->Apply(R"({"schedules":[)" + changed + "]}"));
    EXPECT_EQ(logs_->Count("catch-up firing one-time schedule"), 0u);
    EXPECT_EQ(logs_->Count("applying jitter before fire"), jitters + 1);
    // The drawn delay is below one hour, so this step ends it whatever its value.
    Advance(1h);
    ASSERT_TRUE(Next(*events_));
    (void)module_->Stop();
    EXPECT_EQ(logs_->Count("schedule fired"), fired + 1);
    EXPECT_EQ(RuntimeState()["once"]["status"], "fired");
  }
}

// The jitter may be up to 24 hours and the clock is not moved after the fire has begun, so Stop
// can return only if it ends the delay itself.
TEST_F(SchedulerModuleTest, StopEndsALongJitterAndTheDroppedFireIsNotRecorded) {
  StartSynced();
  Push(1, R"({"schedules":[{"schedule_id":"slow","plugin_name":"p","action":"a","cron":"* * * * *",
      "enabled":true,"jitter":"24h"}]})");
  Advance(30s);
  ASSERT_TRUE(logs_->WaitFor("applying jitter before fire"));
  ASSERT_TRUE(clock_.WaitForSleepers(2));  // the dispatcher and the fire
  // Taken before the stop, so that the wait below is for the write Stop makes and not for an
  // earlier one.
  const int sets = kv_->sets_;
  (void)module_->Stop();  // returns without the fake clock moving
  EXPECT_EQ(logs_->Count("schedule fire dropped at stop"), 1u);
  EXPECT_EQ(logs_->Count("schedule fired"), 0u);
  auto state = StoredState(sets + 1);
  // A dropped fire leaves no time behind, so the stored state does not claim a run that never went
  // out.
  EXPECT_FALSE(state["slow"].contains("last_fired_at"));
}

// The payload is not base64 and the space in the plugin name spoils the topic, so no command is
// published. The event still goes out and the time is recorded, which is why the test waits on the
// events and not on the commands.
TEST_F(SchedulerModuleTest, AnInvalidPayloadOrTopicStillCountsAsAFire) {
  StartModule();
  ASSERT_FALSE(module_->Apply(
      R"({"schedules":[{"schedule_id":"bad","plugin_name":"my plugin","action":"a","run_at":"2026-12-16T10:01:00Z",
          "enabled":true,"payload":"not base64!"}]})"));
  Advance(30s);
  auto event = Next(*events_);
  ASSERT_TRUE(event);
  EXPECT_EQ(logs_->Count("schedule payload omitted"), 1u);
  EXPECT_EQ(logs_->Count("schedule payload decode failed"), 1u);
  EXPECT_EQ(logs_->Count("failed to publish schedule command"), 1u);
  EXPECT_EQ(RuntimeState()["bad"]["last_fired_at"], "2026-12-16T10:01:00Z");
}

TEST_F(SchedulerModuleTest, ReadyEventsAfterTheFirstOnlyMarkTheDatabaseReady) {
  StartSynced();
  ASSERT_FALSE(bus_->Publish("plugin.v1.event", kReadyTopic, "database.Db12cd34", {}, ""));
  ASSERT_TRUE(logs_->WaitFor("config sync already initialized, skipping on database restart"));
  // The second ready event did not build another engine.
  EXPECT_EQ(logs_->Count("schedule config sync initialized"), 1u);
}

// With no ready event the database counts as unavailable, so Stop leaves out its usual write even
// though a schedule is registered.
TEST_F(SchedulerModuleTest, StopBeforeAnyReadyEventWritesNothing) {
  StartModule();
  ASSERT_FALSE(module_->Apply(
      R"({"schedules":[{"schedule_id":"x","plugin_name":"p","action":"a","cron":"* * * * *","enabled":true}]})"));
  const int sets = kv_->sets_;
  (void)module_->Stop();
  EXPECT_EQ(kv_->sets_, sets);
  EXPECT_EQ(logs_->Count("scheduler module stopped"), 1u);
  (void)module_->Stop();
  // The second Stop does nothing, so the message is not logged again.
  EXPECT_EQ(logs_->Count("scheduler module stopped"), 1u);
}

}  // namespace
}  // namespace kelmoria::modules::scheduler
