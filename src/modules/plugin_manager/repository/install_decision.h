// What the repository check does with one catalog plugin, decided from
// what is installed, what runs and the check's behaviour, with the log
// line of each outcome. Pure apart from the logging: the caller reads the
// pointers and asks the runtime, then acts on the answer.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_INSTALL_DECISION_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_INSTALL_DECISION_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace kelmoria::modules::plugin_manager {

// The start-up check's behaviour ("agent.plugin_upgrade_before_start");
// the periodic and delayed checks always upgrade.
enum class UpgradeBehavior { kSkip, kUpgrade, kMissed };
// Exactly "skip", "upgrade" or "missed" (case-sensitive); nullopt otherwise.
std::optional<UpgradeBehavior> ParseUpgradeBehavior(std::string_view text);
std::string_view UpgradeBehaviorText(UpgradeBehavior behavior);

// Whether the runtime has an instance of a plugin; kUnknown when the
// runtime could not be asked.
enum class Running { kNo, kYes, kUnknown };

enum class PluginAction {
  kNone,
  kSkip,              // the runtime could not tell whether it runs: leave it this pass
  kInstall,           // install (or reinstall) the latest version
  kSafeUpgrade,       // the plugin runs an older version: upgrade it in place
  kReconcileRunning,  // a running plugin the catalog now wants on demand
};

// A roster plugin whose catalog entry is a valid autostart entry. `current`
// is the "active.version" value, else the version the runtime reports
// (the text "none" counts as no version); `latest_complete` whether the
// latest version's folder holds "install.complete"; `is_running` is asked
// only for an out-of-date plugin. Rows, first match wins: missing →
// install; same text and complete → nothing; same text, incomplete →
// reinstall; newer than the catalog → nothing (no downgrade); "missed" →
// nothing; running → safe upgrade; running state unknown → skip (no log
// line: the caller reports it); otherwise install.
PluginAction DecideRosterPlugin(const std::string& plugin, std::optional<std::string> current,
                                const std::string& latest, bool latest_complete,
                                UpgradeBehavior behavior,
                                const std::function<Running()>& is_running,
                                const logging::Logger& log);

// Any other catalog plugin (not on the roster, or whose entry is not a
// valid autostart entry). `pointer` is the "active.version" value,
// `running` the version the runtime reports for a running instance.
PluginAction DecideNonResidentPlugin(const std::string& plugin,
                                     const std::optional<std::string>& pointer,
                                     const std::optional<std::string>& running,
                                     const std::string& latest, bool latest_complete,
                                     UpgradeBehavior behavior, bool on_demand,
                                     const logging::Logger& log);

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_INSTALL_DECISION_H_
