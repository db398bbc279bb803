// A module that is started with the running agent version: the
// configuration service. The controller starts "agent-core:config-module"
// only through StartWithVersion.
#ifndef KELMORIA_MODULEHOST_CONFIG_MODULE_H_
#define KELMORIA_MODULEHOST_CONFIG_MODULE_H_

#include <memory>
#include <string>

#include "core/module.h"

namespace kelmoria::modulehost {

class ConfigModule : public core::Module {
 public:
  virtual core::Error SetPluginVersion(const std::string& plugin_name,
                                       const std::string& version) = 0;
  // As Start, and the agent version is stored before the module serves.
  virtual core::Error StartWithVersion(const core::Context& ctx, const std::string& name,
                                       std::shared_ptr<core::MessageBus> bus,
                                       std::shared_ptr<const core::AgentConfigInterface> config,
                                       std::shared_ptr<core::RpcManagerInterface> rpc,
                                       const std::string& agent_version) = 0;
};

}  // namespace kelmoria::modulehost

#endif  // KELMORIA_MODULEHOST_CONFIG_MODULE_H_
