/*
 * Runs the configuration-sync engine against in-memory fakes and checks how it treats pushes,
 * stored slots, declarations and snapshot refreshes. A typical test builds an Engine, sets
 * failures on its store or handler, calls Start, and then plays the bus itself by delivering
 * encoded pushes. FakeBus hands each push to the engine's callback, which works through the
 * handler and store and publishes its acknowledgement back into the same FakeBus. The test then
 * compares the recorded acknowledgements with the call lines kept by the store and the handler.
 * State that startup must find has to be set before Start, because Start registers the handler and
 * runs Initialize.
 */
#include "sdk/configsync/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "jsontext/json.h"
#include "proto/config/config_sync.pb.h"
#include "sdk/configsync/hash.h"
#include "testsupport/log_capture.h"

namespace kelmoria::configsync {
namespace {

using config::v1::ConfigSyncAck;
using config::v1::ConfigSyncPush;
using config::v1::SyncResult;

// One publication as FakeBus received it. A payload that does not parse is still recorded, with
// `decoded` false, so `ack` can be relied on only when `decoded` is true.
struct Published {
  std::string exchange;
  std::string topic;
  ConfigSyncAck ack;
  bool decoded = false;
  Bus::Headers headers;
};

// Records publications and holds the subscriptions so that a test delivers
// pushes itself; refuses an empty topic as the core's bus does.
class FakeBus : public Bus {
 public:
  core::Error Publish(const std::string& exchange, const std::string& topic,
                      std::string_view payload, const Headers& headers) override {
    // Refused before anything is recorded, so such an acknowledgement is absent from Acks() and
    // shows only in the error the engine gets back.
    if (topic.empty()) return core::Error("topic must not be empty");
    Published p{exchange, topic, {}, false, headers};
    p.decoded = p.ack.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
    std::lock_guard lock(mu_);
    published_.push_back(std::move(p));
    return {};
  }
  core::Error Subscribe(const std::string& exchange, const std::string& topic,
                        Callback callback) override {
    std::lock_guard lock(mu_);
    subscriptions_.push_back({exchange, topic, std::move(callback)});
    return {};
  }

  // Delivers `payload` on `topic` to every subscription whose topic is a
  // prefix of it, as a prefix filter does.
  void Deliver(const std::string& topic, const std::string& payload) {
    // The callbacks are copied under the lock and run after it is released. A callback runs the
    // engine on this thread, and the engine's acknowledgement comes back through Publish, which
    // takes mu_; std::mutex is not recursive, so calling out under the lock would deadlock. It
    // would also keep two pushes from overlapping, which the concurrency test depends on.
    std::vector<Callback> targets;
    {
      std::lock_guard lock(mu_);
      for (const auto& s : subscriptions_) {
        // With start position 0, rfind can match only at the beginning of `topic`. A push on
        // "agent.pluginsX" therefore reaches the subscription for "agent.plugins", and the engine
        // has to tell the two types apart itself.
        if (topic.rfind(s.topic, 0) == 0) targets.push_back(s.callback);
      }
    }
    for (auto& cb : targets) cb(topic, payload);
  }
  std::vector<Published> Acks() {
    std::lock_guard lock(mu_);
    return published_;
  }
  std::vector<std::string> SubscribedTopics() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : subscriptions_) out.push_back(s.exchange + "/" + s.topic);
    return out;
  }

 private:
  struct Subscription {
    std::string exchange;
    std::string topic;
    Callback callback;
  };
  std::mutex mu_;
  std::vector<Published> published_;
  std::vector<Subscription> subscriptions_;
};

// An in-memory store that logs each call as one line, with a failure to
// return per method when a test sets one.
class FakeStore : public Store, public DeclarationStore {
 public:
  // Tests write this map directly, without mu_, while Failure reads it under mu_; change it only
  // when no engine call is running.
  std::map<std::string, core::Error> fail;  // method name -> error
  std::map<std::string, int> fail_times;    // method name -> failures left (absent: always)

