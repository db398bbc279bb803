// The contract of every built-in module, and of modules that answer
// requests routed through the RpcManager.
#ifndef KELMORIA_CORE_MODULE_H_
#define KELMORIA_CORE_MODULE_H_

#include <memory>
#include <string>

#include "core/agent_config_interface.h"
#include "core/bus_types.h"
#include "core/context.h"
#include "core/error.h"
#include "core/message_bus.h"
#include "core/rpc_manager_interface.h"

namespace kelmoria::core {

class Module {
 public:
  virtual ~Module() = default;

  // Non-empty, unique, stable: "agent-core:" + the module's own name.
  virtual std::string Name() const = 0;
  // Returns once the module is ready (its exchanges are served and its
  // subscriptions exist). Lasting work runs on tasks the module owns, which
  // end when `ctx` is cancelled or Stop is called. A failed Start leaves
  // nothing running. Called at most once.
  virtual Error Start(const Context& ctx, const std::string& name, std::shared_ptr<MessageBus> bus,
                      std::shared_ptr<const AgentConfigInterface> config,
                      std::shared_ptr<RpcManagerInterface> rpc) = 0;
  // Called once after a successful Start; returns after the tasks ended.
  virtual Error Stop() = 0;
};

// Offered by modules whose requests the RpcManager routes. Both calls (at
// start and at stop) must yield the same exchange and method pairs.
class RpcHandlerProvider {
 public:
  virtual ~RpcHandlerProvider() = default;
  virtual RpcHandlerTable GetRpcHandlers() = 0;
};

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_MODULE_H_
