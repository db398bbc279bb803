// What the plugin manager asks the runtime about one plugin: is an
// instance of it running, and at which version. A look-up that fails for
// any reason other than the runtime's own "no such instance" answer is
// "unknown", never "not running": acting on a wrong "not running" would
// replace the files of a plugin that is in use.
//
// Stateless; safe from any thread.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_RUNTIME_LOOKUP_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_RUNTIME_LOOKUP_H_

#include <chrono>
#include <string>

#include "core/error.h"
#include "modules/plugin_manager/repository/install_decision.h"
#include "plugincontrol/client.h"

namespace kelmoria::modules::plugin_manager {

struct RuntimeLookup {
  Running state = Running::kUnknown;
  std::string instance_id;  // kYes only
  std::string version;      // kYes only; may be empty when the runtime did not say
  core::Error error;        // kUnknown only
};

// One "get_plugin_instance_id". The runtime's "plugin executable not found",
// an empty reply, and the bus's answer that nobody serves the control
// exchange (no runtime yet) mean no instance runs.
RuntimeLookup LookUpRunningPlugin(const plugincontrol::ControlClient& control,
                                  const std::string& plugin, std::chrono::nanoseconds timeout);

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_RUNTIME_LOOKUP_H_
