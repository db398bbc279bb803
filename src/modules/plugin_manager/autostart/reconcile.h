// Keeps the running plugins in line with the autostart roster:
//
// - the autostart sequence, on every "autostart.begin": the start-time
//   roster resolved from the installed manifests, put in capability order
//   and sent as one "start_all_ordered"; what cannot start is logged;
// - what the reconcile pass (periodic and delayed checks,
//   "autostart.changed") does after its repository check: only when the
//   live roster is installed as a complete and consistent set, the missing
//   roster plugins started in order and the plugins removed from the
//   roster stopped (or their stop parked while a workload keeps them
//   busy); then the deferral sweep and the configuration janitor.
//
// What belongs to other parts of the plugin manager (the whole pass with
// its repository check, the stop of a plugin, deferrals, the janitor)
// comes in as hooks; an unset hook does nothing (a delisted stop is then
// never parked).
//
// Threads: every sequence, pass and sweep runs under the reconcile lock
// the module hands in, one at a time, and holds it across its bus
// requests. The roster-tracking lock is taken only under it and never
// across a request. The two listeners run on tasks of the module; the
// sweep on "workload.idle." belongs to the deferral listeners.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_AUTOSTART_RECONCILE_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_AUTOSTART_RECONCILE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/message_bus.h"
#include "core/mutex.h"
#include "logging/logger.h"
#include "modules/plugin_manager/autostart/autostart.h"
#include "modules/plugin_manager/autostart/event_listener.h"
#include "modules/plugin_manager/repository/install_decision.h"
#include "plugincontrol/client.h"

namespace kelmoria::modules::plugin_manager {

struct ReconcileHooks {
  // The whole reconcile pass (repository check included) for a trigger;
  // unset: this reconciler's part alone, under the reconcile lock.
  std::function<void(const std::string& trigger)> reconcile_pass;
  // The sweep of parked changes over the roster.
  std::function<void(const std::vector<std::string>& roster)> sweep_deferrals;
  // For a running plugin that left the roster: the restart blocker's
  // evaluation error, true when its stop was parked, false when it is
  // free to stop.
  std::function<core::Result<bool>(const std::string& plugin)> defer_delisted_stop;
  // Stops the running instance of a plugin.
  std::function<core::Error(const std::string& plugin)> stop_plugin;
  // The configuration janitor, last in every pass.
  std::function<void()> run_janitor;
  // "agent.plugins" as the configuration store holds it now; unset: the
  // agent settings built from the store at this moment.
  std::function<std::vector<std::string>()> live_roster;
};

struct ReconcilerOptions {
  std::shared_ptr<core::MessageBus> bus;  // none: nothing runs, nothing is started
  std::string plugin_dir;
  std::vector<std::string> start_roster;  // the roster read at module start
  logging::Logger log;
  core::Clock* clock = nullptr;         // none: the real clock
  core::Mutex* reconcile_mu = nullptr;  // the module's reconcile lock; required
  std::chrono::nanoseconds start_timeout = std::chrono::seconds(300);
  std::chrono::nanoseconds lookup_timeout = std::chrono::seconds(10);
  ReconcileHooks hooks;

  explicit ReconcilerOptions(logging::Logger logger) : log(std::move(logger)) {}
};

class RosterReconciler {
 public:
  explicit RosterReconciler(ReconcilerOptions options);
  ~RosterReconciler() { StopListeners(); }
  RosterReconciler(const RosterReconciler&) = delete;
  RosterReconciler& operator=(const RosterReconciler&) = delete;

  // The tracked names start as the start-time roster. Call before the
  // listeners start.
  void InitAutostartTracking();

  // One autostart sequence over the start-time roster. Fails with
  // "dependency resolution failed: %w", the context's error,
  // "start_all_ordered RPC failed: %w" or
  // "plugin startup sequence failed at plugin %s: %s"; a roster that
  // starts nothing is not a failure.
  core::Error StartAutostartSequence(const core::Context& ctx);

  // The reconcile pass after its repository check; `trigger` names its
  // cause in the logs. The caller holds the reconcile lock.
  void ReconcileAfterRepositoryPass(const std::string& trigger);

  // The installed-closure check, the start of the missing plugins and the
  // stop of the delisted ones; the first error ends it.
  core::Error ReconcileAutostartMembership(const std::vector<std::string>& roster);
  // "plugin '%s' is not in the resolved autostart closure",
  // "failed to marshal start request: %w", "start_all_ordered failed: %w".
  core::Error StartMissingPlugins(const std::vector<std::string>& order, const PluginSet& resolved);
  void StopDelistedPlugins(const std::vector<std::string>& roster);

  // The live roster, or the start-time roster when that is empty.
  std::vector<std::string> EffectiveAutostart() const;
  void ForgetDelisted(const std::string& plugin);
  // A look-up that failed for any reason but the runtime's "no such
  // instance" is unknown: the plugin is then neither started nor stopped.
  Running IsPluginRunning(const std::string& plugin) const;
  // Names on the roster at some time and not yet confirmed stopped since.
  std::set<std::string> Tracked() const;

  // Subscribes both listeners (before the module's Start returns).
  void OpenListeners();
  // Start the listeners, which run their actions on tasks of their own
  // until `ctx` ends, the socket closes or CloseListeners; return at once.
  void ListenForAutostartEvents(const core::Context& ctx);
  void ListenForAutostartConfigChanges(const core::Context& ctx);
  // Ends the listeners' receives.
  void CloseListeners();

  // OpenListeners, then both listeners, owned here, until `ctx` ends or
  // StopListeners; StopListeners returns once both have ended (a pass or
  // sequence in progress finishes first). From the module's Start and Stop
  // only.
  void StartListeners(const core::Context& ctx);
  void StopListeners();

 private:
  core::Mutex& reconcile_mu() const { return *o_.reconcile_mu; }
  core::Clock& clock() const { return *o_.clock; }

  ReconcilerOptions o_;
  plugincontrol::ControlClient control_;

  // Taken only after the reconcile lock, never across a bus request.
  mutable core::Mutex seen_mu_;
  std::set<std::string> autostart_seen_ KELMORIA_GUARDED_BY(seen_mu_);

  EventListener autostart_listener_;
  EventListener changes_listener_;
  core::CancelFunc cancel_listeners_;  // set by StartListeners
};

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_AUTOSTART_RECONCILE_H_
