// The coordinator against a scripted runtime and the real receipts file:
// snapshot order, preserved dependencies, revisions, the outcome mapping,
// idempotent requests and continuing after an agent restart.
#include "modules/plugin_runtime/host_transition/coordinator.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "modules/plugin_runtime/host_transition/runtime_lifecycle.h"
#include "modules/plugin_runtime/host_transition/test_util.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::modules::plugin_runtime::host_transition {
namespace {

using actions::HostTransitionReceipt;

// A runtime with a start order, a running set, scripted failures and a log
// of the stops and starts asked for.
class FakeLifecycle : public HostTransitionLifecycle {
 public:
  // The order comes from the real BuildSnapshot, so these tests check it and not a copy of its
  // rule. Names in `vanish_after_snapshot` are erased only once `out` is built: the snapshot still
  // shows them running, while any later look does not. The list is then cleared, so it works for
  // one snapshot.
  std::vector<HostTransitionPlugin> Snapshot() override {
    std::lock_guard lock(mu);
    RuntimeHooks::TableView view{start_order, {running.begin(), running.end()}};
    auto out = BuildSnapshot(view);
    for (const auto& name : vanish_after_snapshot) running.erase(name);
    vanish_after_snapshot.clear();
    return out;
  }
  // The call is logged before the scripted error is looked up, so failed attempts show up in
  // TakeCalls too. A failing start leaves `running` as it was.
  core::Error Start(const std::string& name) override {
    std::lock_guard lock(mu);
    calls.push_back("start " + name);
    if (auto it = start_errors.find(name); it != start_errors.end()) return it->second;
    running.insert(name);
    return core::Error();
  }
  // A scripted failure returns before the erase: the plugin goes on running, and fails the same
  // way on each further stop until the test removes its entry.
  core::Error Stop(const std::string& name) override {
    std::lock_guard lock(mu);
    calls.push_back("stop " + name);
    if (auto it = stop_errors.find(name); it != stop_errors.end()) return it->second;
    running.erase(name);
    return core::Error();
  }
  // Empties the log as it reads it, so each check sees just the calls made since the check before.
  // An empty result therefore means that the steps in between left the runtime alone.
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  std::mutex mu;  // guards everything below
  // A name listed here but missing from `running` is a plugin that is already stopped. A name in
  // `running` but missing here never completed a start.
  std::vector<std::string> start_order;
  std::set<std::string> running;
  std::set<std::string> vanish_after_snapshot;  // exit right after the next snapshot
  // Plugin name to the error its stop or start returns; a name without an entry succeeds.
  std::map<std::string, core::Error> stop_errors, start_errors;
  std::vector<std::string> calls;
};

// File path, clock and runtime belong to the fixture, not to the coordinator. A test can thus call
// Open a second time and get what an agent restart gives: a new coordinator over the same file and
// the same plugins.
class CoordinatorTest : public ::testing::Test {
 protected:
  // Uses EXPECT because the fatal ASSERT macros work only in functions that return void.
  std::unique_ptr<HostTransitionCoordinator> Open() {
    auto store = FileHostTransitionStore::Open(path_);
    EXPECT_TRUE(store) << store.error().Message();
    return std::make_unique<HostTransitionCoordinator>(std::move(*store), runtime_, clock_);
  }
  std::string FileText() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testsupport::TempDir tmp_;
  // Initialised from `tmp_`, so it must stay declared after it. Nothing here creates the `data`
  // folder; the store does that on its first write.
  const std::string path_ = tmp_ / "data/host-transition-receipts.json";
  core::FakeClock clock_;
  // Shared with the coordinator, so a test can change the running set and the scripted errors
  // between two requests.
  std::shared_ptr<FakeLifecycle> runtime_ = std::make_shared<FakeLifecycle>();
};

constexpr auto kStopped = actions::PLUGIN_PREPARATION_OUTCOME_STOPPED;
constexpr auto kAlreadyStopped = actions::PLUGIN_PREPARATION_OUTCOME_ALREADY_STOPPED;
constexpr auto kPreserved = actions::PLUGIN_PREPARATION_OUTCOME_PRESERVED_DEPENDENCY;
constexpr auto kPrepFailed = actions::PLUGIN_PREPARATION_OUTCOME_FAILED;
constexpr auto kPrepTimedOut = actions::PLUGIN_PREPARATION_OUTCOME_TIMED_OUT;
constexpr auto kNotRequested = actions::PLUGIN_RESTORATION_OUTCOME_NOT_REQUESTED;
constexpr auto kStarted = actions::PLUGIN_RESTORATION_OUTCOME_STARTED;
constexpr auto kAlreadyRunning = actions::PLUGIN_RESTORATION_OUTCOME_ALREADY_RUNNING;
constexpr auto kRestFailed = actions::PLUGIN_RESTORATION_OUTCOME_FAILED;

// Follows one transition through its whole life: prepare, the same request again, a restore with
// an old revision, the real restore, a repeat of that, and a reopened file. The steps build on
// each other, so their order matters.
TEST_F(CoordinatorTest, RoundTripWithFivePlugins) {
  runtime_->start_order = {"database", "api-gateway", "actions", "backup", "monitoring"};
  runtime_->running = {"database", "api-gateway", "actions", "backup", "monitoring"};
  auto coordinator = Open();
  const auto id = TestIdentity();

  auto prepared = coordinator->Prepare(id);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(prepared->state(), actions::HOST_TRANSITION_RECEIPT_STATE_PREPARED);
  EXPECT_EQ(prepared->revision(), 4u);  // created, two stops, prepared
  EXPECT_FALSE(prepared->has_failure());
  // Each row is name, preparation, restoration, preparation order, restoration order and failure
  // code. Preparation order is the start order reversed: "monitoring" started fifth and gets 1,
  // "database" started first and gets 5. A restoration order of 0 means that no start is planned.
  ExpectPlugins(*prepared, {{"monitoring", kStopped, kNotRequested, 1, 0, ""},
                            {"backup", kStopped, kNotRequested, 2, 0, ""},
                            {"actions", kPreserved, kNotRequested, 3, 0, ""},
                            {"api-gateway", kPreserved, kNotRequested, 4, 0, ""},
                            {"database", kPreserved, kNotRequested, 5, 0, ""}});
  // The three preserved plugins get a place in the order but no stop call.
  EXPECT_EQ(runtime_->TakeCalls(), (std::vector<std::string>{"stop monitoring", "stop backup"}));
  EXPECT_EQ(prepared->created_at().seconds(), 1700000000);
  auto expected = coordinator->Expected();
  ASSERT_TRUE(expected);
  EXPECT_EQ(expected->revision, 4u);
  EXPECT_TRUE(SameIdentity(expected->identity, id));

  // Asked again: the same receipt, nothing stopped.
  clock_.Advance(std::chrono::seconds(5));
  // The clock has moved on by five seconds, so equal bytes also prove that the repeat did not
  // touch `updated_at`.
  auto again = coordinator->Prepare(id);
  ASSERT_TRUE(again);
  EXPECT_EQ(Bytes(*again), Bytes(*prepared));
  EXPECT_EQ(Bytes(*coordinator->Query(id)), Bytes(*prepared));
  EXPECT_TRUE(runtime_->TakeCalls().empty());

  // A stale revision gets the current receipt back, unchanged.
  auto stale = coordinator->Restore(id, 3);
  // Revision 3 is one behind the current 4. The answer is a success holding the current receipt,
  // not an error, so the caller can read the right revision from it.
  ASSERT_TRUE(stale);
  EXPECT_EQ(Bytes(*stale), Bytes(*prepared));
  EXPECT_TRUE(runtime_->TakeCalls().empty());

  auto restored = coordinator->Restore(id, 4);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(restored->state(), actions::HOST_TRANSITION_RECEIPT_STATE_RESTORED);
  EXPECT_EQ(restored->revision(), 8u);  // restoring, two starts, restored
  // The start time 1700000000 plus the five seconds advanced above.
  EXPECT_EQ(restored->updated_at().seconds(), 1700000005);
  // Starts run in the reverse of the stops: "backup" was stopped second and gets restoration order
  // 1, "monitoring" was stopped first and gets 2.
  ExpectPlugins(*restored, {{"monitoring", kStopped, kStarted, 1, 2, ""},
                            {"backup", kStopped, kStarted, 2, 1, ""},
                            {"actions", kPreserved, kNotRequested, 3, 0, ""},
                            {"api-gateway", kPreserved, kNotRequested, 4, 0, ""},
                            {"database", kPreserved, kNotRequested, 5, 0, ""}});
  EXPECT_EQ(runtime_->TakeCalls(), (std::vector<std::string>{"start backup", "start monitoring"}));
  // The expectation set by Prepare ends with the restoration.
  EXPECT_FALSE(coordinator->Expected());
  // Revision 8 is current, so this is not the stale case: a restored receipt is final, and asking
  // again starts nothing.
  auto final_again = coordinator->Restore(id, 8);
  ASSERT_TRUE(final_again);
  EXPECT_EQ(Bytes(*final_again), Bytes(*restored));
  EXPECT_TRUE(runtime_->TakeCalls().empty());

  // One transition leaves one entry, however often its receipt was stored: each write replaced the
  // one before.
  EXPECT_EQ(FileText(),
            R"({"version":1,"receipts":{"t-1":")" + Base64Encode(Bytes(*restored)) + R"("}})");

  // After an agent restart: a new coordinator from the file, no expectation.
  coordinator = Open();
  EXPECT_FALSE(coordinator->Expected());
  auto queried = coordinator->Query(id);
  ASSERT_TRUE(queried) << queried.error().Message();
  EXPECT_EQ(Bytes(*queried), Bytes(*restored));
}

// With nothing to stop, the receipt goes straight from created to prepared, hence revision 2.
// Preserved plugins that still run do not count as a failed preparation.
TEST_F(CoordinatorTest, OnlyPreservedDependenciesRunning) {
  runtime_->start_order = {"database", "api-gateway", "actions"};
  runtime_->running = {"database", "api-gateway", "actions"};
  auto coordinator = Open();
  auto r = coordinator->Prepare(TestIdentity());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->revision(), 2u);
  EXPECT_EQ(r->state(), actions::HOST_TRANSITION_RECEIPT_STATE_PREPARED);
  for (const auto& o : r->plugins()) EXPECT_EQ(o.preparation(), kPreserved) << o.plugin_name();
  EXPECT_TRUE(runtime_->TakeCalls().empty());
}

