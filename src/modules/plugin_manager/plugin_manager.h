// The plugin manager module "agent-core:plugin-manager". Its Start reads
// the settings through the configuration service, runs the start-up
// repository check (bounded, so a dead repository delays the agent by
// seconds, not minutes), repairs incomplete installations, prunes old
// versions and starts its tasks: the autostart and roster-change listeners
// and the periodic and delayed repository checkers.
//
// Structure: one RepositoryCheck holds the last verified catalog and runs
// every repository pass; one Upgrader stops and restarts plugins (and is
// what deferrals reuse); one RestartGate decides whether an upgrade waits;
// the reconcile lock serialises every pass, sequence, sweep and
// force-apply.
//
// Threads: Start and Stop come from the module controller. Passes run on
// the checkers' tasks under the reconcile lock; Stop waits for a pass in
// progress.
//
// Locks, in the order they are taken (a lock is only ever taken with
// locks above it held, never below); all are core::Mutex, checked by clang:
//
//  1. CheckTimers::mu_: the two checker tasks. Held by Start and across
//     Stop's joins of the tasks, which may be in a pass (below): a Stop
//     returns only once no pass runs, and a Start cannot race it. No pass
//     takes it.
//  2. PluginManagerModule::reconcile_mu_, the reconcile lock: guards no
//     field; it runs every repository pass, autostart sequence, roster
//     reconciliation, deferral sweep and force-apply one at a time. Held
//     across their bus requests ("start_all_ordered", "stop",
//     "get_plugin_instance_id", "get_workload_state", the pending-upgrade
//     pushes), the repository's downloads with their retry pauses and the
//     file writes, because each of them decides from the runtime's and the
//     disk's state read under it, which another pass must not change in
//     between. The runtime never
//     calls back into the plugin manager while it serves those requests, so
//     holding it cannot deadlock; a listener that wants it waits.
//  3. RosterReconciler::seen_mu_ (the names ever on the roster),
//     DeferralEngine::mu_ (the parked changes) and DeferralEngine::parked_mu_
//     (who is told of a parked change): taken under the reconcile lock or
//     alone, never together, never across a bus request, a hook or a file
//     operation. parked_mu_ is held while the listeners' report runs, which
//     takes sweep_mu_ (below).
//  4. Leaves, taken alone or under parked_mu_ and never across a call out:
//     RepositoryCheck::mu_ (the last verified index),
//     DeferralListeners::sweep_mu_ (the last sweep's time and the sweep
//     timer; held across the timer queue's Schedule, whose own lock is
//     innermost), EventListener::mu_ (its socket; closed outside it).
//
// Nothing holds any of them across a wait for a plugin process (the
// runtime does those) or a bus publish.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_PLUGIN_MANAGER_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_PLUGIN_MANAGER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/module.h"
#include "core/mutex.h"
#include "core/random.h"
#include "modules/plugin_manager/autostart/reconcile.h"
#include "modules/plugin_manager/deferral/deferral_service.h"
#include "modules/plugin_manager/repository/fetcher.h"
#include "modules/plugin_manager/repository/repository.h"
#include "modules/plugin_manager/repository/repository_check.h"
#include "modules/plugin_manager/repository/restart_gate.h"
#include "modules/plugin_manager/repository/upgrade.h"
#include "modules/plugin_manager/settings/check_timers.h"
#include "modules/plugin_manager/settings/settings.h"
#include "plugincontrol/client.h"

namespace kelmoria::modules::plugin_manager {

inline constexpr char kModuleName[] = "agent-core:plugin-manager";
// The source of every request of the plugin manager.
inline constexpr char kRequestSource[] = "plugin_manager";
// Versions kept per plugin after start-up.
inline constexpr int kVersionsKept = 3;

// What the module runs on; the defaults are the real ones.
struct PluginManagerOptions {
  core::Clock* clock = nullptr;    // none: the real clock
  core::Random* random = nullptr;  // none: the process's default source
  // The bound on the index and signature requests of the start-up check
  // and of the repair check.
  std::chrono::nanoseconds startup_check_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds download_retry_base = std::chrono::seconds(2);
  // Tests only: trust this authority instead of the system's roots, and
  // verify the index with this raw Ed25519 key instead of the built-in one.
  std::string ca_file;
  std::string public_key;
  std::string platform;  // empty: the build's platform key
};

class PluginManagerModule : public core::Module, public core::RpcHandlerProvider {
 public:
  explicit PluginManagerModule(PluginManagerOptions options = {});
  ~PluginManagerModule() override;

