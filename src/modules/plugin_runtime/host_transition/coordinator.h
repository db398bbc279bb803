// HostTransitionCoordinator: prepares a host reboot by stopping the plugins
// that carry workloads (keeping "actions", "api-gateway" and "database"
// running), restores them afterwards, and records every step in the
// transition's durable receipt, so each operation can be asked again and a
// restarted agent continues where the receipt stands. It remembers the last
// transition it reported as prepared (memory only).
//
// The runtime is reached only through HostTransitionLifecycle, so the
// coordinator runs against a fake in tests.
//
// Threads: any. Locks: `preparation_mu_` for a whole preparation (its stops
// included), then `mu_` for the receipts and the expectation (held for a
// whole query and a whole restoration, its starts included, but only for
// the short reads and writes of a preparation), then the store's own lock.
// `mu_` is taken before the runtime's locks (snapshots, starts).
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_HOST_TRANSITION_COORDINATOR_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_HOST_TRANSITION_COORDINATOR_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions.pb.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "modules/plugin_runtime/host_transition/receipt_store.h"

namespace kelmoria::modules::plugin_runtime::host_transition {

// Fixed errors, matched by identity.
const core::Error& ErrNotFound();          // "host transition not found"
const core::Error& ErrIdentityMismatch();  // "host transition identity mismatch"
const core::Error& ErrInvalidIdentity();   // "invalid host transition identity"
const core::Error& ErrTimedOut();          // "host transition operation timed out"
const core::Error&
ErrStopOutcomeUnconfirmed();  // "host transition plugin stop outcome unconfirmed"

// One plugin as the runtime knows it.
struct HostTransitionPlugin {
  std::string name;
  bool running = false;
};

// What the coordinator needs of the runtime. Implementations are called
// from request tasks, under the coordinator's `mu_` for Snapshot and Start.
class HostTransitionLifecycle {
 public:
  virtual ~HostTransitionLifecycle() = default;
  // The start order's names (each once, running or not), then the running
  // names outside it in ascending byte order.
  virtual std::vector<HostTransitionPlugin> Snapshot() = 0;
  // Starts the plugin unless it runs. ErrTimedOut() (wrapped) when its
  // registration wait ran out.
  virtual core::Error Start(const std::string& name) = 0;
  // Stops the plugin's instance. ErrStopOutcomeUnconfirmed() when none
  // runs, ErrTimedOut() (wrapped) when the stop had to be forced.
  virtual core::Error Stop(const std::string& name) = 0;
};

// The identity check: present, protocol "v1", non-empty transition and
// action-execution ids, ACTION_TYPE_SYSTEM_REBOOT, a 32-byte intent hash;
// otherwise ErrInvalidIdentity().
core::Error ValidateIdentity(const actions::HostTransitionIdentity* identity);
// Field by field, all five fields.
bool SameIdentity(const actions::HostTransitionIdentity& a,
                  const actions::HostTransitionIdentity& b);
// The state's member name ("HOST_TRANSITION_RECEIPT_STATE_PREPARED"), or
// its number for one the schema does not declare.
std::string StateName(int state);

class HostTransitionCoordinator {
 public:
  // `clock` gives the receipts' time stamps and must outlive the coordinator.
  HostTransitionCoordinator(std::unique_ptr<HostTransitionStore> store,
                            std::shared_ptr<HostTransitionLifecycle> lifecycle, core::Clock& clock);
  HostTransitionCoordinator(const HostTransitionCoordinator&) = delete;
  HostTransitionCoordinator& operator=(const HostTransitionCoordinator&) = delete;

  // Creates the receipt (revision 1, PREPARING) and stops the pending
  // plugins one at a time, one durable write each, then ends PREPARED or
  // PREPARATION_FAILED. A receipt in another state comes back unchanged;
  // a PREPARING one is continued. ErrIdentityMismatch() for the same id
  // with another identity; store errors fail the request.
  core::Result<actions::HostTransitionReceipt> Prepare(
      const actions::HostTransitionIdentity& identity);
  // The stored receipt; ErrNotFound(), ErrIdentityMismatch(), store errors.
  core::Result<actions::HostTransitionReceipt> Query(
      const actions::HostTransitionIdentity& identity);
  // Starts the drained plugins again when `expected_revision` is the
  // receipt's (a RESTORING receipt continues whatever the revision);
  // otherwise the current receipt comes back unchanged. "host transition
  // receipt is not restorable in state %s" for a PREPARING receipt at its
  // revision.
  core::Result<actions::HostTransitionReceipt> Restore(
      const actions::HostTransitionIdentity& identity, uint64_t expected_revision);

  struct Expectation {
    actions::HostTransitionIdentity identity;
    uint64_t revision = 0;
  };
  // The remembered prepared transition; waits while a restoration runs.
  std::optional<Expectation> Expected();

 private:
  core::Result<actions::HostTransitionReceipt> ContinuePreparation(
      actions::HostTransitionReceipt receipt) KELMORIA_REQUIRES(preparation_mu_);
  // Caller holds mu_.
  core::Result<actions::HostTransitionReceipt> ContinueRestorationLocked(
      actions::HostTransitionReceipt receipt) KELMORIA_REQUIRES(mu_);
  core::Result<actions::HostTransitionReceipt> LoadLocked(
      const actions::HostTransitionIdentity& identity) KELMORIA_REQUIRES(mu_);
  core::Error AdvanceLocked(actions::HostTransitionReceipt& receipt) KELMORIA_REQUIRES(mu_);
  void RememberExpectedLocked(const actions::HostTransitionReceipt& receipt) KELMORIA_REQUIRES(mu_);
  void Stamp(google::protobuf::Timestamp* ts) const;

  const std::unique_ptr<HostTransitionStore> store_ KELMORIA_PT_GUARDED_BY(mu_);
  const std::shared_ptr<HostTransitionLifecycle> lifecycle_;
  core::Clock& clock_;

  core::Mutex preparation_mu_ KELMORIA_ACQUIRED_BEFORE(mu_);  // one preparation at a time
  core::Mutex mu_;  // guards the receipts' reads and writes and expected_
  std::optional<Expectation> expected_ KELMORIA_GUARDED_BY(mu_);
};

}  // namespace kelmoria::modules::plugin_runtime::host_transition

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_HOST_TRANSITION_COORDINATOR_H_