// Covers the three ways an identity can be refused: malformed, unknown, and known by its
// transition id but different in another field.
TEST_F(CoordinatorTest, IdentitiesAreCheckedAndCompared) {
  runtime_->running = {"backup"};
  auto coordinator = Open();
  // Each case spoils one field of an otherwise valid identity, so the refusal can only come from
  // that field. The two hash cases lie just below and just above 32 bytes, the length of the valid
  // hash used further down.
  struct Case {
    const char* what;
    void (*spoil)(actions::HostTransitionIdentity*);
  } invalid[] = {
      {"protocol", [](auto* id) { id->set_protocol_version("v2"); }},
      {"transition id", [](auto* id) { id->clear_transition_id(); }},
      {"execution id", [](auto* id) { id->clear_action_execution_id(); }},
      {"action type", [](auto* id) { id->set_action_type(actions::ACTION_TYPE_SYSTEM_SHUTDOWN); }},
      {"short hash", [](auto* id) { id->set_canonical_intent_hash(std::string(31, 'x')); }},
      {"long hash", [](auto* id) { id->set_canonical_intent_hash(std::string(33, 'x')); }},
  };
  for (const auto& c : invalid) {
    auto id = TestIdentity();
    c.spoil(&id);
    // No receipt exists yet, but the answer is "invalid" and not "not found": the identity is
    // checked before the store is asked.
    EXPECT_TRUE(coordinator->Prepare(id).error().SameAs(ErrInvalidIdentity())) << c.what;
    EXPECT_TRUE(coordinator->Query(id).error().SameAs(ErrInvalidIdentity())) << c.what;
    EXPECT_TRUE(coordinator->Restore(id, 1).error().SameAs(ErrInvalidIdentity())) << c.what;
  }
  // A missing identity is an error value, not a crash.
  EXPECT_FALSE(ValidateIdentity(nullptr).ok());

  // Query and Restore never create a receipt; for a valid but unknown identity they report that
  // there is none.
  EXPECT_TRUE(coordinator->Query(TestIdentity()).error().SameAs(ErrNotFound()));
  EXPECT_TRUE(coordinator->Restore(TestIdentity(), 1).error().SameAs(ErrNotFound()));
  ASSERT_TRUE(coordinator->Prepare(TestIdentity()));
  // Keeps the transition id and changes the hash, so the lookup finds the stored receipt and the
  // comparison has to refuse it.
  auto other = TestIdentity();
  other.set_canonical_intent_hash(std::string(32, 'b'));
  EXPECT_EQ(coordinator->Prepare(other).error().Message(), "host transition identity mismatch");
  EXPECT_TRUE(coordinator->Query(other).error().SameAs(ErrIdentityMismatch()));
  // Revision 3 is the current one (created, one stop, prepared), so the error cannot come from a
  // stale revision.
  EXPECT_TRUE(coordinator->Restore(other, 3).error().SameAs(ErrIdentityMismatch()));
  // The log covers the whole test: of all the requests above, just the one valid Prepare reached
  // the runtime.
  EXPECT_EQ(runtime_->TakeCalls(), std::vector<std::string>{"stop backup"});
}

