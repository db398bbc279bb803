// Restart blockers and parked changes of running plugins.
//
// Before the plugin manager stops a running plugin to change it (an
// upgrade, the stop of a plugin that left the roster, the switch of a
// roster plugin to on-demand) it asks whether the plugin itself, or a
// running plugin that depends on it, reports a busy workload. The busy one
// that wins is the blocker; the change is then parked, at most one per
// plugin, under a random version-4 UUID that changes whenever the change's
// meaning does. The runtime learns of every parked change through
// "set_pending_upgrade" and of its end through "clear_pending_upgrade"
// (clears retried at every sweep). A sweep carries a change out once
// nothing blocks it or once its capped deadline has passed; an operator
// can force one with its current id (ForceApply).
//
// Threads: every entry point that changes records is called with the
// plugin manager's reconcile lock held by the caller (the reconcile pass,
// the idle sweep, force-apply handling, module start), so changes happen
// one at a time and bus requests may be made freely. The engine's own lock
// guards only the record maps and is never held across a bus request, a
// hook or a file operation; HasDeferrals, Find, Snapshot and SetOnParked
// may be called from any thread.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_DEFERRAL_DEFERRAL_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_DEFERRAL_DEFERRAL_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/message_bus.h"
#include "core/mutex.h"
#include "core/random.h"
#include "lifecyclepolicy/lifecyclepolicy.h"
#include "logging/logger.h"
#include "modules/plugin_manager/repository/restart_gate.h"
#include "packagestore/manifest.h"
#include "plugincontrol/messages.h"

namespace kelmoria::modules::plugin_manager {

// The busy plugin that holds a change back.
struct RestartBlocker {
  std::string plugin;
  std::string workload_class;  // as reported
  std::string detail;
  std::chrono::seconds cap{0};  // the class's deferral cap
  bool uncapped = false;        // cap <= 0: no time limit
};

inline constexpr char kReasonUpgrade[] = "upgrade";
inline constexpr char kReasonAutostartRemoval[] = "autostart-removal";

// One parked change.
struct PendingDeferral {
  std::string deferral_id;  // canonical lower-case UUID
  std::string plugin;
  std::string running_version;  // the fallback; empty for a pure removal
  std::string target_version;   // empty for a pure removal
  bool removal_requested = false;
  // The last blocker's.
  std::string workload_class;
  std::string detail;
  std::string blocking_plugin;
  // The first moment a capped blocker held this change, and the moment
  // from which it is forced; unset while never bounded.
  std::optional<core::Clock::WallTime> bounded_at;
  std::optional<core::Clock::WallTime> deadline;
  bool uncapped_blocked = false;
  // The cap the current deadline was computed from.
  std::optional<std::chrono::seconds> bounded_cap;

