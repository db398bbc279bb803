// The plugin manager module "agent-core:plugin-manager", in its first form:
// on every "autostart.begin" on "plugin.v1.event" (whatever its source or
// payload) it starts the installed plugins of the autostart roster, in
// roster order, one "start" request on "plugin.v1.control" each. Plugins
// without a complete installed version are skipped.
//
// Threads: the autostart runs on the listener's task, one sequence at a
// time; Start and Stop come from the module controller. Stop ends the
// sequence between two starts and waits for the one in flight.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_PLUGIN_MANAGER_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_PLUGIN_MANAGER_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/module.h"
#include "modules/common/listener_module.h"

namespace kelmoria::modules::plugin_manager {

inline constexpr char kModuleName[] = "agent-core:plugin-manager";
// The source of every request of the plugin manager.
inline constexpr char kRequestSource[] = "plugin_manager";

class PluginManagerModule : public ListenerModule, public core::RpcHandlerProvider {
 public:
  PluginManagerModule();

  // Keeps the roster ("agent.plugins" as the settings record holds it), the
  // plugin directory and the start timeout, then subscribes.
  core::Error Start(const core::Context& ctx, const std::string& name, std::shared_ptr<core::MessageBus> bus,
                    std::shared_ptr<const core::AgentConfigInterface> config,
                    std::shared_ptr<core::RpcManagerInterface> rpc) override;
  core::Error Stop() override;

  // "discover_plugin_updates" on "actions.v1.core" (not implemented yet).
  core::RpcHandlerTable GetRpcHandlers() override;

  // One autostart sequence; returns the instance ids it started.
  std::vector<std::string> StartAutostartSequence();

 protected:
  void OnEvent(const BusEvent& event) override;

 private:
  // Guards the settings below, set by Start.
  mutable std::mutex mu_;
  std::vector<std::string> roster_;
  std::string plugin_dir_;
  std::chrono::seconds start_request_timeout_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_PLUGIN_MANAGER_H_
