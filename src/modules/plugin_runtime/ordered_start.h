// The ordered start of "start_all_ordered": plugins start strictly one
// after another in the request's order; a plugin that a later plugin of the
// same request requires (by name, in the newest installed manifest's
// `requires`) is waited for until it announces readiness, at most the
// waiter's bound. The first start that fails ends the sequence; an
// announced start failure or an unconfirmed readiness does not.
//
// The runtime is reached through OrderedStartHooks, so the sequence runs
// against scripted starts in tests. Runs on the caller's task; never fails.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_ORDERED_START_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_ORDERED_START_H_

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/bus_types.h"
#include "core/error.h"
#include "logging/logger.h"
#include "modules/plugin_runtime/readiness.h"
#include "plugincontrol/messages.h"

namespace kelmoria::modules::plugin_runtime {

struct OrderedStartHooks {
  // Whether an instance of the plugin is in the instance table.
  std::function<bool(const std::string& name)> running;
  // The control exchange's "start" operation, in process: the plugin name
  // and the request metadata in, the new instance identity or the start's
  // own error out.
  std::function<core::Result<std::string>(const std::string& name, const core::Metadata& metadata)>
      start;
  // The `requires` of the plugin's newest installed version.
  std::function<std::vector<std::string>(const std::string& name)> requires_of;
};

// For each position, every name required by the plugins after it.
std::vector<std::set<std::string>> BuildRemainingRequires(
    const std::vector<std::string>& ordered_names,
    const std::function<std::vector<std::string>(const std::string&)>& requires_of);

// The `requires` of the newest complete version folder whose manifest
// reads; nothing for a name that is not a valid identity part (no path is
// built from it) or a plugin without such a version.
std::vector<std::string> RequiresOfNewestInstalled(const std::string& plugin_dir,
                                                   const std::string& name);

// `startAllOrdered`: the reply's result (started in request order, failed
// with each error's text).
plugincontrol::AutostartResult StartAllOrdered(const plugincontrol::AutostartRequest& request,
                                               const OrderedStartHooks& hooks,
                                               ReadinessWaiter& readiness,
                                               const logging::Logger& logger);

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_ORDERED_START_H_