  core::Error ClearStored(const std::string& type, uint64_t version) override {
    Note("ClearStored " + type + " " + std::to_string(version));
    if (auto err = Failure("ClearStored")) return err;
    entries_[type].StoredVersion = 0;
    entries_[type].StoredConfig.clear();
    return {};
  }
  core::Error Delete(const std::string& type) override {
    entries_.erase(type);
    return {};
  }
  core::Result<std::optional<Entry>> Get(const std::string& type) override {
    // Reads are not noted, so Calls() can be compared with the engine's writes alone. An unknown
    // type gives an empty optional rather than an error.
    if (auto err = Failure("Get")) return core::Unexpected(err);
    std::lock_guard lock(mu_);
    auto it = entries_.find(type);
    if (it == entries_.end()) return std::optional<Entry>();
    return std::optional<Entry>(it->second);
  }
  core::Result<std::vector<Entry>> List() override { return std::vector<Entry>(); }
  core::Error SetApplied(const std::string& type, std::string_view actual, uint64_t version,
                         const std::string& hash, uint64_t consumed) override {
    // The hash is computed again from the document passed in, so one log line also proves that the
    // engine sent a matching pair: a wrong hash turns "hash ok" into "hash BAD" and fails the
    // comparison. The call is noted before the failure check, which is why a failed write still
    // appears in the log while the slot keeps its old content.
    Note("SetApplied " + type + " " + std::string(actual) + " v" + std::to_string(version) +
         " consumed " + std::to_string(consumed) +
         (hash == ComputeHash(actual).value_or("") ? " hash ok" : " hash BAD"));
    if (auto err = Failure("SetApplied")) return err;
    // Locked only now because Note and Failure each take mu_ themselves. Only the applied slot
    // changes here; `consumed` goes into the log line and leaves the stored slot alone.
    std::lock_guard lock(mu_);
    Entry& e = entries_[type];
    e.AppliedConfig = actual;
    e.AppliedVersion = version;
    e.AppliedHash = hash;
    return {};
  }
  core::Error SetRejected(const std::string& type, uint64_t version) override {
    Note("SetRejected " + type + " " + std::to_string(version));
    return Failure("SetRejected");
  }
  core::Error SetStored(const std::string& type, std::string_view doc, uint64_t version,
                        const std::string& hash) override {
    // Tests use this to seed a slot before Start. It is not noted, so seeding does not disturb the
    // expected call lists.
    std::lock_guard lock(mu_);
    Entry& e = entries_[type];
    e.ConfigType = type;
    e.StoredConfig = doc;
    e.StoredVersion = version;
    e.StoredHash = hash;
    return {};
  }
  core::Result<std::string> DeclarationsHash() override { return std::string(); }
  core::Error Declare(const Declaration& d) override {
    Note("Declare " + d.ConfigType + " " + d.Version + " " + d.Schema);
    return Failure("Declare");
  }
  core::Error DeleteByOwner(const std::string&) override { return {}; }
  core::Result<std::vector<Declaration>> ListDeclarations() override {
    return std::vector<Declaration>();
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void SetAppliedSlot(const std::string& type, const std::string& doc, uint64_t version) {
    std::lock_guard lock(mu_);
    Entry& e = entries_[type];
    e.ConfigType = type;
    e.AppliedConfig = doc;
    e.AppliedVersion = version;
    e.AppliedHash = ComputeHash(doc).value_or("");
  }

 private:
  void Note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Gives the error set for `method`, or success. Without an entry in `fail_times` the failure is
  // permanent. With one, the count is tested and then lowered: a count of 2 is seen as 2, 1 and 0
  // by three calls, so the first two fail and the third succeeds.
  core::Error Failure(const std::string& method) {
    std::lock_guard lock(mu_);
    auto it = fail.find(method);
    if (it == fail.end()) return {};
    auto left = fail_times.find(method);
    if (left != fail_times.end() && left->second-- <= 0) return {};
    return it->second;
  }

  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::vector<std::string> calls_;
};

// A handler whose actual state is the last applied document (or a fixed
// text), with failures set by the test.
class FakeHandler : public Handler {
 public:
  explicit FakeHandler(std::string type, std::string schema = R"({"type":"object"})")
      : type_(std::move(type)), schema_(std::move(schema)) {}