TEST_F(CoordinatorTest, FailedPreparationAndItsRestoration) {
  // "stray" runs without ever having completed a start: it is stopped first.
  runtime_->start_order = {"database", "idle", "flaky", "slow", "gone", "actions"};
  runtime_->running = {"database", "flaky", "slow", "gone", "actions", "stray"};
  // The snapshot lists "gone" as running, but it is no longer there when its turn comes.
  runtime_->vanish_after_snapshot = {"gone"};
  runtime_->stop_errors["flaky"] = core::Error("stop failed: permission denied");
  // This error carries ErrTimedOut, while the one for "flaky" is text alone. That is the
  // difference between the outcomes "timed out" and "failed" expected below.
  runtime_->stop_errors["slow"] = core::Error(
      "host transition operation timed out: graceful plugin stop deadline missed", ErrTimedOut());
  auto coordinator = Open();
  const auto id = TestIdentity();
  auto prepared = coordinator->Prepare(id);
  // Plugins that cannot be stopped do not make the request itself fail: the trouble is recorded in
  // the receipt, which is returned as a success.
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(prepared->state(), actions::HOST_TRANSITION_RECEIPT_STATE_PREPARATION_FAILED);
  EXPECT_EQ(prepared->failure().stable_code(), "plugin_preparation_incomplete");
  EXPECT_EQ(prepared->failure().classification(),
            actions::FAILURE_CLASSIFICATION_DEPENDENCY_UNAVAILABLE);
  EXPECT_EQ(prepared->failure().redacted_detail(),
            "one or more workload plugins could not be stopped");
  // "gone" counts among the four settled stops although no stop was called for it. "idle" and the
  // two preserved plugins add no revision, being settled from the start.
  EXPECT_EQ(prepared->revision(), 6u);  // created, four settled stops, final
  ExpectPlugins(*prepared,
                {{"stray", kStopped, kNotRequested, 1, 0, ""},
                 {"actions", kPreserved, kNotRequested, 2, 0, ""},
                 {"gone", kPrepTimedOut, kNotRequested, 3, 0, "plugin_stop_outcome_unconfirmed"},
                 {"slow", kPrepTimedOut, kNotRequested, 4, 0, "plugin_lifecycle_timed_out"},
                 {"flaky", kPrepFailed, kNotRequested, 5, 0, "plugin_lifecycle_failed"},
                 {"idle", kAlreadyStopped, kNotRequested, 6, 0, ""},
                 {"database", kPreserved, kNotRequested, 7, 0, ""}});
  // The receipt carries stable codes and fixed texts; the runtime's own wording, here "permission
  // denied", must not get into it.
  for (const auto& o : prepared->plugins()) {
    EXPECT_EQ(o.failure().redacted_detail().find("permission"), std::string::npos)
        << "error text leaked";
  }
  // "slow" fails before "flaky" is tried, so one failed stop does not end the pass. "gone" is
  // missing because it had already left.
  EXPECT_EQ(runtime_->TakeCalls(),
            (std::vector<std::string>{"stop stray", "stop slow", "stop flaky"}));
  EXPECT_FALSE(coordinator->Expected()) << "only a prepared transition is remembered";

  // Restoration starts what preparation tried to stop, highest order first.
  runtime_->stop_errors.clear();
  // Sets the scene for the restoration: "slow" is still up after its timed-out stop, while "flaky"
  // has gone down although its stop was reported as failed.
  runtime_->running = {"database", "actions", "slow"};
  runtime_->start_errors["gone"] = core::Error("no plugin versions found for gone");
  auto restored = coordinator->Restore(id, 6);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(restored->state(), actions::HOST_TRANSITION_RECEIPT_STATE_RESTORATION_FAILED);
  EXPECT_EQ(restored->failure().stable_code(), "plugin_restoration_incomplete");
  EXPECT_EQ(restored->revision(), 12u);  // restoring, four settled, final
  // The four plugins that preparation tried to stop are numbered in reverse: preparation orders 5,
  // 4, 3, 1 become restoration orders 1, 2, 3, 4. "idle" was down before the transition and stays
  // down. A successful start clears the failure left by preparation, as for "flaky"; finding the
  // plugin already running keeps it, as for "slow".
  ExpectPlugins(*restored,
                {{"stray", kStopped, kStarted, 1, 4, ""},
                 {"actions", kPreserved, kNotRequested, 2, 0, ""},
                 {"gone", kPrepTimedOut, kRestFailed, 3, 3, "plugin_lifecycle_failed"},
                 {"slow", kPrepTimedOut, kAlreadyRunning, 4, 2, "plugin_lifecycle_timed_out"},
                 {"flaky", kPrepFailed, kStarted, 5, 1, ""},
                 {"idle", kAlreadyStopped, kNotRequested, 6, 0, ""},
                 {"database", kPreserved, kNotRequested, 7, 0, ""}});
  // "slow" needs no start, and the failure of "gone" does not keep "stray" from being started.
  EXPECT_EQ(runtime_->TakeCalls(),
            (std::vector<std::string>{"start flaky", "start gone", "start stray"}));

  // At its revision, a failed restoration tries the failed starts again.
  runtime_->start_errors.clear();
  auto retried = coordinator->Restore(id, 12);
  ASSERT_TRUE(retried) << retried.error().Message();
  EXPECT_EQ(retried->state(), actions::HOST_TRANSITION_RECEIPT_STATE_RESTORED);
  EXPECT_FALSE(retried->has_failure());
  // Revision 12 plus three. The plugins settled by the first attempt add nothing.
  EXPECT_EQ(retried->revision(), 15u);  // restoring, one start, final
  // Index 2 is "gone", third in preparation order.
  EXPECT_EQ(retried->plugins(2).restoration(), kStarted);
  EXPECT_FALSE(retried->plugins(2).has_failure());
  // "flaky" and "stray" keep their earlier result and are not started twice.
  EXPECT_EQ(runtime_->TakeCalls(), std::vector<std::string>{"start gone"});
}

