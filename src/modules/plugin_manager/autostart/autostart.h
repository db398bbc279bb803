// The installed side of the autostart roster: which version of each roster
// plugin is installed and may start (its pointer, its completion marker
// and its manifest all agree), and whether the installed roster forms a
// complete, consistent start order.
//
// Reads the plugin directory only; the one write is a recovered
// "active.version" put back. No bus, no locks: the callers hold the
// reconcile lock (reconcile.h).
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_AUTOSTART_AUTOSTART_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_AUTOSTART_AUTOSTART_H_

#include <string>
#include <vector>

#include "core/error.h"
#include "logging/logger.h"
#include "modules/plugin_manager/repository/capability_graph.h"

namespace kelmoria::modules::plugin_manager {

struct Resolution {
  PluginSet resolved;  // name -> the installed version to start
  GraphErrors failed;  // name -> why it cannot start
};

// Resolves every roster name, in roster order (a name listed twice gives
// one entry). A plugin fails with "invalid plugin name %q" (a name that
// could not name a folder), "no installed version found: %w" (no usable
// "active.version" and no complete version folder to recover),
// "install incomplete (missing install.complete marker)",
// "manifest missing or invalid: %w",
// "manifest is not autostart-admissible: %w" or
// "manifest identity mismatch: got %s/%s". A recovered pointer is written
// back; a failed write is logged as a degradation and the version found
// is used all the same.
Resolution ResolvePluginsToStart(const std::string& plugin_dir,
                                 const std::vector<std::string>& roster,
                                 const logging::Logger& log);

struct InstalledClosure {
  std::vector<std::string> order;  // the start order of the whole roster
  PluginSet resolved;
};

// The roster only when every plugin resolves and none is left out of the
// start order: the first resolution failure (FirstGraphError), "resolved
// %d of %d configured autostart plugins" for a name listed twice, the
// start order's own error, or the first plugin it skipped.
core::Result<InstalledClosure> ValidateInstalledAutostartClosure(
    const std::string& plugin_dir, const std::vector<std::string>& roster,
    const logging::Logger& log);

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_AUTOSTART_AUTOSTART_H_