  std::string Type() const override { return type_; }
  std::string Schema() const override { return schema_; }
  core::Error Validate(std::string_view doc) override {
    std::lock_guard lock(mu_);
    // Noted before the result is returned, so a refused document still shows in Calls().
    calls_.push_back("Validate " + std::string(doc));
    return validate_error;
  }
  core::Error Apply(std::string_view doc) override {
    std::lock_guard lock(mu_);
    calls_.push_back("Apply " + std::string(doc));
    // A failed Apply returns before current_ changes, so GetActual goes on reporting the document
    // that was in force before.
    if (apply_error) return apply_error;
    current_ = doc;
    return {};
  }
  core::Result<std::optional<std::string>> GetActual() override {
    // The overrides are tested in a set order: error, then absent, then fixed text, then the last
    // applied document. A test can thus set absent_actual while fixed_actual is still filled in
    // and get the absent case. The call is not noted, so reading the state never counts as work
    // done on the handler.
    std::lock_guard lock(mu_);
    if (actual_error) return core::Unexpected(actual_error);
    if (absent_actual) return std::optional<std::string>();
    if (fixed_actual) return fixed_actual;
    return std::optional<std::string>(current_);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  core::Error validate_error;
  core::Error apply_error;
  core::Error actual_error;
  bool absent_actual = false;
  std::optional<std::string> fixed_actual;

 private:
  std::string type_;
  std::string schema_;
  std::mutex mu_;
  // Valid JSON from the start, so the state can be hashed even before the first Apply.
  std::string current_ = "{}";
  std::vector<std::string> calls_;
};

// Builds the encoded bytes that a bus would carry. By default the hash is empty and the push is
// not forced, which the engine treats as a push to be applied, whatever the current state is.
std::string Push(const std::string& type, uint64_t version, const std::string& doc,
                 std::string hash = "", bool force = false) {
  ConfigSyncPush push;
  push.set_config_type(type);
  push.set_version(version);
  push.set_desired_config(doc);
  push.set_content_hash(std::move(hash));
  push.set_force(force);
  return push.SerializeAsString();
}

// Polls `cond` until it holds; false after 10 s.
bool WaitUntil(const std::function<bool()>& cond) {
  // Measured on the real steady clock, so the time limit still works in a test whose engine runs
  // on a FakeClock that nobody is advancing.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string HashOf(const std::string& doc) { return ComputeHash(doc).value(); }

constexpr char kType[] = "agent.plugins";
constexpr char kDoc[] = R"({"autostart":["a"]})";

// One engine with its fakes, made ready in two steps. The constructor only creates the fakes, so a
// test can seed the store or replace `handler` before Start hands them to the Manager. The Manager
// keeps a reference to the clock given to Start, so that clock must outlive this object.
struct Engine {
  explicit Engine(bool with_store = true)
      : bus(std::make_shared<FakeBus>()),
        store(with_store ? std::make_shared<FakeStore>() : nullptr),
        handler(std::make_shared<FakeHandler>(kType)) {}

  void Start(core::Clock& clock = core::RealClock()) {
    // The same FakeStore serves as configuration store and declaration store, so declarations and
    // slot writes land in one ordered log. With `with_store` false both arguments are null.
    manager = std::make_unique<Manager>(bus, store, store, std::nullopt, "1.2.3", clock);
    ASSERT_FALSE(manager->Register(handler));
    ASSERT_FALSE(manager->Initialize());
  }
  Published LastAck() {
    auto acks = bus->Acks();
    EXPECT_FALSE(acks.empty());
    // EXPECT does not end the function, so the empty case needs a value of its own: calling back()
    // on an empty vector would be undefined behaviour.
    return acks.empty() ? Published{} : acks.back();
  }

  std::shared_ptr<FakeBus> bus;
  std::shared_ptr<FakeStore> store;
  std::shared_ptr<FakeHandler> handler;
  std::unique_ptr<Manager> manager;
};

// One push against one engine state: the acknowledgement and the store
// writes, in the order the engine makes them.
TEST(ManagerTest, EachPushOutcomeIsOneAcknowledgementWithItsTextAndStoreWrites) {
  // One level more than allowed: with a limit of 1000 this is 1001 opening and 1001 closing
  // brackets. It is well-formed JSON, so only the depth can be the ground for refusing it.
  const std::string deep =
      std::string(jsontext::kMaxJsonDepth + 1, '[') + std::string(jsontext::kMaxJsonDepth + 1, ']');
  // The two quotes push the document over the limit: 4 * 1024 * 1024 = 4194304 letters plus 2
  // gives the 4194306 bytes named in the expected message.
  const std::string huge = "\"" + std::string(kMaxDocumentBytes, 'x') + "\"";
  // `store_calls` lists the store writes after Start, in order. `with_store` comes last with a
  // default, so only the row without a store has to spell it out.
  struct Case {
    std::string name;
    std::function<void(Engine&)> setup;
    std::string topic;
    std::string payload;
    SyncResult result;
    std::string ack_type;
    uint64_t ack_version;
    std::string error;
    bool has_actual;
    std::vector<std::string> store_calls;
    bool with_store = true;
  };
  // The rows follow a push through the engine, and the result tells how far it got. A payload that
  // cannot be decoded is answered under its topic with version 0. Refusal by validation gives
  // REJECTED and SetRejected; a failing Apply gives FAILED and ClearStored. Once Apply has
  // succeeded, later trouble gives PARTIAL: without a usable actual state nothing is written or
  // reported, while a failed or impossible write still reports the state in the acknowledgement.
  const std::vector<Case> cases = {
      {"undecodable",
       nullptr,
       kType,
       "\xff\xff\xff",
       config::v1::SYNC_RESULT_FAILED,
       kType,
       0,
       "unmarshal failed: proto: cannot parse invalid wire-format data",
       false,
       {}},
      {"type only prefixed by the registered one",
       nullptr,
       "agent.pluginsX",
       Push("agent.pluginsX", 4, kDoc),
       config::v1::SYNC_RESULT_FAILED,
       "agent.pluginsX",
       4,
       "no handler registered for agent.pluginsX",
       false,
       {}},
      {"validation refused",
       [](Engine& e) { e.handler->validate_error = core::Error("autostart must be a list"); },
       kType,
       Push(kType, 5, kDoc),
       config::v1::SYNC_RESULT_REJECTED,
       kType,
       5,
       "validation failed: autostart must be a list",
       false,
       {"SetRejected agent.plugins 5"}},
      {"apply failed",
       [](Engine& e) { e.handler->apply_error = core::Error("boom"); },
       kType,
       Push(kType, 6, kDoc),
       config::v1::SYNC_RESULT_FAILED,
       kType,
       6,
       "apply failed: boom",
       false,
       {"ClearStored agent.plugins 6"}},
      {"actual state absent",
       [](Engine& e) { e.handler->absent_actual = true; },
       kType,
       Push(kType, 7, kDoc),
       config::v1::SYNC_RESULT_PARTIAL,
       kType,
       7,
       "applied but actual state unavailable: handler returned nil actual state",
       false,
       {}},
      {"actual state unreadable",
       [](Engine& e) { e.handler->actual_error = core::Error("gone"); },
       kType,
       Push(kType, 7, kDoc),
       config::v1::SYNC_RESULT_PARTIAL,
       kType,
       7,
       "applied but actual state unavailable: gone",
       false,
       {}},
      {"actual state not JSON",
       [](Engine& e) { e.handler->fixed_actual = "{"; },
       kType,
       Push(kType, 8, kDoc),
       config::v1::SYNC_RESULT_PARTIAL,
       kType,
       8,
       "applied but actual state is not valid JSON: config document is not valid JSON: unexpected "
       "end of JSON input",
       false,
       {}},
      {"persisting failed",
       [](Engine& e) {
         e.store->fail["SetApplied"] = core::Error("database.v1.config RPC: operation timed out");
       },
       kType,
       Push(kType, 9, kDoc),
       config::v1::SYNC_RESULT_PARTIAL,
       kType,
       9,
       "applied in-memory but failed to persist",
       true,
       {std::string("SetApplied agent.plugins ") + kDoc + " v9 consumed 9 hash ok"}},
      {"applied and persisted",
       nullptr,
       kType,
       Push(kType, 10, kDoc),
       config::v1::SYNC_RESULT_APPLIED,
       kType,
       10,
       "",
       true,
       {std::string("SetApplied agent.plugins ") + kDoc + " v10 consumed 10 hash ok"}},
      {"no store",
       nullptr,
       kType,
       Push(kType, 11, kDoc),
       config::v1::SYNC_RESULT_PARTIAL,
       kType,
       11,
       "config store not initialized",
       true,
       {},
       false},
      {"document too large",
       nullptr,
       kType,
       Push(kType, 12, huge),
       config::v1::SYNC_RESULT_REJECTED,
       kType,
       12,
       "validation failed: config document of 4194306 bytes exceeds the limit of 4194304 bytes",
       false,
       {"SetRejected agent.plugins 12"}},
      {"document nested too deeply",
       nullptr,
       kType,
       Push(kType, 13, deep),
       config::v1::SYNC_RESULT_REJECTED,
       kType,
       13,
       "validation failed: config document nests deeper than 1000 levels",
       false,
       {"SetRejected agent.plugins 13"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(c.with_store);
    e.Start();
    // Runs after Start, so the failures it sets affect the push and not the startup work.
    if (c.setup) c.setup(e);
    // Start has already logged its declaration; the count taken here lets the comparison below
    // skip that line.
    size_t calls_before = e.store ? e.store->Calls().size() : 0;
    e.bus->Deliver(c.topic, c.payload);
    auto acks = e.bus->Acks();
    // The store holds no slots at startup, so Start acknowledges nothing and the single entry
    // belongs to this push.
    ASSERT_EQ(acks.size(), 1u);
    const Published& p = acks[0];
    ASSERT_TRUE(p.decoded);
    EXPECT_EQ(p.exchange, "config.v1.ack");
    EXPECT_EQ(p.topic, c.ack_type);
    EXPECT_EQ(p.ack.config_type(), c.ack_type);
    EXPECT_EQ(p.ack.version(), c.ack_version);
    EXPECT_EQ(p.ack.result(), c.result);
    EXPECT_EQ(p.ack.error_message(), c.error);
    EXPECT_EQ(p.ack.declaration_version(), "1.2.3");
    // The whole map is compared, so an additional header fails the test just as a missing one
    // does.
    EXPECT_EQ(p.headers, (Bus::Headers{{"config_type", c.ack_type},
                                       {"version", std::to_string(c.ack_version)},
                                       {"result", config::v1::SyncResult_Name(c.result)}}));
    if (c.has_actual) {
      EXPECT_EQ(p.ack.actual_config(), kDoc);
      EXPECT_EQ(p.ack.actual_hash(), HashOf(kDoc));
    } else {
      EXPECT_EQ(p.ack.actual_config(), "");
      EXPECT_EQ(p.ack.actual_hash(), "");
    }
    if (e.store) {
      auto calls = e.store->Calls();
      EXPECT_EQ(
          std::vector<std::string>(calls.begin() + static_cast<long>(calls_before), calls.end()),
          c.store_calls);
    }
  }
}

// A push is skipped only if the type was applied since the engine was created, the push is not
// forced, and its hash equals that of the actual state character for character. The steps break
// one condition at a time. The version plays no part: version 1 after version 2 with the same hash
// is still NO_CHANGE.
TEST(ManagerTest, NoChangeOnlyOnceTheTypeWasAppliedAndTheHashMatchesExactly) {
  Engine e;
  e.Start();
  const std::string hash = HashOf(kDoc);
  // The first push since the engine was created is applied even when the
  // state already has its hash.
  e.handler->fixed_actual = kDoc;
  e.bus->Deliver(kType, Push(kType, 1, kDoc, hash));
  EXPECT_EQ(e.LastAck().ack.result(), config::v1::SYNC_RESULT_APPLIED);

  struct Step {
    std::string name;
    std::string payload;
    SyncResult result;
  };
  std::string upper = hash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<Step> steps = {
      {"same hash", Push(kType, 2, kDoc, hash), config::v1::SYNC_RESULT_NO_CHANGE},
      {"lower version, same hash", Push(kType, 1, kDoc, hash), config::v1::SYNC_RESULT_NO_CHANGE},
      {"forced", Push(kType, 3, kDoc, hash, true), config::v1::SYNC_RESULT_APPLIED},
      {"no hash given", Push(kType, 4, kDoc), config::v1::SYNC_RESULT_APPLIED},
      {"upper-case hash", Push(kType, 5, kDoc, upper), config::v1::SYNC_RESULT_APPLIED},
      {"other hash", Push(kType, 6, kDoc, HashOf("{}")), config::v1::SYNC_RESULT_APPLIED},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Calls() holds Validate and Apply lines, so an unchanged count shows that a NO_CHANGE push
    // reached neither.
    size_t applies = e.handler->Calls().size();
    e.bus->Deliver(kType, step.payload);
    Published p = e.LastAck();
    EXPECT_EQ(p.ack.result(), step.result);
    EXPECT_EQ(p.ack.actual_config(), kDoc);
    EXPECT_EQ(p.ack.actual_hash(), hash);
    bool applied = e.handler->Calls().size() > applies;
    EXPECT_EQ(applied, step.result != config::v1::SYNC_RESULT_NO_CHANGE);
  }
  // Four of the six steps apply and write one line each, and the two NO_CHANGE steps write none.
  // The line for the very first push is therefore the fifth from the end.
  EXPECT_EQ(e.store->Calls()[e.store->Calls().size() - 5],
            std::string("SetApplied agent.plugins ") + kDoc + " v1 consumed 1 hash ok");
}

TEST(ManagerTest, StartAppliesTheStoredSlotOrElseLoadsTheAppliedSlot) {
  {
    SCOPED_TRACE("stored slot applied and acknowledged");
    Engine e;
    ASSERT_FALSE(e.store->SetStored(kType, kDoc, 7, HashOf(kDoc)));
    // Both slots are filled to show which one wins: "{}" never reaches the handler because the
    // stored document was applied.
    e.store->SetAppliedSlot(kType, "{}", 3);
    e.Start();
    EXPECT_EQ(e.handler->Calls(), (std::vector<std::string>{std::string("Validate ") + kDoc,
                                                            std::string("Apply ") + kDoc}));
    Published p = e.LastAck();
    EXPECT_EQ(p.ack.result(), config::v1::SYNC_RESULT_APPLIED);
    EXPECT_EQ(p.ack.version(), 7u);
    EXPECT_EQ(e.store->Calls().back(),
              std::string("SetApplied agent.plugins ") + kDoc + " v7 consumed 7 hash ok");
  }
  {
    SCOPED_TRACE("stored slot refused");
    Engine e;
    // Affects Validate only. The applied slot still gets through because it is loaded by Apply
    // without being validated again.
    e.handler->validate_error = core::Error("bad");
    ASSERT_FALSE(e.store->SetStored(kType, kDoc, 7, ""));
    e.store->SetAppliedSlot(kType, "{}", 3);
    e.Start();
    Published p = e.LastAck();
    EXPECT_EQ(p.ack.result(), config::v1::SYNC_RESULT_REJECTED);
    EXPECT_EQ(p.ack.error_message(), "validation failed: bad");
    // Nothing applied from the stored slot, so the applied slot is loaded.
    EXPECT_EQ(e.handler->Calls().back(), "Apply {}");
  }
  {
    SCOPED_TRACE("stored slot fails to apply: cleared silently, applied slot loaded");
    Engine e;
    ASSERT_FALSE(e.store->SetStored(kType, "[1]", 7, ""));
    e.store->SetAppliedSlot(kType, kDoc, 3);
    // Stays set for the whole start, so both the stored and the applied document fail to apply and
    // each leaves its own log line. Unlike a failed push, the failed stored slot is not
    // acknowledged.
    e.handler->apply_error = core::Error("boom");
    testsupport::ScopedLogCapture capture;
    e.Start();
    EXPECT_TRUE(e.bus->Acks().empty());
    EXPECT_EQ(e.handler->Calls(), (std::vector<std::string>{"Validate [1]", "Apply [1]",
                                                            std::string("Apply ") + kDoc}));
    EXPECT_EQ(capture->Count("failed to apply stored config"), 1u);
    EXPECT_EQ(capture->Count("failed to apply persisted config, using defaults"), 1u);
    auto calls = e.store->Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "ClearStored agent.plugins 7"), calls.end());
  }
  {
    SCOPED_TRACE("a loaded applied slot makes the first push subject to the no-change test");
    Engine e;
    e.store->SetAppliedSlot(kType, kDoc, 3);
    e.Start();
    EXPECT_EQ(e.handler->Calls(), (std::vector<std::string>{std::string("Apply ") + kDoc}));
    // Loading the applied slot is not announced, so the acknowledgement read below can only come
    // from the push.
    EXPECT_TRUE(e.bus->Acks().empty());
    e.bus->Deliver(kType, Push(kType, 4, kDoc, HashOf(kDoc)));
    EXPECT_EQ(e.LastAck().ack.result(), config::v1::SYNC_RESULT_NO_CHANGE);
  }
}

TEST(ManagerTest, DeclarationIsRetriedTwiceWithDoublingPausesThenOnlyLogged) {
  // With 2 failures the third and last attempt succeeds and nothing is logged; with 3 all attempts
  // fail and one line is logged.
  for (int failures : {2, 3}) {
    SCOPED_TRACE(failures);
    // Declared before the Engine so that it is destroyed after the Manager that refers to it.
    core::FakeClock clock;
    Engine e;
    e.store->fail["Declare"] = core::Error("no database");
    e.store->fail_times["Declare"] = failures;
    testsupport::ScopedLogCapture capture;
    const std::string declare = R"(Declare agent.plugins 1.2.3 {"type":"object"})";
    auto declares = [&] {
      auto calls = e.store->Calls();
      return std::count(calls.begin(), calls.end(), declare);
    };
    // Sleeping after the n-th attempt: n attempts made and one sleeper.
    auto sleeping_after = [&](long n) {
      // Both conditions are needed. The attempt is noted before the engine starts its pause, so
      // advancing the clock on the count alone could come too early, and the pause would then
      // begin at the later time and outlast the steps below.
      return WaitUntil([&] { return declares() == n && clock.Sleepers() == 1; });
    };
    // Initialize blocks in its pauses, so it runs on a second thread while this one moves the
    // clock.
    std::thread init([&] { e.Start(clock); });
    ASSERT_TRUE(sleeping_after(1));
    // One millisecond short of the first 500 ms pause, then exactly to its end; 999 and 1 do the
    // same for the doubled pause of 1000 ms. Together they pin the lengths from both sides.
    clock.Advance(std::chrono::milliseconds(499));
    EXPECT_EQ(declares(), 1);
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(sleeping_after(2));
    clock.Advance(std::chrono::milliseconds(999));
    EXPECT_EQ(declares(), 2);
    clock.Advance(std::chrono::milliseconds(1));
    // Returns without a further Advance, which shows that no pause follows the third attempt, even
    // a failed one.
    init.join();
    EXPECT_EQ(declares(), 3);
    EXPECT_EQ(clock.Sleepers(), 0);
    EXPECT_EQ(capture->Count("failed to write config declaration"), failures == 3 ? 1u : 0u);
    // Initialize goes on to the subscription either way.
    EXPECT_EQ(e.bus->SubscribedTopics(),
              (std::vector<std::string>{"config.v1.sync/agent.plugins"}));
  }
}

TEST(ManagerTest, ReportOnlyTypeReportsItsStateWithoutApplying) {
  Engine e;
  // Replaced before Start, which is where the handler gets registered. The schema holds two keys
  // that differ only in case, and the type must count as report-only although the first one says
  // "other".
  e.handler = std::make_shared<FakeHandler>(
      kType, R"({"X-Management-Mode":"other","x-management-mode":"report_only"})");
  e.handler->fixed_actual = kDoc;
  e.Start();
  // "ignored" is not JSON, so the APPLIED answer also shows that the desired document of a
  // report-only type is not checked.
  e.bus->Deliver(kType, Push(kType, 2, "ignored"));
  Published p = e.LastAck();
  EXPECT_EQ(p.ack.result(), config::v1::SYNC_RESULT_APPLIED);
  EXPECT_EQ(p.ack.actual_config(), kDoc);

  e.bus->Deliver(kType, Push(kType, 3, "ignored", HashOf(kDoc)));
  p = e.LastAck();
  EXPECT_EQ(p.ack.result(), config::v1::SYNC_RESULT_NO_CHANGE);
  // For a report-only type NO_CHANGE carries the hash without the document, whereas an ordinary
  // type sends both.
  EXPECT_EQ(p.ack.actual_config(), "");
  EXPECT_EQ(p.ack.actual_hash(), HashOf(kDoc));

  e.handler->fixed_actual = "not json";
  e.bus->Deliver(kType, Push(kType, 4, "ignored"));
  p = e.LastAck();
  EXPECT_EQ(p.ack.result(), config::v1::SYNC_RESULT_FAILED);
  // Compares only the beginning of the message, leaving the parser's own detail at its end open.
  EXPECT_EQ(
      p.ack.error_message().rfind("actual state unavailable: config document is not valid JSON", 0),
      0u);
  EXPECT_EQ(e.store->Calls().back(), "ClearStored agent.plugins 4");
  EXPECT_TRUE(e.handler->Calls().empty());
}

TEST(ManagerTest, RefreshSnapshotRecordsAndAnnouncesOnlyAnExistingAppliedSlot) {
  Engine e;
  e.Start();
  EXPECT_EQ(e.manager->RefreshSnapshot("other").Message(), "no handler registered for other");
  // Without an applied slot the refresh succeeds and publishes nothing; only an unregistered type
  // is an error at this point.
  EXPECT_FALSE(e.manager->RefreshSnapshot(kType));
  EXPECT_TRUE(e.bus->Acks().empty());

  e.store->SetAppliedSlot(kType, "{}", 9);
  e.handler->fixed_actual = kDoc;
  EXPECT_FALSE(e.manager->RefreshSnapshot(kType));
  Published p = e.LastAck();
  EXPECT_EQ(p.ack.result(), config::v1::SYNC_RESULT_APPLIED);
  // The announcement reuses the slot's version 9, since a refresh brings no version of its own.
  // The write below has "consumed 0" where a push would give its own version.
  EXPECT_EQ(p.ack.version(), 9u);
  EXPECT_EQ(e.store->Calls().back(),
            std::string("SetApplied agent.plugins ") + kDoc + " v9 consumed 0 hash ok");

  e.handler->absent_actual = true;
  EXPECT_EQ(e.manager->RefreshSnapshot(kType).Message(),
            "handler for agent.plugins returned nil actual state");
}

TEST(ManagerTest, AcknowledgementTextsAreMadeValidUtf8AndVersionsWrittenInFull) {
  Engine e;
  e.Start();
  e.handler->validate_error = core::Error("unexpected byte \xff in \"name\"");
  // The largest 64-bit value would come out as -1 if the version passed through a signed type on
  // its way into the header.
  e.bus->Deliver(kType, Push(kType, std::numeric_limits<uint64_t>::max(), kDoc));
  Published p = e.LastAck();
  ASSERT_TRUE(p.decoded);
  // The stray byte is replaced by U+FFFD, encoded as EF BF BD. Protobuf text fields must be valid
  // UTF-8, so handler messages cannot be copied into them unchanged.
  EXPECT_EQ(p.ack.error_message(), "validation failed: unexpected byte \xEF\xBF\xBD in \"name\"");
  EXPECT_EQ(p.headers.at("version"), "18446744073709551615");

  // An undecodable push on a topic that is not valid UTF-8 is still answered.
  e.bus->Deliver("agent.plugins\xff", "\xff");
  p = e.LastAck();
  ASSERT_TRUE(p.decoded);
  EXPECT_EQ(p.ack.config_type(), "agent.plugins\xEF\xBF\xBD");
}

TEST(ManagerTest, EmptyPushIsAnsweredOnAnEmptyTopicWhichTheBusRefuses) {
  Engine e;
  e.Start();
  testsupport::ScopedLogCapture capture;
  // Zero bytes are a valid protobuf message with default fields, so this push decodes and its type
  // is empty. The topic is not used in its place, as it is for an undecodable payload, and the
  // answer goes to the empty topic.
  e.manager->HandlePush(kType, "");
  EXPECT_TRUE(e.bus->Acks().empty());
  EXPECT_EQ(capture->Count("no handler for config type"), 1u);
  EXPECT_EQ(capture->Count("failed to publish config sync ack"), 1u);
}

// Blocks in Apply until released, and counts how many of its operations
// ever ran at once.
class GateHandler : public FakeHandler {
 public:
  using FakeHandler::FakeHandler;
  core::Error Validate(std::string_view doc) override {
    // Enter and Leave enclose the whole operation, including the wait in Apply, so a second push
    // of this type would raise the count to 2 if the engine let it in.
    Enter();
    auto err = FakeHandler::Validate(doc);
    Leave();
    return err;
  }
  core::Error Apply(std::string_view doc) override {
    Enter();
    {
      std::unique_lock lock(mu_);
      // Counts the Apply calls that have begun and is not lowered again, so WaitApplying cannot
      // miss one that has already gone on.
      ++applying_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    auto err = FakeHandler::Apply(doc);
    Leave();
    return err;
  }
  bool WaitApplying(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return applying_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    // Stays true, so the Apply of the second push passes straight through the gate.
    released_ = true;
    cv_.notify_all();
  }
  int MaxConcurrent() {
    std::lock_guard lock(mu_);
    return max_concurrent_;
  }

 private:
  void Enter() {
    std::lock_guard lock(mu_);
    max_concurrent_ = std::max(max_concurrent_, ++concurrent_);
  }
  void Leave() {
    std::lock_guard lock(mu_);
    --concurrent_;
  }
  // Separate from the private mutex of FakeHandler, which the base methods lock for themselves.
  std::mutex mu_;
  std::condition_variable cv_;
  int applying_ = 0;
  bool released_ = false;
  int concurrent_ = 0;
  int max_concurrent_ = 0;
};

TEST(ManagerTest, OneTypeIsHandledOnePushAtATimeWhileOtherTypesGoOn) {
  auto bus = std::make_shared<FakeBus>();
  auto store = std::make_shared<FakeStore>();
  auto slow = std::make_shared<GateHandler>("agent.plugins");
  auto other = std::make_shared<FakeHandler>("agent.runtime");
  Manager m(bus, store, store, std::nullopt, "1");
  ASSERT_FALSE(m.Register(slow));
  ASSERT_FALSE(m.Register(other));
  ASSERT_FALSE(m.Initialize());

  std::thread first([&] { bus->Deliver("agent.plugins", Push("agent.plugins", 1, "[1]")); });
  // From here the first push is known to be inside Apply and holding its type's lock, which the
  // following checks rely on.
  ASSERT_TRUE(slow->WaitApplying(1));
  // The other type is not held up by the one that is applying.
  bus->Deliver("agent.runtime", Push("agent.runtime", 1, "{}"));
  ASSERT_EQ(bus->Acks().size(), 1u);
  EXPECT_EQ(bus->Acks()[0].topic, "agent.runtime");

  // Whether this push arrives before or after Release, the order is the same: the first one keeps
  // the lock until its acknowledgement is published, so version 1 is recorded before version 2.
  std::thread second([&] { bus->Deliver("agent.plugins", Push("agent.plugins", 2, "[2]")); });
  slow->Release();
  first.join();
  second.join();
  EXPECT_EQ(slow->MaxConcurrent(), 1);
  auto acks = bus->Acks();
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[1].ack.version(), 1u);
  EXPECT_EQ(acks[2].ack.version(), 2u);
}

TEST(ManagerTest, RegisterRefusesAnEmptyType) {
  Manager m(std::make_shared<FakeBus>(), nullptr, nullptr, std::nullopt, "0.0.0");
  EXPECT_EQ(m.Register(std::make_shared<FakeHandler>("")).Message(),
            "handler declares an empty config type");
}

}  // namespace
}  // namespace kelmoria::configsync
