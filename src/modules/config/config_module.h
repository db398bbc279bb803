// The configuration module "agent-core:config-module": puts the
// configuration store on the bus as "config.v1.service" (get, set and
// delete; the key in the metadata "X-Config-Key", values as YAML). Serves
// directly on the bus, so the service answers until the bus closes, also
// after Stop. What a plugin may read depends on who it is
// (reader_access.h).
#ifndef KELMORIA_MODULES_CONFIG_CONFIG_MODULE_H_
#define KELMORIA_MODULES_CONFIG_CONFIG_MODULE_H_

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "logging/logger.h"
#include "modulehost/config_module.h"

namespace kelmoria::modules::config {

// The module's own sentinels: "config key not found", "invalid input",
// "internal error", "permission denied".
const core::Error& ErrKeyNotFound();
const core::Error& ErrInvalidInput();
const core::Error& ErrInternal();
const core::Error& ErrPermissionDenied();

// The configuration service's module: serves "config.v1.service" for the
// agent's modules and its plugins; the controller starts it as the one
// modulehost::ConfigModule, with the agent version.
class ConfigServiceModule : public modulehost::ConfigModule {
 public:
  ConfigServiceModule();
  ~ConfigServiceModule() override;

  std::string Name() const override { return "agent-core:config-module"; }
  core::Error SetPluginVersion(const std::string& plugin_name, const std::string& version) override;
  core::Error Start(const core::Context& ctx, const std::string& name,
                    std::shared_ptr<core::MessageBus> bus,
                    std::shared_ptr<const core::AgentConfigInterface> config,
                    std::shared_ptr<core::RpcManagerInterface> rpc) override;
  core::Error StartWithVersion(const core::Context& ctx, const std::string& name,
                               std::shared_ptr<core::MessageBus> bus,
                               std::shared_ptr<const core::AgentConfigInterface> config,
                               std::shared_ptr<core::RpcManagerInterface> rpc,
                               const std::string& agent_version) override;
  core::Error Stop() override;

  core::RpcResult HandleRpcRequest(const core::RpcRequest& request) const;

 private:
  core::Error StartServing(const core::Context& ctx, std::shared_ptr<core::MessageBus> bus,
                           const std::string* version);

  std::shared_ptr<core::MessageBus> bus_;
  const logging::Logger log_;
  // Set by the first of the context's end and Stop, which logs how the
  // module ends; no task waits for either.
  std::atomic<bool> ended_{false};
  std::optional<std::stop_callback<std::function<void()>>> ctx_watch_;
};

}  // namespace kelmoria::modules::config

#endif  // KELMORIA_MODULES_CONFIG_CONFIG_MODULE_H_
