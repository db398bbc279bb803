// StreamBridges: the StreamBridge calls of one gateway, each the plugin's
// side of one brokered stream: the gateway joins the stream in the plugin's
// place (as the instance id) and relays between the call and the stream
// socket, then has the stream deleted and ends the call with a status.
//
// Threads: Open runs on a gRPC thread and returns at once; each call then
// has its own task (join, waiting loop, teardown, status), a
// plugin-to-socket task (the call's only reader) and a socket-to-plugin
// task (its only writer), all in the gateway's task group. gRPC's
// reactions only record what happened.
//
// Ownership: the gateway owns one StreamBridges and joins the task group
// before it goes; a call's state is shared by its reactor (freed by gRPC)
// and its tasks, which may outlive one another. Gateway-internal: include
// only from gateway sources.
#ifndef KELMORIA_GATEWAY_STREAM_BRIDGE_H_
#define KELMORIA_GATEWAY_STREAM_BRIDGE_H_

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <memory>
#include <string>

#include "core/signal.h"
#include "gateway/gateway_context.h"
#include "logging/logger.h"

namespace grpc {
class CallbackServerContext;
}  // namespace grpc

namespace kelmoria::gateway {

class StreamBridges {
 public:
  explicit StreamBridges(GatewayContext gateway);
  StreamBridges(const StreamBridges&) = delete;
  StreamBridges& operator=(const StreamBridges&) = delete;

  // The reactor of one StreamBridge call, which gRPC frees. A call that
  // does not authenticate or names no stream ends at once with its status.
  // Its messages are raw bytes, decoded here.
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* Open(
      grpc::CallbackServerContext* context);

 private:
  // What the reactor shares with the call's tasks, and what the two
  // forwarding tasks share once the stream is joined.
  struct Shared;
  struct Relay;
  class Reactor;

  // The task of one call: the join, the waiting loop, the teardown and the
  // call's status.
  void RunBridge(std::shared_ptr<Shared> shared, std::string stream_id, std::string plugin_name,
                 logging::Logger log);
  // The two forwarding tasks.
  void PluginToSocket(std::shared_ptr<Shared> shared, std::shared_ptr<Relay> relay);
  void SocketToPlugin(std::shared_ptr<Shared> shared, std::shared_ptr<Relay> relay);
  // One "delete" for the stream on behalf of the instance, bounded by
  // stream_delete_timeout; a failure is only logged.
  void SendStreamDeleteRequest(const std::string& stream_id, const std::string& plugin_name,
                               const std::string& reason) const;
  // Waits up to bridge_drain_timeout for `done`.
  void WaitForBridgeHandleDrain(const logging::Logger& log, const core::Signal& done) const;

  const GatewayContext gw_;
};

}  // namespace kelmoria::gateway

#endif  // KELMORIA_GATEWAY_STREAM_BRIDGE_H_