  // "autostart-removal" or "upgrade".
  std::string Reason() const {
    return removal_requested ? kReasonAutostartRemoval : kReasonUpgrade;
  }
};

// The plugin and every node of `graph` that depends on it, directly or
// through others, sorted by name; empty when `plugin` is not a node.
std::vector<std::string> ReverseDependencyClosure(
    const std::map<std::string, std::vector<std::string>>& graph, const std::string& plugin);

// "uncapped" when the change is held without a limit or has no deadline;
// otherwise the deadline in RFC 3339 form to the second, in UTC ("Z").
std::string DeadlineLogValue(const PendingDeferral& d);

// The first `max` bytes of `text`, shortened further so that no UTF-8
// character is split: a split one would make the pending status
// unencodable and the operator could never see the deferral id.
std::string TruncateUtf8(std::string_view text, size_t max);

// A random version-4 UUID in canonical lower-case form; the bytes come from
// `random` when given (tests), otherwise from the cryptographic source.
core::Result<std::string> NextDeferralID(core::Random* random = nullptr);

// The pending status of a record as "set_pending_upgrade" carries it
// (detail cut to 80 bytes; no deadline when unbounded or uncapped).
plugincontrol::PendingUpgradeStatus PendingStatusOf(const PendingDeferral& d);

// What the engine uses of the rest of the plugin manager. Every hook is
// required; each is called without the engine's lock.
struct DeferralHooks {
  // The version the running instance reports; nullopt when not running.
  std::function<std::optional<std::string>(const std::string& plugin)> running_version;
  // Whether the runtime has an instance of the plugin.
  std::function<bool(const std::string& plugin)> is_running;
  // Stops the plugin's instance (with its workload grace).
  std::function<core::Error(const std::string& plugin)> stop_plugin;
  // Starts `target`; on failure points back at and starts `fallback`.
  std::function<core::Error(const std::string& plugin, const std::string& target,
                            const std::string& fallback)>
      start_version_with_rollback;
  // The plugin leaves the tracked roster names.
  std::function<void(const std::string& plugin)> forget_delisted;
  // Downloads and installs a catalog version into its version folder.
  std::function<core::Error(const std::string& plugin, const std::string& version,
                            const packagestore::RepoVersion& entry, const std::string& version_dir)>
      download_version;
};

struct DeferralOptions {
  std::shared_ptr<core::MessageBus> bus;  // none: the runtime is unavailable
  std::string plugin_dir;
  core::Clock* clock = nullptr;    // none: the real clock
  core::Random* random = nullptr;  // none: the cryptographic source for ids
  // The lifecycle policy of a workload class; none: lifecyclepolicy::For.
  std::function<lifecyclepolicy::ClassPolicy(std::string_view)> policy;
  std::string platform;  // empty: the build's platform key
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(10);
  logging::Logger log;
  DeferralOptions();
};

// The plugin manager's restart gate.
class DeferralEngine final : public RestartGate {
 public:
  DeferralEngine(DeferralOptions options, DeferralHooks hooks);
  DeferralEngine(const DeferralEngine&) = delete;
  DeferralEngine& operator=(const DeferralEngine&) = delete;

  // Empties the records, the pending clears and the force-apply memory.
  void InitDeferralTracking();

  // The runtime's running list, sorted by name: "plugin runtime is
  // unavailable", "get running plugins: %w", "decode running plugins: %w",
  // "running plugin inventory contains an empty name or version",
  // "running plugin inventory contains duplicate plugin %q".
  core::Result<std::vector<plugincontrol::RunningPluginStatus>> GetRunningPlugins();

  // The winning busy plugin among `plugin` and its running dependents, or
  // none. Fails when the running set cannot be read or is inconsistent
  // (manifest, identity, platform, lifecycle metadata, graph).
  core::Result<std::optional<RestartBlocker>> EvaluateRestartBlocker(const std::string& plugin);

  // Called before an upgrade stops the plugin: true when the upgrade was
  // parked (the pointer then names `target` already) and the caller must
  // leave the plugin alone. "evaluate restart safety for %s: %w",
  // "failed to write active version for deferred upgrade: %w".
  core::Result<bool> MaybeDeferUpgrade(const std::string& plugin, const std::string& running,
                                       const std::string& target) override;

  // Parks the stop of a plugin that left the roster.
  void DeferDelistedStopWithBlocker(const std::string& plugin, const RestartBlocker& blocker);
  // The two steps the roster reconciliation takes for a running plugin
  // that left the roster: true when a blocker parked its stop, false when
  // it is free to stop; the evaluation's error as it is.
  core::Result<bool> DeferDelistedStop(const std::string& plugin);

  // One pass over every parked change, with the live roster.
  void SweepDeferrals(const std::vector<std::string>& roster);

  // Carries out the change `d` is a copy of, unless the record was
  // replaced meanwhile.
  void ApplyDeferral(const PendingDeferral& d);

  bool DeferralMatches(const std::string& plugin, const std::string& deferral_id) const;

  // The outcome of a force-apply that passed its checks.
  enum class ForceOutcome {
    kApplied,  // the current change was applied (it may still be parked)
    kRepeat,   // this id was already carried out by force: no effect
    kStale,    // another id is current, or no change and no memory
  };
  ForceOutcome ForceApply(const std::string& plugin, const std::string& deferral_id);

