// The router between bus requests, module handlers and plugin RPC streams.
// Implemented by rpc::RpcManager. Safe for concurrent use.
#ifndef KELMORIA_CORE_RPC_MANAGER_INTERFACE_H_
#define KELMORIA_CORE_RPC_MANAGER_INTERFACE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "core/bus_types.h"
#include "core/error.h"
#include "core/plugin_stream.h"

namespace kelmoria::core {

class RpcManagerInterface {
 public:
  virtual ~RpcManagerInterface() = default;

  // Serves every exchange routed through the manager: a module handler
  // first, then a plugin owning the method, then one owning the exchange.
  virtual RpcResult HandleBusRequest(const RpcRequest& request) = 0;
  // Delivers a plugin's answer to the request waiting on its id.
  virtual void HandlePluginResponse(const std::string& instance_id,
                                    const plugin::v1::RpcCall& call) = 0;
  virtual Error RegisterModuleHandler(const std::string& module_id, const std::string& exchange,
                                      const std::string& method, RpcHandlerFunc handler) = 0;
  virtual Error RegisterPluginHandler(const std::string& instance_id, const std::string& exchange,
                                      const std::string& method, bool whole_exchange) = 0;
  virtual PluginStreamHandlePtr RegisterPluginStream(const std::string& instance_id,
                                                     std::shared_ptr<PluginRpcStream> stream) = 0;
  virtual void SetPluginStopReason(const std::string& instance_id, const std::string& reason) = 0;
  virtual Error UnregisterModuleHandler(const std::string& module_id, const std::string& exchange,
                                        const std::string& method) = 0;
  virtual void UnregisterPluginHandler(const std::string& instance_id) = 0;
  // Removes the instance's stream when `stream_id` is its current one, or
  // whatever stream is current when it is 0.
  virtual bool UnregisterPluginStream(const std::string& instance_id, uint64_t stream_id) = 0;
};

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_RPC_MANAGER_INTERFACE_H_
