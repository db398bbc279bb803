/*
 * Decides what to do with one plugin, given its installed version, the catalog's latest and
 * whether it is running; carrying out the action is left to the caller. Both deciders are ladders
 * of early returns, so the order of the checks is the policy: a missing plugin is installed
 * whatever the behavior, and a version ahead of the catalog is left alone before behavior or
 * running state count. Of the behaviors only kMissed is told apart in them.
 */
#include "modules/plugin_manager/repository/install_decision.h"

#include "packagestore/version.h"

namespace kelmoria::modules::plugin_manager {
namespace {

void LogAhead(const logging::Logger& log, const std::string& plugin, const std::string& current,
              const std::string& latest) {
  log.Info("installed version ahead of catalog; auto-downgrade refused",
           {{"plugin", plugin}, {"current_version", current}, {"catalog_version", latest}});
}

}  // namespace

// The match is exact, including case; nullopt leaves the handling of an unknown word to the
// caller.
std::optional<UpgradeBehavior> ParseUpgradeBehavior(std::string_view text) {
  if (text == "skip") return UpgradeBehavior::kSkip;
  if (text == "upgrade") return UpgradeBehavior::kUpgrade;
  if (text == "missed") return UpgradeBehavior::kMissed;
  return std::nullopt;
}

std::string_view UpgradeBehaviorText(UpgradeBehavior behavior) {
  switch (behavior) {
    case UpgradeBehavior::kSkip:
      return "skip";
    case UpgradeBehavior::kUpgrade:
      return "upgrade";
    case UpgradeBehavior::kMissed:
      return "missed";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new behavior is not handled.
  return "";
}

PluginAction DecideRosterPlugin(const std::string& plugin, std::optional<std::string> current,
                                const std::string& latest, bool latest_complete,
                                UpgradeBehavior behavior,
                                const std::function<Running()>& is_running,
                                const logging::Logger& log) {
  // The text "none" means the same as no version. `current` is a copy, so the reset does not reach
  // the caller, and an empty optional simply compares unequal.
  if (current == "none") current.reset();
  if (!current) {
    log.Debug("plugin is missing, installing version", {{"plugin", plugin}, {"version", latest}});
    return PluginAction::kInstall;
  }
  // Equality is tested on the text. The same version without a complete install is installed
  // again, even under kMissed.
  if (*current == latest) {
    if (latest_complete) {
      log.Debug("plugin is up to date", {{"plugin", plugin}, {"current_version", *current}});
      return PluginAction::kNone;
    }
    log.Warn("plugin version matches but install incomplete, reinstalling",
             {{"reason", "active version directory lacks the installation completion marker"},
              {"action", "automatic reinstall is starting before the plugin launches"},
              {"plugin", plugin},
              {"version", latest}});
    return PluginAction::kInstall;
  }
  // With 2.1.0 installed and 2.0.0 in the catalog the result is kNone. Versions that differ in
  // text but compare equal go on as an update.
  if (packagestore::CompareVersions(*current, latest) > 0) {
    LogAhead(log, plugin, *current, latest);
    return PluginAction::kNone;
  }
  if (behavior == UpgradeBehavior::kMissed) {
    log.Debug("plugin has update available but skipping upgrade",
              {{"plugin", plugin},
               {"current_version", *current},
               {"latest_version", latest},
               {"behavior", UpgradeBehaviorText(behavior)}});
    return PluginAction::kNone;
  }
  // Asked last, so the callback runs only when an update is due and the answer matters. Without a
  // callback the plugin counts as not running.
  const Running running = is_running ? is_running() : Running::kNo;
  // Neither way of updating is chosen on an unknown state.
  if (running == Running::kUnknown) return PluginAction::kSkip;
  if (running == Running::kYes) {
    log.Debug("plugin needs update and is running, using safe upgrade",
              {{"plugin", plugin}, {"current_version", *current}, {"latest_version", latest}});
    return PluginAction::kSafeUpgrade;
  }
  log.Debug("plugin needs update and is not running, installing directly",
            {{"plugin", plugin}, {"current_version", *current}, {"latest_version", latest}});
  return PluginAction::kInstall;
}

PluginAction DecideNonResidentPlugin(const std::string& plugin,
                                     const std::optional<std::string>& pointer,
                                     const std::optional<std::string>& running,
                                     const std::string& latest, bool latest_complete,
                                     UpgradeBehavior behavior, bool on_demand,
                                     const logging::Logger& log) {
  if (!pointer && !running) return PluginAction::kInstall;
  // The pointer wins over the running version when both are known; the check above guarantees that
  // one of them is.
  const std::string current = pointer ? *pointer : *running;
  if (packagestore::CompareVersions(current, latest) > 0) {
    LogAhead(log, plugin, current, latest);
    return PluginAction::kNone;
  }
  // Equal versions pass through, so that an incomplete install can still be repaired below.
  if (behavior == UpgradeBehavior::kMissed && current != latest) return PluginAction::kNone;
  // A running plugin is not installed over. On demand it is reconciled, even if its version is
  // already the latest.
  if (running) return on_demand ? PluginAction::kReconcileRunning : PluginAction::kNone;
  if (current == latest && latest_complete) return PluginAction::kNone;
  // What remains is not running and is either not at the latest version or at it with an
  // incomplete install.
  return PluginAction::kInstall;
}

}  // namespace kelmoria::modules::plugin_manager