  std::string Name() const override { return kModuleName; }

  // Fails only with "no plugins configured (check config system)", "failed
  // to get plugin directory: %w" or "failed to create plugin directory:
  // %w"; a failed repository check never fails it.
  core::Error Start(const core::Context& ctx, const std::string& name,
                    std::shared_ptr<core::MessageBus> bus,
                    std::shared_ptr<const core::AgentConfigInterface> config,
                    std::shared_ptr<core::RpcManagerInterface> rpc) override;
  core::Error Stop() override;

  // "discover_plugin_updates" on "actions.v1.core".
  core::RpcHandlerTable GetRpcHandlers() override;

  // The reconcile pass of the checkers: the repository check with
  // "upgrade" under the reconcile lock, then the membership hook.
  void CheckAndStartMissing(const std::string& trigger);

  // --- hooks, set before Start ---------------------------------------
  // Replaces the deferral engine as the gate upgrades ask; none: the engine.
  void SetRestartGate(std::unique_ptr<RestartGate> gate);
  // The live roster; unset: the roster read at Start.
  void SetRosterSource(std::function<std::vector<std::string>()> roster);
  // What the reconcile pass does after its repository check, still under
  // the reconcile lock (start missing, stop delisted, sweeps).
  void SetAfterRepositoryPass(std::function<void(const std::string& trigger)> hook);
  // A running catalog plugin whose latest version is on-demand; unset:
  // the deferral engine's conversion.
  void SetReconcileRunningNotDesired(ReconcileRunningNotDesired hook);

  // --- after Start ------------------------------------------------------
  // The lock every pass, sequence, sweep and force-apply holds.
  core::Mutex& reconcile_mu() KELMORIA_RETURN_CAPABILITY(reconcile_mu_) { return reconcile_mu_; }
  RepositoryCheck* repository() { return repository_.get(); }
  Upgrader* upgrader() { return upgrader_.get(); }
  // Parked changes: the engine, its listeners and the gate.
  DeferralService* deferrals() { return deferrals_.get(); }
  const Settings& settings() const { return settings_; }
  // The autostart sequence, the rest of each pass and their listeners.
  RosterReconciler* reconciler() { return reconciler_.get(); }

 private:
  std::vector<std::string> Roster() const;
  // Start's steps after the settings: check, repair, prune.
  void RunStartupChecks(const core::Context& ctx);

  PluginManagerOptions options_;
  core::Clock& clock_;
  core::Random& random_;
  logging::Logger log_;

  // Set before Start, read by the tasks.
  std::unique_ptr<RestartGate> gate_;
  std::function<std::vector<std::string>()> roster_source_;
  std::function<void(const std::string&)> after_repository_pass_;
  ReconcileRunningNotDesired reconcile_running_not_desired_;

  // Built by Start, then read-only.
  Settings settings_;
  std::chrono::seconds start_request_timeout_{0};
  std::unique_ptr<Fetcher> fetcher_;
  std::unique_ptr<plugincontrol::ControlClient> control_;
  std::unique_ptr<PackageInstaller> installer_;
  std::unique_ptr<Upgrader> upgrader_;
  std::unique_ptr<RepositoryCheck> repository_;
  std::unique_ptr<DeferralService> deferrals_;
  std::unique_ptr<RosterReconciler> reconciler_;

  core::Mutex reconcile_mu_;  // see reconcile_mu() and the lock table
  CheckTimers timers_;
};

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_PLUGIN_MANAGER_H_
