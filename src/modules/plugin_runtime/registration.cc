// Files the plugin runtime in the module registry before main runs.
#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "logging/logger.h"
#include "modulehost/registry.h"
#include "modules/plugin_runtime/plugin_runtime.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

void OnRegistrationFailure(const std::string& name, const core::Error& err) {
  // The registry ends the process after this returns.
  std::string text = fmt::format("register module {}: {}", name, err);
  logging::NewModuleLogger(name).Error(text);
  std::fprintf(stderr, "%s\n", text.c_str());
}

modulehost::StaticRegistration registration(std::make_shared<PluginRuntime>(),
                                            &OnRegistrationFailure);

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
