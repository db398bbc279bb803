// GatewayContext: what a call owner of one gateway (the RPC stream, the
// stream bridge, the stream-control calls) may use of it, handed in once at
// construction, so that no owner reaches into the face's state. The face
// (PluginGRPCServer) owns everything named here and outlives the owners; the
// values are immutable and safe to read from any thread.
#ifndef KELMORIA_GATEWAY_GATEWAY_CONTEXT_H_
#define KELMORIA_GATEWAY_GATEWAY_CONTEXT_H_

#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/message_bus.h"
#include "core/plugin_controller_interface.h"
#include "core/rpc_manager_interface.h"
#include "core/task_group.h"
#include "gateway/options.h"
#include "gateway/plugin_bounds.h"
#include "logging/logger.h"

namespace kelmoria::gateway {

struct GatewayContext {
  // The instance id: the plugin's identity toward the bus, the RPC manager
  // and the runtime.
  std::string plugin_id;
  std::shared_ptr<core::MessageBus> bus;
  std::shared_ptr<core::RpcManagerInterface> rpc_manager;
  // The plugin runtime; not owned, outlives the gateway.
  core::PluginControllerInterface* controller = nullptr;
  const GatewayOptions* options = nullptr;
  // The gateway's logger ("agent-core:grpc-server" with the instance id).
  logging::Logger logger;
  // Ends when the gateway stops; every call and task ends with it.
  core::Context lifetime;
  // Owns every task an owner starts; joined before any owner goes.
  core::TaskGroup* tasks = nullptr;
  // The plugin's bounds, which every call consults before it holds anything.
  PluginBounds* bounds = nullptr;
  // The face's check of a call's credentials: the plugin name, or the
  // Unauthenticated text. Callable from any thread.
  std::function<core::Result<std::string>(const CallCredentials&)> authenticate;
};

}  // namespace kelmoria::gateway

#endif  // KELMORIA_GATEWAY_GATEWAY_CONTEXT_H_
