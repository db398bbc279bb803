/*
 * Walks a stored receipt from PREPARING to PREPARED or PREPARATION_FAILED, and on a restore
 * through RESTORING to RESTORED or RESTORATION_FAILED. The per-plugin outcomes in the receipt are
 * the work list: both loops act only on entries still marked as pending, so an interrupted run
 * resumes by reading the receipt again. Each change raises the revision and is written before the
 * next plugin is touched. Runtime errors become fixed evidence in the receipt, while store errors
 * end the call at once and leave the last written receipt as the point to continue from.
 */
#include "modules/plugin_runtime/host_transition/coordinator.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

namespace kelmoria::modules::plugin_runtime::host_transition {
namespace {

using actions::FailureClassification;
using actions::HostTransitionReceipt;
using actions::HostTransitionReceiptState;
using actions::PluginHostTransitionOutcome;
using actions::PluginPreparationOutcome;
using actions::PluginRestorationOutcome;

// Kept running through a transition: the transition itself depends on them.
const std::set<std::string>& PreservedDependencies() {
  static const std::set<std::string> names = {"actions", "api-gateway", "database"};
  return names;
}

// Holds plain pointers to string literals, so the table below can be constexpr and needs no
// cleanup.
struct Evidence {
  FailureClassification classification;
  const char* code;
  const char* detail;
};
// Used when Stop reports it and also when a pending plugin is no longer running at the time its
// turn comes.
constexpr Evidence kStopUnconfirmed{actions::FAILURE_CLASSIFICATION_TIMEOUT,
                                    "plugin_stop_outcome_unconfirmed",
                                    "plugin stop completion was not durably confirmed"};
constexpr Evidence kLifecycleTimedOut{actions::FAILURE_CLASSIFICATION_TIMEOUT,
                                      "plugin_lifecycle_timed_out",
                                      "plugin lifecycle operation exceeded its bounded deadline"};
constexpr Evidence kLifecycleFailed{actions::FAILURE_CLASSIFICATION_DEPENDENCY_UNAVAILABLE,
                                    "plugin_lifecycle_failed", "plugin lifecycle operation failed"};
constexpr Evidence kPreparationIncomplete{actions::FAILURE_CLASSIFICATION_DEPENDENCY_UNAVAILABLE,
                                          "plugin_preparation_incomplete",
                                          "one or more workload plugins could not be stopped"};
constexpr Evidence kRestorationIncomplete{
    actions::FAILURE_CLASSIFICATION_DEPENDENCY_UNAVAILABLE, "plugin_restoration_incomplete",
    "one or more drained workload plugins could not be restored"};

void SetEvidence(actions::FailureEvidence* f, const Evidence& e) {
  f->set_classification(e.classification);
  f->set_stable_code(e.code);
  f->set_redacted_detail(e.detail);
}

// The evidence never carries the error's own text: it may leave the host.
void MapStop(const core::Error& err, PluginHostTransitionOutcome* o) {
  // Both timeout branches give TIMED_OUT and differ only in the evidence code. Is() is used
  // because the lifecycle may return ErrTimedOut() wrapped.
  if (!err) {
    o->set_preparation(actions::PLUGIN_PREPARATION_OUTCOME_STOPPED);
    o->clear_failure();
  } else if (err.Is(ErrStopOutcomeUnconfirmed())) {
    o->set_preparation(actions::PLUGIN_PREPARATION_OUTCOME_TIMED_OUT);
    SetEvidence(o->mutable_failure(), kStopUnconfirmed);
  } else if (err.Is(ErrTimedOut())) {
    o->set_preparation(actions::PLUGIN_PREPARATION_OUTCOME_TIMED_OUT);
    SetEvidence(o->mutable_failure(), kLifecycleTimedOut);
  } else {
    o->set_preparation(actions::PLUGIN_PREPARATION_OUTCOME_FAILED);
    SetEvidence(o->mutable_failure(), kLifecycleFailed);
  }
}

// A plugin entry has one failure field for both phases, so a successful start also erases the
// evidence of an earlier failed stop. The preparation outcome itself stays.
void MapStart(const core::Error& err, PluginHostTransitionOutcome* o) {
  if (!err) {
    o->set_restoration(actions::PLUGIN_RESTORATION_OUTCOME_STARTED);
    o->clear_failure();
  } else if (err.Is(ErrTimedOut())) {
    o->set_restoration(actions::PLUGIN_RESTORATION_OUTCOME_TIMED_OUT);
    SetEvidence(o->mutable_failure(), kLifecycleTimedOut);
  } else {
    o->set_restoration(actions::PLUGIN_RESTORATION_OUTCOME_FAILED);
    SetEvidence(o->mutable_failure(), kLifecycleFailed);
  }
}

std::set<std::string> RunningNames(const std::vector<HostTransitionPlugin>& snapshot) {
  std::set<std::string> out;
  for (const auto& p : snapshot) {
    if (p.running) out.insert(p.name);
  }
  return out;
}

// UNSPECIFIED is not counted here: it marks a stop still to be done, not one that went wrong.
bool FailedOrTimedOut(PluginPreparationOutcome p) {
  return p == actions::PLUGIN_PREPARATION_OUTCOME_FAILED ||
         p == actions::PLUGIN_PREPARATION_OUTCOME_TIMED_OUT;
}
bool FailedOrTimedOut(PluginRestorationOutcome r) {
  return r == actions::PLUGIN_RESTORATION_OUTCOME_FAILED ||
         r == actions::PLUGIN_RESTORATION_OUTCOME_TIMED_OUT;
}

}  // namespace

const core::Error& ErrNotFound() {
  static const core::Error err("host transition not found");
  return err;
}
const core::Error& ErrIdentityMismatch() {
  static const core::Error err("host transition identity mismatch");
  return err;
}
const core::Error& ErrInvalidIdentity() {
  static const core::Error err("invalid host transition identity");
  return err;
}
const core::Error& ErrTimedOut() {
  static const core::Error err("host transition operation timed out");
  return err;
}
const core::Error& ErrStopOutcomeUnconfirmed() {
  static const core::Error err("host transition plugin stop outcome unconfirmed");
  return err;
}

core::Error ValidateIdentity(const actions::HostTransitionIdentity* id) {
  // The null test must stay first, since the later operands dereference the pointer. The hash is
  // measured in raw bytes, so a 64-character hex form of it is refused.
  if (id == nullptr || id->protocol_version() != "v1" || id->transition_id().empty() ||
      id->action_execution_id().empty() ||
      id->action_type() != actions::ACTION_TYPE_SYSTEM_REBOOT ||
      id->canonical_intent_hash().size() != 32) {
    return ErrInvalidIdentity();
  }
  return core::Error();
}

bool SameIdentity(const actions::HostTransitionIdentity& a,
                  const actions::HostTransitionIdentity& b) {
  return a.protocol_version() == b.protocol_version() && a.transition_id() == b.transition_id() &&
         a.action_execution_id() == b.action_execution_id() && a.action_type() == b.action_type() &&
         a.canonical_intent_hash() == b.canonical_intent_hash();
}

std::string StateName(int state) {
  // The number may come from a stored receipt and lie outside the declared values; an undeclared
  // 99 gives "99".
  if (actions::HostTransitionReceiptState_IsValid(state)) {
    return actions::HostTransitionReceiptState_Name(static_cast<HostTransitionReceiptState>(state));
  }
  return std::to_string(state);
}

HostTransitionCoordinator::HostTransitionCoordinator(
    std::unique_ptr<HostTransitionStore> store, std::shared_ptr<HostTransitionLifecycle> lifecycle,
    core::Clock& clock)
    : store_(std::move(store)), lifecycle_(std::move(lifecycle)), clock_(clock) {}

// Division truncates toward zero, but a Timestamp needs nanos from 0 to 999999999 even before the
// epoch. For -1500000000 ns the division gives -1 s and -500000000 ns, which the last step turns
// into -2 s and 500000000 ns.
void HostTransitionCoordinator::Stamp(google::protobuf::Timestamp* ts) const {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  ts->set_seconds(ns / 1000000000);
  ts->set_nanos(static_cast<int32_t>(ns % 1000000000));
  if (ts->nanos() < 0) {
    ts->set_seconds(ts->seconds() - 1);
    ts->set_nanos(ts->nanos() + 1000000000);
  }
}

// The caller's copy is changed before the write. When Put fails, that copy is ahead of what was
// last written, so callers drop it and return the error.
core::Error HostTransitionCoordinator::AdvanceLocked(HostTransitionReceipt& receipt) {
  receipt.set_revision(receipt.revision() + 1);
  Stamp(receipt.mutable_updated_at());
  return store_->Put(receipt);
}

void HostTransitionCoordinator::RememberExpectedLocked(const HostTransitionReceipt& receipt) {
  // Other states leave the remembered transition as it is; they do not clear it.
  if (receipt.state() != actions::HOST_TRANSITION_RECEIPT_STATE_PREPARED) return;
  expected_ = Expectation{receipt.identity(), receipt.revision()};
}

core::Result<HostTransitionReceipt> HostTransitionCoordinator::LoadLocked(
    const actions::HostTransitionIdentity& identity) {
  auto got = store_->Get(identity.transition_id());
  if (!got) return core::Unexpected(got.error());
  // Two layers are unwrapped: the outer one says whether the read worked, the inner one whether a
  // receipt exists for the id.
  if (!got->has_value()) return core::Unexpected(ErrNotFound());
  if (!SameIdentity((*got)->identity(), identity)) return core::Unexpected(ErrIdentityMismatch());
  return std::move(**got);
}

std::optional<HostTransitionCoordinator::Expectation> HostTransitionCoordinator::Expected() {
  core::MutexLock lock(mu_);
  return expected_;
}

core::Result<HostTransitionReceipt> HostTransitionCoordinator::Prepare(
    const actions::HostTransitionIdentity& identity) {
  if (core::Error err = ValidateIdentity(&identity)) return core::Unexpected(err);
  // Held until the return, so two calls with one id cannot both find no receipt and both create
  // one. The second waits, then gets the receipt the first left behind.
  core::MutexLock preparation(preparation_mu_);
  // Carries an unfinished receipt out of the inner block, because ContinuePreparation takes mu_
  // itself and must be entered without it.
  std::optional<HostTransitionReceipt> pending;
  {
    core::MutexLock lock(mu_);
    auto got = store_->Get(identity.transition_id());
    if (!got) return core::Unexpected(got.error());
    if (got->has_value()) {
      HostTransitionReceipt& stored = **got;
      if (!SameIdentity(stored.identity(), identity))
        return core::Unexpected(ErrIdentityMismatch());
      if (stored.state() != actions::HOST_TRANSITION_RECEIPT_STATE_PREPARING) {
        // Sets the in-memory expectation again after a restart, when the receipt is already
        // PREPARED.
        RememberExpectedLocked(stored);
        return std::move(stored);
      }
      pending = std::move(stored);
    }
  }
  if (pending) return ContinuePreparation(std::move(*pending));

  HostTransitionReceipt receipt;
  *receipt.mutable_identity() = identity;
  // Each pending plugin adds one and the final state adds one more: with three plugins to stop, an
  // uninterrupted preparation ends at revision 5.
  receipt.set_revision(1);
  receipt.set_state(actions::HOST_TRANSITION_RECEIPT_STATE_PREPARING);
  Stamp(receipt.mutable_created_at());
  *receipt.mutable_updated_at() = receipt.created_at();
  // Last started first; the running plugins outside the start order come
  // last in the snapshot, so they are stopped first.
  std::vector<HostTransitionPlugin> snapshot = lifecycle_->Snapshot();
  uint32_t order = 0;
  // For a snapshot of database, a, b, c, all running, the orders are c 1, b 2, a 3 and database 4.
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
    PluginHostTransitionOutcome* o = receipt.add_plugins();
    o->set_plugin_name(it->name);
    o->set_preparation_order(++order);
    o->set_restoration(actions::PLUGIN_RESTORATION_OUTCOME_NOT_REQUESTED);
    // Tested before the preserved names, so a stopped "database" is recorded as ALREADY_STOPPED.
    // Neither of these two outcomes is picked up by a restoration.
    if (!it->running) {
      o->set_preparation(actions::PLUGIN_PREPARATION_OUTCOME_ALREADY_STOPPED);
    } else if (PreservedDependencies().contains(it->name)) {
      o->set_preparation(actions::PLUGIN_PREPARATION_OUTCOME_PRESERVED_DEPENDENCY);
    } else {
      // UNSPECIFIED is the mark by which ContinuePreparation finds the plugins it still has to
      // stop.
      o->set_preparation(actions::PLUGIN_PREPARATION_OUTCOME_UNSPECIFIED);
    }
  }
  {
    core::MutexLock lock(mu_);
    // The full list must be stored before the first stop. Otherwise a restart midway would take a
    // new snapshot, record the plugins already stopped as ALREADY_STOPPED, and never start them
    // again.
    if (core::Error err = store_->Put(receipt)) return core::Unexpected(err);
  }
  return ContinuePreparation(std::move(receipt));
}

