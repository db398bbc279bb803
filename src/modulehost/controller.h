// Starts the registered modules in the fixed start order, registers the
// request handlers of those that offer them, rolls a failed start back, and
// stops the modules in the fixed stop order. StartModules and StopModules
// are called from the host's main task, one after the other.
#ifndef KELMORIA_MODULEHOST_CONTROLLER_H_
#define KELMORIA_MODULEHOST_CONTROLLER_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/module.h"
#include "core/mutex.h"
#include "modulehost/registry.h"

namespace kelmoria::modulehost {

// The only orders in the system.
const std::vector<std::string>& DefaultStartOrder();
const std::vector<std::string>& DefaultStopOrder();

class Controller {
 public:
  Controller(std::shared_ptr<core::MessageBus> bus, std::shared_ptr<core::RpcManagerInterface> rpc,
             std::shared_ptr<const core::AgentConfigInterface> config, std::string agent_version,
             const Registry& registry = Registry::Global(),
             std::vector<std::string> start_order = DefaultStartOrder(),
             std::vector<std::string> stop_order = DefaultStopOrder());
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  core::Error StartModules(const core::Context& ctx);
  void StopModules();

 private:
  core::Error RegisterModuleHandlers(const std::string& name, core::RpcHandlerProvider& provider);
  void UnregisterModuleHandlers(const std::string& name, core::RpcHandlerProvider& provider);
  void StopPreviouslyStartedModules(const std::string& failed);
  std::shared_ptr<core::Module> TakeActive(const std::string& name);

  core::Mutex mu_;  // never held across Start/Stop
  std::map<std::string, std::shared_ptr<core::Module>> active_modules_ KELMORIA_GUARDED_BY(mu_);
  const std::vector<std::string> start_order_;
  const std::vector<std::string> stop_order_;
  std::shared_ptr<core::MessageBus> bus_;
  std::shared_ptr<core::RpcManagerInterface> rpc_;
  std::shared_ptr<const core::AgentConfigInterface> config_;
  const std::string agent_version_;
  const Registry& registry_;
};

}  // namespace kelmoria::modulehost

#endif  // KELMORIA_MODULEHOST_CONTROLLER_H_