// Writes the half-finished receipt by hand, then lets a new coordinator pick it up from the file.
TEST_F(CoordinatorTest, InterruptedTransitionsContinueAfterARestart) {
  const auto id = TestIdentity();
  {
    // What a crash in the middle of a preparation leaves behind.
    auto store = FileHostTransitionStore::Open(path_);
    // This store lives in its own block and is closed before the coordinator opens the file. The
    // order matters, because a file store reads the file only when it is opened.
    ASSERT_TRUE(store);
    HostTransitionReceipt r;
    *r.mutable_identity() = id;
    // Created, then one settled stop: the state just after "monitoring" went down.
    r.set_revision(2);
    r.set_state(actions::HOST_TRANSITION_RECEIPT_STATE_PREPARING);
    auto add = [&](const char* name, actions::PluginPreparationOutcome p, uint32_t order) {
      auto* o = r.add_plugins();
      o->set_plugin_name(name);
      o->set_preparation(p);
      o->set_restoration(kNotRequested);
      o->set_preparation_order(order);
    };
    add("monitoring", kStopped, 1);
    // An unspecified preparation marks the stop that had not been settled, which is where Prepare
    // has to go on.
    add("backup", actions::PLUGIN_PREPARATION_OUTCOME_UNSPECIFIED, 2);
    add("database", kPreserved, 3);
    ASSERT_FALSE((*store)->Put(r));
  }
  runtime_->start_order = {"database"};
  runtime_->running = {"database"};
  auto coordinator = Open();
  // The revision is right but the preparation is unfinished, so this is an error and not a stale
  // answer.
  auto not_yet = coordinator->Restore(id, 2);
  ASSERT_FALSE(not_yet);
  EXPECT_EQ(
      not_yet.error().Message(),
      "host transition receipt is not restorable in state HOST_TRANSITION_RECEIPT_STATE_PREPARING");
  // An old revision gets the receipt back even in a state that cannot be restored: the revision is
  // compared before the state.
  auto stale = coordinator->Restore(id, 1);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->revision(), 2u);

  // The pending stop's plugin is gone: nobody saw it stop.
  auto prepared = coordinator->Prepare(id);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(prepared->state(), actions::HOST_TRANSITION_RECEIPT_STATE_PREPARATION_FAILED);
  // Revision 2 plus the settled "backup" plus the final state. "monitoring" keeps the stop
  // recorded before the restart.
  EXPECT_EQ(prepared->revision(), 4u);
  EXPECT_EQ(prepared->plugins(1).preparation(), kPrepTimedOut);
  EXPECT_EQ(prepared->plugins(1).failure().stable_code(), "plugin_stop_outcome_unconfirmed");
  EXPECT_TRUE(runtime_->TakeCalls().empty());

  // A restoration cut short: autostart brought "backup" back meanwhile.
  runtime_->running.insert("backup");
  runtime_->start_errors["monitoring"] = core::Error("no plugin versions found for monitoring");
  auto restoring = coordinator->Restore(id, 4);
  ASSERT_TRUE(restoring);
  EXPECT_EQ(restoring->state(), actions::HOST_TRANSITION_RECEIPT_STATE_RESTORATION_FAILED);
  // "backup" was never confirmed as stopped, yet restoration still covers it; it is found running
  // and needs no start.
  EXPECT_EQ(restoring->plugins(1).restoration(), kAlreadyRunning);
  EXPECT_EQ(restoring->plugins(0).restoration(), kRestFailed);
}