core::Result<HostTransitionReceipt> HostTransitionCoordinator::ContinuePreparation(
    HostTransitionReceipt receipt) {
  const std::set<std::string> running = RunningNames(lifecycle_->Snapshot());
  for (int i = 0; i < receipt.plugins_size(); ++i) {
    PluginHostTransitionOutcome* o = receipt.mutable_plugins(i);
    // Entries settled by an earlier, interrupted run keep their outcome.
    if (o->preparation() != actions::PLUGIN_PREPARATION_OUTCOME_UNSPECIFIED) continue;
    // A crash between a stop and its write leads to the else branch: the entry is still pending
    // but the plugin is gone. TIMED_OUT makes the preparation fail, yet still counts as drained,
    // so a restoration starts the plugin.
    if (running.contains(o->plugin_name())) {
      // Runs without mu_, so Query and Expected() can answer during a slow stop. A failed stop
      // does not end the loop; the remaining plugins are still tried.
      MapStop(lifecycle_->Stop(o->plugin_name()), o);
    } else {
      // It went away after the receipt was made: nobody saw it stop.
      o->set_preparation(actions::PLUGIN_PREPARATION_OUTCOME_TIMED_OUT);
      SetEvidence(o->mutable_failure(), kStopUnconfirmed);
    }
    core::MutexLock lock(mu_);
    // On a write error the stored receipt is still PREPARING, so the next Prepare with this
    // identity continues from the last saved outcome.
    if (core::Error err = AdvanceLocked(receipt)) return core::Unexpected(err);
  }
  core::MutexLock lock(mu_);
  // Judged from the receipt rather than from a flag of this run, so failures recorded before an
  // interruption count too.
  bool incomplete = std::any_of(receipt.plugins().begin(), receipt.plugins().end(),
                                [](const auto& o) { return FailedOrTimedOut(o.preparation()); });
  if (incomplete) {
    receipt.set_state(actions::HOST_TRANSITION_RECEIPT_STATE_PREPARATION_FAILED);
    SetEvidence(receipt.mutable_failure(), kPreparationIncomplete);
  } else {
    receipt.set_state(actions::HOST_TRANSITION_RECEIPT_STATE_PREPARED);
  }
  if (core::Error err = AdvanceLocked(receipt)) return core::Unexpected(err);
  // Comes after the write, so the expectation holds the stored final revision and is never set for
  // a state that was not saved.
  RememberExpectedLocked(receipt);
  return receipt;
}

