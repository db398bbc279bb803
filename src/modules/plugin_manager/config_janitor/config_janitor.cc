#include "modules/plugin_manager/config_janitor/config_janitor.h"

#include <filesystem>
#include <system_error>

#include "core/error.h"

namespace kelmoria::modules::plugin_manager {

namespace fs = std::filesystem;

std::optional<std::set<std::string>> InstalledPluginNames(const std::string& plugin_dir,
                                                          const logging::Logger& log) {
  std::error_code ec;
  fs::directory_iterator it(plugin_dir, ec);
  std::set<std::string> names;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // A link to a folder counts as the folder, as it would for a start.
    if (it->is_directory(type_ec)) names.insert(it->path().filename().string());
  }
  if (ec) {
    log.Debug("plugin directory unreadable for config sweep",
              {{"dir", plugin_dir}, logging::Err(core::Error(ec.message()))});
    return std::nullopt;
  }
  return names;
}

void JanitorRemovedPluginConfigs(const JanitorOptions& options, const logging::Logger& log) {
  // Without the folder list every owner would look removed.
  std::optional<std::set<std::string>> installed = InstalledPluginNames(options.plugin_dir, log);
  if (!installed) return;
  std::shared_ptr<configsync::DeclarationStore> store = options.open_store();
  if (!store) return;
  auto declarations = store->ListDeclarations();
  if (!declarations) {
    log.Debug("config declaration sweep skipped", {logging::Err(declarations.error())});
    return;
  }
  std::set<std::string> handled;
  for (const configsync::Declaration& d : *declarations) {
    const std::string& owner = d.OwnerPlugin;
    if (owner.empty() || owner.starts_with(kCoreOwnerPrefix) || !handled.insert(owner).second)
      continue;
    if (installed->contains(owner)) continue;
    // Deleting is for good; an owner the runtime could not answer for may
    // well be running, so it waits for a pass that can tell.
    if (options.is_running(owner) != Running::kNo) continue;
    if (core::Error err = store->DeleteByOwner(owner)) {
      log.Warn(
          "removed plugin's config rows not deleted",
          {{"reason", "the config-store delete for an uninstalled plugin's declarations failed"},
           {"action", "rows remain until the next reconcile pass retries"},
           {"plugin", owner}});
      log.Debug("config janitor delete failure details", {{"plugin", owner}, logging::Err(err)});
      continue;
    }
    log.Info("removed plugin's config declarations deleted", {{"plugin", owner}});
  }
}

}  // namespace kelmoria::modules::plugin_manager
