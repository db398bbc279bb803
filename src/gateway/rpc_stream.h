// RpcStreams: the RpcStream calls of one gateway, the plugin's one lane for
// its own requests (answered from the bus) and for the RPC manager's
// requests to it; each call is admitted by the runtime, registered with the
// RPC manager as the plugin's stream handle and released when it ends.
//
// Threads: Open runs on a gRPC thread and returns at once; each call then
// has one task that reads the plugin's frames and watches for the call's
// end, and one task per PLUGIN_REQUEST, all in the gateway's task group.
// gRPC's reactions only record what happened, except that a PLUGIN_RESPONSE
// is handed to the RPC manager by the reaction that read it.
//
// Ownership: the gateway owns one RpcStreams and joins the task group
// before it goes; a call's state is shared by its reactor (freed by gRPC)
// and its tasks. Gateway-internal: include only from gateway sources.
#ifndef KELMORIA_GATEWAY_RPC_STREAM_H_
#define KELMORIA_GATEWAY_RPC_STREAM_H_

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/rpc_manager_interface.h"
#include "gateway/gateway_context.h"
#include "gateway/options.h"

namespace plugin::v1 {
class RpcCall;
}  // namespace plugin::v1

namespace grpc {
class CallbackServerContext;
}  // namespace grpc

namespace kelmoria::gateway {

class RpcStreams {
 public:
  explicit RpcStreams(GatewayContext gateway);
  RpcStreams(const RpcStreams&) = delete;
  RpcStreams& operator=(const RpcStreams&) = delete;

  // The reactor of one RpcStream call, which gRPC frees. A call that does
  // not authenticate ends at once with Unauthenticated.
  // Its messages are raw bytes, decoded here.
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* Open(
      grpc::CallbackServerContext* context);

 private:
  // A call's state, shared by its reactor, its task and the writer the
  // RPC manager's handle sends through.
  struct Shared;
  class Reactor;
  class Writer;

  // The task of one call: admission, the receive loop, the supervision of
  // the call's end and the stream release.
  void Run(std::shared_ptr<Shared> shared, CallCredentials creds, std::string plugin_name);
  // Routes one frame other than a PLUGIN_RESPONSE.
  void Dispatch(::plugin::v1::RpcCall call, const core::PluginStreamHandlePtr& handle,
                const CallCredentials& creds, const std::string& plugin_name);
  // Sends an AGENT_RESPONSE on the call's one send lane; a failure is
  // logged and the answer lost.
  void Answer(core::PluginStreamHandle& handle, const ::plugin::v1::RpcCall& answer,
              const std::string& plugin_name) const;
  // Answers one PLUGIN_REQUEST.
  ::plugin::v1::RpcCall HandlePluginRpcRequest(const CallCredentials& creds,
                                               const ::plugin::v1::RpcCall& call);

  const GatewayContext gw_;
  // PLUGIN_REQUEST tasks running now, over all RpcStream calls.
  std::atomic<int> plugin_requests_in_flight_{0};
  // Set while refusals are being logged for one flood, so it logs one WARN.
  std::atomic<bool> flood_reported_{false};
};

}  // namespace kelmoria::gateway

#endif  // KELMORIA_GATEWAY_RPC_STREAM_H_
