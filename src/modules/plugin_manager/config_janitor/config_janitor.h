// The configuration janitor: plugins declare configuration types in the
// "database" plugin's store, and a plugin removed from the host would leave
// them behind. At the end of every reconcile pass the janitor lists the
// declarations and deletes those of every owner that is neither installed
// (a folder of exactly its name in the plugin directory) nor running.
// Declarations of the core's own modules ("agent-core:...") are never
// touched, and nothing is deleted unless the plugin directory was listed
// and the runtime said the owner is not running: an owner whose running
// state could not be learnt keeps its declarations until a later pass.
//
// Stateless; runs on the caller's task (the reconcile pass, under its
// lock) and makes its store and bus requests there.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_CONFIG_JANITOR_CONFIG_JANITOR_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_CONFIG_JANITOR_CONFIG_JANITOR_H_

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "logging/logger.h"
#include "modules/plugin_manager/repository/install_decision.h"
#include "sdk/configsync/contracts.h"

namespace kelmoria::modules::plugin_manager {

// The caller name of the janitor's configuration-store requests.
inline constexpr char kJanitorStoreCaller[] = "agent-core:plugin-manager";
// Owners with this prefix are the core's built-in modules.
inline constexpr char kCoreOwnerPrefix[] = "agent-core:";

// The names of the folders directly in `plugin_dir` (files are ignored);
// nothing, with a DEBUG line, when the directory cannot be listed.
std::optional<std::set<std::string>> InstalledPluginNames(const std::string& plugin_dir,
                                                          const logging::Logger& log);

struct JanitorOptions {
  std::string plugin_dir;
  // The configuration store, bound to the store caller name above; asked
  // once per run, only after the plugin directory was listed.
  std::function<std::shared_ptr<configsync::DeclarationStore>()> open_store;
  // Whether an instance of the plugin runs, as the runtime answers.
  std::function<Running(const std::string& plugin)> is_running;
};

// One run; reports only through `log`.
void JanitorRemovedPluginConfigs(const JanitorOptions& options, const logging::Logger& log);

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_CONFIG_JANITOR_CONFIG_JANITOR_H_