core::Result<HostTransitionReceipt> HostTransitionCoordinator::Query(
    const actions::HostTransitionIdentity& identity) {
  core::MutexLock lock(mu_);
  if (core::Error err = ValidateIdentity(&identity)) return core::Unexpected(err);
  auto receipt = LoadLocked(identity);
  if (!receipt) return receipt;
  // A query also renews the expectation, which is lost with the process.
  RememberExpectedLocked(*receipt);
  return receipt;
}

core::Result<HostTransitionReceipt> HostTransitionCoordinator::Restore(
    const actions::HostTransitionIdentity& identity, uint64_t expected_revision) {
  core::MutexLock lock(mu_);
  if (core::Error err = ValidateIdentity(&identity)) return core::Unexpected(err);
  auto loaded = LoadLocked(identity);
  if (!loaded) return loaded;
  HostTransitionReceipt receipt = std::move(*loaded);
  // Guards against a caller acting on an outdated receipt. RESTORED and RESTORING ignore it.
  const bool current = expected_revision == receipt.revision();
  switch (receipt.state()) {
    case actions::HOST_TRANSITION_RECEIPT_STATE_RESTORED:
      return receipt;
    case actions::HOST_TRANSITION_RECEIPT_STATE_RESTORING:
      // The revision cannot be required here, because the restoration itself raises it. A restore
      // asked at revision 5 stores RESTORING as 6 and adds one per plugin, so a repeated call with
      // 5 would never match.
      return ContinueRestorationLocked(std::move(receipt));
    case actions::HOST_TRANSITION_RECEIPT_STATE_RESTORATION_FAILED:
      if (!current) return receipt;
      // Only failed starts become pending again; plugins already STARTED or ALREADY_RUNNING are
      // not started a second time.
      for (auto& o : *receipt.mutable_plugins()) {
        if (FailedOrTimedOut(o.restoration())) {
          o.set_restoration(actions::PLUGIN_RESTORATION_OUTCOME_NOT_REQUESTED);
          o.clear_failure();
        }
      }
      break;
    case actions::HOST_TRANSITION_RECEIPT_STATE_PREPARED:
    // A failed preparation is restorable because some of its plugins may well have been stopped.
    case actions::HOST_TRANSITION_RECEIPT_STATE_PREPARATION_FAILED:
      if (!current) return receipt;
      break;
    case actions::HOST_TRANSITION_RECEIPT_STATE_PREPARING:
      if (!current) return receipt;
      [[fallthrough]];
    default:
      // A state this core never writes cannot be restored either.
      return core::Unexpected(core::Errorf("host transition receipt is not restorable in state {}",
                                           StateName(receipt.state())));
  }
  receipt.set_state(actions::HOST_TRANSITION_RECEIPT_STATE_RESTORING);
  receipt.clear_failure();
  // RESTORING is stored before the first start, so a call after an interruption takes the
  // continuing branch above.
  if (core::Error err = AdvanceLocked(receipt)) return core::Unexpected(err);
  return ContinueRestorationLocked(std::move(receipt));
}

