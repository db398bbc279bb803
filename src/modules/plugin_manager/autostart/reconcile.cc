/*
 * Starts the plugins of the autostart roster and later keeps the running set in line with that
 * roster. A begin event runs the start sequence, which resolves installed versions, orders them by
 * dependency and sends one ordered start request. A change event leads to a membership pass, which
 * validates the whole roster, starts what is missing and then stops what was delisted. The start
 * sequence takes the reconcile lock itself, while the membership pass expects its caller to hold
 * it. Names that have been on the roster are remembered in a set under its own lock, so a plugin
 * that leaves the roster can be told from one that was never on it.
 */
#include "modules/plugin_manager/autostart/reconcile.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "config/settings.h"
#include "core/thread_name.h"
#include "logging/operational.h"
#include "modules/plugin_manager/repository/runtime_lookup.h"
#include "plugincontrol/names.h"

namespace kelmoria::modules::plugin_manager {
namespace {

logging::Value NameList(const std::vector<std::string>& names) {
  return logging::Value::List(std::vector<logging::Value>(names.begin(), names.end()));
}

// The texts fill ListenerSpec by position: three error lines, then subscribed, socket closed and
// shutting down. Two texts swapped would still compile.
ListenerSpec AutostartSpec() {
  return {plugincontrol::kEventExchange,
          {plugincontrol::kTopicAutostartBegin},
          "failed to subscribe to autostart events",
          "failed to configure autostart event socket",
          "error receiving autostart event",
          "listening for autostart.begin events...",
          "autostart event socket closed.",
          "autostart event listener shutting down."};
}

// The last three texts are empty, which turns off the listener's DEBUG lines; its error lines are
// still logged.
ListenerSpec ChangesSpec() {
  return {plugincontrol::kEventExchange,
          {plugincontrol::kTopicAutostartChanged},
          "failed to subscribe to autostart change events",
          "failed to configure autostart change socket",
          "error receiving autostart change event",
          "",
          "",
          ""};
}

// One line per plugin, because the outcome's INFO line carries just the number of failures.
void LogStartFailures(const logging::Logger& log, const plugincontrol::AutostartResult& result) {
  for (const auto& [plugin, error] : result.failed) {
    log.Error("plugin failed to start", {{"plugin", plugin}, {"error", error}});
  }
}

// What one "start_all_ordered" of the reconciler says about itself.
struct OrderedStartTexts {
  // Callers fill these fields by position with plain strings, so a text in the wrong place gets
  // past the compiler.
  const char* failed;  // wraps a request that failed
  // The degradation logged for a reply that cannot be read.
  const char* rejected;
  const char* rejected_reason;
  const char* rejected_action;
  const char* rejected_details;
  const char* done;  // the outcome's INFO line
};

// Sends the ordered start and logs its outcome. A reply that cannot be read
// is logged and otherwise ignored: no result, and no error.
core::Result<std::optional<plugincontrol::AutostartResult>> RequestOrderedStart(
    const plugincontrol::ControlClient& control, const plugincontrol::AutostartRequest& request,
    std::chrono::nanoseconds timeout, const logging::Logger& log, const OrderedStartTexts& t) {
  // There are three outcomes: an error when the request failed, an empty optional when the reply
  // could not be read, and a result otherwise. A result can still list plugins that failed, so a
  // caller that cares has to look at `failed` too.
  auto result = control.StartAllOrdered(request, timeout);
  if (!result) {
    if (!result.error().Is(plugincontrol::ErrInvalidReply()))
      return core::Unexpected(core::Wrap(result.error(), t.failed));
    logging::LogDegradation(log, t.rejected, t.rejected_reason, t.rejected_action,
                            t.rejected_details, result.error());
    return std::nullopt;
  }
  log.Info(t.done, {{"started", NameList(result->started)},
                    {"failed_count", static_cast<int64_t>(result->failed.size())}});
  LogStartFailures(log, *result);
  // Moved out last, because the log lines above still read it.
  return std::optional<plugincontrol::AutostartResult>(std::move(*result));
}

// Runs while `o_` is being initialised, so the listeners built after it can dereference the clock
// even when the options left it null.
ReconcilerOptions Normalised(ReconcilerOptions o) {
  if (!o.clock) o.clock = &core::RealClock();
  return o;
}

}  // namespace

// The other members are built from `o_`, since `options` has been moved from by then. Members are
// initialised in the order the class declares them, so `o_` has to be declared before the control
// client and both listeners.
RosterReconciler::RosterReconciler(ReconcilerOptions options)
    : o_(Normalised(std::move(options))),
      control_(o_.bus, plugincontrol::kSourcePluginManager),
      autostart_listener_(AutostartSpec(), o_.log, *o_.clock),
      changes_listener_(ChangesSpec(), o_.log, *o_.clock) {}

// Seeds the set with the start roster, so a plugin dropped before the first membership pass still
// counts as delisted. A second call would discard the names gathered since.
void RosterReconciler::InitAutostartTracking() {
  core::MutexLock lock(seen_mu_);
  autostart_seen_ = std::set<std::string>(o_.start_roster.begin(), o_.start_roster.end());
}

// The reconcile lock is held to the end, including the wait for the runtime's reply, so a
// membership pass under the same lock cannot start or stop plugins in between. Having nothing to
// start is not an error.
core::Error RosterReconciler::StartAutostartSequence(const core::Context& ctx) {
  core::MutexLock reconcile(reconcile_mu());
  const logging::Logger& log = o_.log;
  log.Debug("starting sequence...");
  const std::vector<std::string>& roster = o_.start_roster;
  if (roster.empty()) {
    log.Debug("no plugins configured.");
    return core::Error();
  }

  // A plugin that does not resolve is logged and left out, and the others go on: with a roster of
  // a and b where b is not installed, a is still started. The membership pass is stricter and
  // rejects the whole roster.
  Resolution r = ResolvePluginsToStart(o_.plugin_dir, roster, log);
  for (const auto& [plugin, err] : r.failed) {
    logging::LogDegradation(
        log, "plugin not selected for startup",
        "configured plugin could not be resolved to a runnable version",
        "repair plugin installation or repository availability, then retry startup",
        "plugin startup selection failure details", err, {{"plugin", plugin}});
  }
  if (r.resolved.empty()) {
    log.Warn("no configured plugins resolved for startup",
             {{"reason", "every requested plugin was missing, incomplete, or unavailable"},
              {"action", "repair plugin installations or repository access, then retry startup"}});
    return core::Error();
  }

  // Just the resolved plugins go in, so one that failed above cannot satisfy another's dependency.
  // An error here ends the sequence, while a skipped plugin costs no more than itself.
  StartOrderResult order = ComputePluginStartOrder(r.resolved, log);
  if (order.error) {
    log.Error("dependency resolution failed", {logging::Err(order.error)});
    return core::Wrap(order.error, "dependency resolution failed");
  }
  for (const auto& [plugin, err] : order.skipped) {
    logging::LogDegradation(log, "plugin not started because dependency is unavailable",
                            "plugin dependency resolution did not produce a runnable order",
                            "install or repair the required dependency, then retry startup",
                            "plugin dependency resolution failure details", err,
                            {{"plugin", plugin}});
  }
  log.Debug("computed plugin start order",
            {{"requested", NameList(roster)},
             {"ordered", NameList(order.order)},
             {"skipped_resolve", static_cast<int64_t>(r.failed.size())},
             {"skipped_deps", static_cast<int64_t>(order.skipped.size())}});
  if (order.order.empty()) return core::Error();
  // The last look at the context. From here on the request is bounded by `start_timeout`, not by
  // cancellation.
  if (ctx.Done()) {
    log.Debug("autostart sequence cancelled.");
    return ctx.Err();
  }

  plugincontrol::AutostartRequest request;
  request.ordered_names = order.order;
  // Pins each name to the version resolved above, so the request carries the versions the order
  // was computed from.
  for (const auto& name : order.order) request.versions[name] = r.resolved.at(name).version;
  log.Debug("sending start_all_ordered request", {{"ordered", NameList(order.order)}});
  auto result =
      RequestOrderedStart(control_, request, o_.start_timeout, log,
                          {"start_all_ordered RPC failed", "plugin autostart result rejected",
                           "plugin runtime returned an invalid autostart-result payload",
                           "result was ignored; inspect plugin runtime protocol health",
                           "plugin autostart result decode failure details", "autostart complete"});
  if (!result) return result.error();
  // An empty optional is the unreadable reply, already logged, and the sequence then ends without
  // an error. Otherwise the first failed entry becomes the returned error; the rest are in the
  // log.
  if (*result && !(*result)->failed.empty()) {
    const auto& [plugin, error] = *(*result)->failed.begin();
    return core::Errorf("plugin startup sequence failed at plugin {}: {}", plugin, error);
  }
  return core::Error();
}

void RosterReconciler::ReconcileAfterRepositoryPass(const std::string& trigger) {
  const logging::Logger& log = o_.log;
  // Read once, so the membership check and the deferral sweep work on the same list even if the
  // live roster changes meanwhile.
  const std::vector<std::string> roster = EffectiveAutostart();
  if (core::Error err = ReconcileAutostartMembership(roster)) {
    logging::LogDegradation(
        log, "plugin autostart roster rejected",
        "the effective roster has invalid lifecycle metadata or an incomplete dependency graph",
        "no live membership changes were made; repair the signed catalog or configured roster",
        "plugin autostart roster validation details", err, {{"trigger", trigger}});
  }
  // Both hooks are optional and run even after the roster was rejected.
  if (o_.hooks.sweep_deferrals) o_.hooks.sweep_deferrals(roster);
  if (o_.hooks.run_janitor) o_.hooks.run_janitor();
}

// Validation comes before any change: if one listed plugin is incomplete, nothing is started and
// nothing delisted is stopped. Starting comes before stopping, and a failed start request returns
// early, so delisted plugins then keep running until a later pass.
core::Error RosterReconciler::ReconcileAutostartMembership(const std::vector<std::string>& roster) {
  auto closure = ValidateInstalledAutostartClosure(o_.plugin_dir, roster, o_.log);
  if (!closure) return closure.error();
  if (core::Error err = StartMissingPlugins(closure->order, closure->resolved)) return err;
  StopDelistedPlugins(roster);
  return core::Error();
}

// Keeps the given order while filtering, so dependencies still come first: for [database, gateway]
// with database already running, the request holds [gateway].
core::Error RosterReconciler::StartMissingPlugins(const std::vector<std::string>& order,
                                                  const PluginSet& resolved) {
  const logging::Logger& log = o_.log;
  std::vector<std::string> missing;
  for (const auto& name : order) {
    switch (IsPluginRunning(name)) {
      case Running::kNo:
        missing.push_back(name);
        break;
      case Running::kYes:
        break;
      case Running::kUnknown:
        // Starting it could race an instance the runtime did not report;
        // the next pass asks again.
        log.Warn("plugin running state unknown, not started this pass", {{"plugin", name}});
        break;
    }
  }
  if (missing.empty()) return core::Error();
  log.Info("starting missing autostart plugins", {{"plugins", NameList(missing)}});

  plugincontrol::AutostartRequest request;
  request.ordered_names = missing;
  for (const auto& name : missing) {
    auto it = resolved.find(name);
    // Checked before anything is sent, so a mismatch between order and versions starts no plugin
    // at all.
    if (it == resolved.end()) {
      return core::Errorf("plugin '{}' is not in the resolved autostart closure", name);
    }
    request.versions[name] = it->second.version;
  }
  auto result = RequestOrderedStart(
      control_, request, o_.start_timeout, log,
      {"start_all_ordered failed", "plugin start result rejected",
       "plugin runtime returned an invalid start-result payload",
       "startup result was ignored; inspect plugin runtime protocol health",
       "plugin start result decode failure details", "missing plugins started"});
  // Plugins the runtime reports as failed, and a reply that cannot be read, do not count as an
  // error here, so the stop step still follows. A plugin that is not running is found missing
  // again on the next pass.
  return result ? core::Error() : result.error();
}

// Works from the remembered names: with a, b and c seen and a roster of b and d, the delisted ones
// are a and c, and d is added. A delisted name stays in the set until its plugin is found not
// running or has been stopped, which is what makes later passes retry.
void RosterReconciler::StopDelistedPlugins(const std::vector<std::string>& roster) {
  const logging::Logger& log = o_.log;
  std::vector<std::string> delisted;
  {
    // The lock covers just the set work. ForgetDelisted takes it again in the loop below, and the
    // look-ups and hooks there can take long.
    core::MutexLock lock(seen_mu_);
    const std::set<std::string> on_roster(roster.begin(), roster.end());
    for (const auto& name : autostart_seen_) {
      if (!on_roster.contains(name)) delisted.push_back(name);  // the set keeps them sorted
    }
    autostart_seen_.insert(roster.begin(), roster.end());
  }
  for (const auto& plugin : delisted) {
    switch (IsPluginRunning(plugin)) {
      case Running::kNo:
        ForgetDelisted(plugin);
        continue;
      case Running::kUnknown:
        log.Warn("delisted plugin running state unknown, stop retried on the next pass",
                 {{"plugin", plugin}});
        continue;
      case Running::kYes:
        break;
    }
    // The hook has three answers. An error leaves the plugin running, true means the stop is
    // parked, and false lets the stop go ahead now. In the first two cases the name stays
    // remembered.
    if (o_.hooks.defer_delisted_stop) {
      auto parked = o_.hooks.defer_delisted_stop(plugin);
      if (!parked) {
        logging::LogDegradation(log, "delisted plugin stop deferred for safety",
                                "the running plugin dependency graph is invalid or unreadable",
                                "the plugin remains running; repair the installed manifests before "
                                "retrying reconciliation",
                                "delisted plugin dependency failure details", parked.error(),
                                {{"plugin", plugin}});
        continue;
      }
      if (*parked) continue;
    }
    log.Info("stopping delisted autostart plugin", {{"plugin", plugin}});
    // A missing stop hook counts as a failed stop, so the plugin is not forgotten while it still
    // runs.
    core::Error err = o_.hooks.stop_plugin ? o_.hooks.stop_plugin(plugin)
                                           : core::Error("no plugin stop available");
    if (err) {
      logging::LogDegradation(log, "delisted plugin stop failed",
                              "plugin removed from the autostart list could not be stopped",
                              "plugin keeps running; the stop retries on the next reconcile pass",
                              "delisted plugin stop failure details", err, {{"plugin", plugin}});
      continue;
    }
    ForgetDelisted(plugin);
  }
}

// An empty live list falls back to the start roster, so emptying it does not delist everything:
// with a and b at start and nothing live, the result is a and b.
std::vector<std::string> RosterReconciler::EffectiveAutostart() const {
  std::vector<std::string> live =
      o_.hooks.live_roster ? o_.hooks.live_roster() : config::GetAgentConfig().GetPlugins();
  if (live.empty()) return o_.start_roster;
  return live;
}

void RosterReconciler::ForgetDelisted(const std::string& plugin) {
  core::MutexLock lock(seen_mu_);
  autostart_seen_.erase(plugin);
}

// Returns a copy, so the caller can read it without the lock.
std::set<std::string> RosterReconciler::Tracked() const {
  core::MutexLock lock(seen_mu_);
  return autostart_seen_;
}

// No bus gives kNo, but a failed look-up gives kUnknown, and on that both callers leave the plugin
// as it is until the next pass.
Running RosterReconciler::IsPluginRunning(const std::string& plugin) const {
  if (!o_.bus) return Running::kNo;
  RuntimeLookup found = LookUpRunningPlugin(control_, plugin, o_.lookup_timeout);
  if (found.state == Running::kUnknown) {
    o_.log.Debug("plugin running state look-up failed",
                 {{"plugin", plugin}, logging::Err(found.error)});
  }
  return found.state;
}

// The results are not checked: a listener that fails to open logs its own error and its Run
// returns at once, while the other one still works.
void RosterReconciler::OpenListeners() {
  if (!o_.bus) return;
  autostart_listener_.Open(*o_.bus);
  changes_listener_.Open(*o_.bus);
}

// The action holds a copy of the context, so the sequence can see cancellation. It runs on the
// listener's task with no caller to return to, so an error ends in the log.
void RosterReconciler::ListenForAutostartEvents(const core::Context& ctx) {
  autostart_listener_.Run(
      ctx,
      [this, ctx] {
        o_.log.Debug("starting autostart sequence");
        if (core::Error err = StartAutostartSequence(ctx)) {
          o_.log.Error("autostart sequence failed", {logging::Err(err)});
        }
      },
      "pm-auto-events");
}

void RosterReconciler::ListenForAutostartConfigChanges(const core::Context& ctx) {
  changes_listener_.Run(
      ctx,
      [this] {
        const std::string trigger = "autostart list changed";
        // With this hook set, the hook does the whole pass and is called without the reconcile
        // lock taken here. The built-in pass below needs the lock held.
        if (o_.hooks.reconcile_pass) {
          o_.hooks.reconcile_pass(trigger);
          return;
        }
        core::MutexLock reconcile(reconcile_mu());
        ReconcileAfterRepositoryPass(trigger);
      },
      "pm-auto-config");
}

// Each Close waits for an action under way, so this can last as long as a start request in
// progress.
void RosterReconciler::CloseListeners() {
  autostart_listener_.Close();
  changes_listener_.Close();
}

void RosterReconciler::StartListeners(const core::Context& ctx) {
  OpenListeners();
  // A derived context lets StopListeners end both listeners without ending the caller's context,
  // whose own end still reaches them.
  auto [listen_ctx, cancel] = core::WithCancel(ctx);
  cancel_listeners_ = cancel;
  ListenForAutostartEvents(listen_ctx);
  ListenForAutostartConfigChanges(listen_ctx);
}

// Cancelling first lets a sequence under way stop before it sends its request; closing first would
// wait for it to run through. Without an earlier StartListeners there is no cancel function, and
// the step is skipped.
void RosterReconciler::StopListeners() {
  if (cancel_listeners_) cancel_listeners_();
  CloseListeners();
}

}  // namespace kelmoria::modules::plugin_manager