// The store fails every write after the first `writes_left`.
class FailingStore : public HostTransitionStore {
 public:
  explicit FailingStore(int writes_left) : writes_left_(writes_left) {}
  // Hands out a copy, so changes made by the coordinator reach the store only through Put.
  core::Result<std::optional<HostTransitionReceipt>> Get(const std::string& id) override {
    auto it = stored_.find(id);
    if (it == stored_.end()) return std::optional<HostTransitionReceipt>();
    return std::optional<HostTransitionReceipt>(it->second);
  }
  core::Error Put(const HostTransitionReceipt& r) override {
    // Compares first, then counts down. With 2 at the start, the calls see 2, 1 and 0: two succeed
    // and the third fails, as does every later one. A failed write leaves the stored receipt
    // unchanged.
    if (writes_left_-- <= 0) return core::Error("write host transition receipt store: disk full");
    stored_[r.identity().transition_id()] = r;
    return core::Error();
  }

 private:
  int writes_left_;
  std::map<std::string, HostTransitionReceipt> stored_;
};

// No start order is set, so both plugins count as never having completed a start; "monitoring" is
// then stopped before "backup".
TEST_F(CoordinatorTest, AFailedWriteFailsTheRequest) {
  runtime_->running = {"backup", "monitoring"};
  {
    // With no writes allowed, storing the new receipt already fails, and the request ends there.
    HostTransitionCoordinator coordinator(std::make_unique<FailingStore>(0), runtime_, clock_);
    auto r = coordinator.Prepare(TestIdentity());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "write host transition receipt store: disk full");
    EXPECT_TRUE(runtime_->TakeCalls().empty())
        << "nothing may be stopped before the receipt is durable";
  }
  auto store = std::make_unique<FailingStore>(2);  // creation and the first stop
  HostTransitionCoordinator coordinator(std::move(store), runtime_, clock_);
  EXPECT_FALSE(coordinator.Prepare(TestIdentity()));
  // "backup" was stopped before the write of its outcome failed. After such an error the runtime
  // can be one stop ahead of the stored receipt.
  EXPECT_EQ(runtime_->TakeCalls(), (std::vector<std::string>{"stop monitoring", "stop backup"}));
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime::host_transition