core::Result<HostTransitionReceipt> HostTransitionCoordinator::ContinueRestorationLocked(
    HostTransitionReceipt receipt) {
  // Holds indexes, so sorting leaves the receipt's own plugin order alone. A failed or timed-out
  // stop is included since the plugin may be down; one that still runs is sorted out by the
  // snapshot below.
  std::vector<int> drained;
  for (int i = 0; i < receipt.plugins_size(); ++i) {
    auto p = receipt.plugins(i).preparation();
    if (p == actions::PLUGIN_PREPARATION_OUTCOME_STOPPED || FailedOrTimedOut(p))
      drained.push_back(i);
  }
  // The last stopped comes back first: the first-start order again.
  std::stable_sort(drained.begin(), drained.end(), [&](int a, int b) {
    // With c 1, b 2 and a 3 from the preparation, the starts run a, b, c.
    return receipt.plugins(a).preparation_order() > receipt.plugins(b).preparation_order();
  });
  const std::set<std::string> running = RunningNames(lifecycle_->Snapshot());
  bool failed = false;
  uint32_t k = 0;
  for (int idx : drained) {
    // Counts settled entries too, so a resumed restoration gives the remaining plugins the same
    // order numbers as an unbroken one.
    ++k;
    PluginHostTransitionOutcome* o = receipt.mutable_plugins(idx);
    if (o->restoration() == actions::PLUGIN_RESTORATION_OUTCOME_NOT_REQUESTED) {
      o->set_restoration_order(k);
      if (running.contains(o->plugin_name())) {
        // Not a failure, and the evidence of an earlier failed stop stays in the entry.
        o->set_restoration(actions::PLUGIN_RESTORATION_OUTCOME_ALREADY_RUNNING);
      } else {
        core::Error err = lifecycle_->Start(o->plugin_name());
        MapStart(err, o);
        failed = failed || static_cast<bool>(err);
      }
      if (core::Error err = AdvanceLocked(receipt)) return core::Unexpected(err);
    } else if (FailedOrTimedOut(o->restoration())) {
      // Met when an interrupted run had already recorded a failed start. It is not retried here
      // but still decides the final state; a later Restore at the current revision makes it
      // pending again.
      failed = true;
    }
  }
  if (failed) {
    receipt.set_state(actions::HOST_TRANSITION_RECEIPT_STATE_RESTORATION_FAILED);
    SetEvidence(receipt.mutable_failure(), kRestorationIncomplete);
  } else {
    receipt.set_state(actions::HOST_TRANSITION_RECEIPT_STATE_RESTORED);
  }
  if (core::Error err = AdvanceLocked(receipt)) return core::Unexpected(err);
  // Reached only once the final state is stored, after a failed restoration as well as a complete
  // one; an earlier write error leaves the expectation in place.
  expected_.reset();
  return receipt;
}

}  // namespace kelmoria::modules::plugin_runtime::host_transition
