// Plugin RPC streams as the RpcManager sees them. The gateway implements
// PluginRpcStream over the plugin's gRPC RpcStream; the RpcManager wraps it
// in a PluginStreamHandle that enforces one send at a time.
#ifndef KELMORIA_CORE_PLUGIN_STREAM_H_
#define KELMORIA_CORE_PLUGIN_STREAM_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "core/error.h"
#include "core/signal.h"

namespace plugin::v1 {
class RpcCall;
class RestartPolicy;
}  // namespace plugin::v1

namespace kelmoria::core {

// The write side of one plugin's bidirectional RpcCall stream. Send blocks
// until the call is handed to the transport or fails; callers serialise
// sends (the handle does).
class PluginRpcStream {
 public:
  // Told once what the started send came to: what Send would have returned.
  using SendDone = std::function<void(Error)>;

  virtual ~PluginRpcStream() = default;
  virtual Error Send(const plugin::v1::RpcCall& call) = 0;
  // Starts sending `call` and returns without waiting for the transport;
  // `done` runs once, on whatever thread finishes the send, possibly inside
  // StartSend itself (so the caller holds no lock that `done` takes). A
  // stream that cannot start a send without blocking returns false every
  // time and drops `done` uncalled; callers then use Send.
  virtual bool StartSend(const plugin::v1::RpcCall& call, SendDone done) {
    (void)call;
    (void)done;
    return false;
  }
};

// One registered plugin RPC stream. Thread-safe.
class PluginStreamHandle {
 public:
  virtual ~PluginStreamHandle() = default;
  // Sends one call; one send at a time; fails at once once wedged.
  virtual Error Send(const plugin::v1::RpcCall& call) = 0;
  // The id given at registration, counted from 1.
  virtual uint64_t StreamID() const = 0;
  // Closed once, and never reopened, when a send did not complete in time.
  virtual Signal Wedged() const = 0;
};

using PluginStreamHandlePtr = std::shared_ptr<PluginStreamHandle>;

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_PLUGIN_STREAM_H_