  // Switches a running roster plugin to its on-demand target: stage,
  // validate, point at it, and stop the resident instance once nothing
  // blocks it. `entry` is needed only when the target is not installed.
  core::Error ReconcileRunningNotDesired(const std::string& plugin, const std::string& running,
                                         const std::string& target,
                                         const packagestore::RepoVersion* entry,
                                         bool require_on_demand);
  // Whether the change's target version declares "on-demand" in its
  // installed manifest; false for anything unreadable.
  bool TargetIsOnDemand(const PendingDeferral& d) const;

  // Records or pending clears exist.
  bool HasDeferrals() const;
  // `on_parked` runs after every change is parked (on the parking thread,
  // without the engine's lock), so a sweep timer that stopped while nothing
  // was parked starts again; null: nobody is told. Replacing it waits for a
  // call in progress, so the one it replaces is never called after.
  void SetOnParked(std::function<void()> on_parked);
  std::optional<PendingDeferral> Find(const std::string& plugin) const;
  std::vector<PendingDeferral> Snapshot() const;
  std::set<std::string> PendingClears() const;

 private:
  std::string PluginPath(const std::string& plugin) const;
  core::Clock::WallTime Now() const;
  std::string NewID() const;
  lifecyclepolicy::ClassPolicy PolicyFor(std::string_view workload_class) const;

  struct Workload {
    bool busy = false;
    std::string workload_class;
    std::string detail;
  };
  Workload QueryWorkloadState(const std::string& plugin);

  // The parked change of `plugin`; one is opened under `fresh_id` when
  // there is none, and then the flag is true.
  std::pair<PendingDeferral&, bool> OpenDeferralLocked(const std::string& plugin,
                                                       const std::string& fresh_id)
      KELMORIA_REQUIRES(mu_);
  PendingDeferral UpsertUpgradeDeferral(const std::string& plugin, const std::string& running,
                                        const std::string& target, const RestartBlocker& blocker);
  PendingDeferral UpsertNonResidentDeferral(const std::string& plugin, const std::string& running,
                                            const std::string& target,
                                            const std::optional<RestartBlocker>& blocker);
  core::Error StageSelectedVersion(const std::string& plugin, const std::string& version);
  void RefreshDeferralBlockerLocked(PendingDeferral& d, const RestartBlocker& blocker)
      KELMORIA_REQUIRES(mu_);
  PendingDeferral RefreshDeferralBlocker(const PendingDeferral& copy,
                                         const RestartBlocker& blocker);
  std::optional<PendingDeferral> ReconcilePresenceIntent(const PendingDeferral& d,
                                                         const std::set<std::string>& roster);
  void ClearDeferralIfMatch(const std::string& plugin, const std::string& deferral_id);
  void PushPendingStatus(const PendingDeferral& d);
  void TryClearPendingStatus(const std::string& plugin);
  void RetryPendingStatusClears();
  void PreservePreviousPointer(const std::string& plugin, std::string_view reason,
                               std::string_view action);
  // Calls on_parked_; never with mu_ held.
  void NoteParked();

  const DeferralOptions o_;
  const DeferralHooks hooks_;

  // `deferralsMu`: guards the three maps below; taken after the reconcile
  // lock, never across a bus request, a hook or a file operation.
  mutable core::Mutex mu_;
  // plugin -> its one parked change
  std::map<std::string, PendingDeferral> deferrals_ KELMORIA_GUARDED_BY(mu_);
  // plugins whose pending status the runtime has not confirmed cleared
  std::set<std::string> pending_status_clears_ KELMORIA_GUARDED_BY(mu_);
  // plugin -> the id last carried out by force, so a repeat is harmless
  std::map<std::string, std::string> last_force_applied_ KELMORIA_GUARDED_BY(mu_);

  // Guards on_parked_ and is held while it runs (so SetOnParked can wait
  // for a call); taken under the reconcile lock or alone, never with mu_.
  core::Mutex parked_mu_;
  std::function<void()> on_parked_ KELMORIA_GUARDED_BY(parked_mu_);
};

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_DEFERRAL_DEFERRAL_H_
