// Files the plugin manager in the module registry before main runs.
#include <cstdio>
#include <memory>

#include "module/registry.h"
#include "modules/plugin_manager/plugin_manager.h"

namespace kelmoria::modules::plugin_manager {
namespace {

void OnRegistrationFailure(const std::string& name, const core::Error& err) {
  std::fprintf(stderr, "Failed to register %s module: %s\n", name.c_str(), err.Message().c_str());
}

module::StaticRegistration registration(std::make_shared<PluginManagerModule>(), &OnRegistrationFailure);

}  // namespace
}  // namespace kelmoria::modules::plugin_manager
