// Files the plugin manager in the module registry before main runs.
#include <cstdio>
#include <memory>

#include "config/settings.h"
#include "modulehost/registry.h"
#include "modules/plugin_manager/plugin_manager.h"

namespace kelmoria::modules::plugin_manager {
namespace {

void OnRegistrationFailure(const std::string& name, const core::Error& err) {
  std::fprintf(stderr, "Failed to register %s module: %s\n", name.c_str(), err.Message().c_str());
}

std::shared_ptr<PluginManagerModule> Made() {
  auto module = std::make_shared<PluginManagerModule>();
  // "agent.plugins" as the configuration store holds it at each pass.
  module->SetRosterSource([] { return config::GetAgentConfig().GetPlugins(); });
  return module;
}

modulehost::StaticRegistration registration(Made(), &OnRegistrationFailure);

}  // namespace
}  // namespace kelmoria::modules::plugin_manager
