// PluginGRPCServer: the core's side of the plugin protocol for one plugin
// start, and the face of the gateway. It authenticates the plugin (one-time
// password in, instance secret out, the secret checked on every later
// call), bridges its publish, subscribe and receive calls onto the message
// bus, beats its heartbeat, reports registration, drain and workload back to
// the plugin runtime, and stops. The RPC stream (rpc_stream.h), the stream
// bridge (stream_bridge.h) and the stream-control calls (stream_control.h)
// are owners of their own under it, each handed a GatewayContext.
//
// Ownership: the plugin runtime makes one gateway per plugin start with
// NewPluginGRPCServer and serves it on a gRPC server of its own
// (gateway/server_setup.h). The gateway must outlive that server: shut the
// server down before the last reference goes. The controller is not owned
// and must outlive the gateway. Bus and RPC manager are shared.
//
// Threads: gRPC runs every call on a thread of its own; every public method
// may be called from any thread at any time. Stop never blocks: it only
// cancels the gateway's lifetime and closes its subscription sockets, so the
// runtime may call it while holding its own locks. The gateway's tasks end
// on their own within their bounds; the destructor joins them, so do not
// drop the last reference while holding a lock that the controller's
// callbacks take.
//
// Lock order: the gateway's lock is taken before the controller's (Register
// calls UpdateRestartPolicyFromManifest under it), never the other way.
#ifndef KELMORIA_GATEWAY_PLUGIN_GRPC_SERVER_H_
#define KELMORIA_GATEWAY_PLUGIN_GRPC_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bus_socket.h"
#include "core/bus_types.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/message_bus.h"
#include "core/mutex.h"
#include "core/plugin_controller_interface.h"
#include "core/rpc_manager_interface.h"
#include "core/signal.h"
#include "core/task_group.h"
#include "gateway/options.h"
#include "gateway/plugin_bounds.h"
#include "gateway/subscriptions.h"
#include "logging/logger.h"
#include "logging/operational.h"

namespace plugin::v1 {
class BusMessage;
}  // namespace plugin::v1

namespace kelmoria::gateway {

class BeatScheduler;
class RpcStreams;
class StreamBridges;
class StreamControl;

// The queue of the active Receive stream.
inline constexpr size_t kReceiveQueueCapacity = 50;

class PluginGRPCServer {
 public:
  // The gRPC service registered on the runtime's server; defined in
  // gateway/service.h, which only gateway code and server_setup include.
  class Service;

  ~PluginGRPCServer();
  PluginGRPCServer(const PluginGRPCServer&) = delete;
  PluginGRPCServer& operator=(const PluginGRPCServer&) = delete;

  // Cancels the lifetime context: the heartbeat, the forwarders, the open
  // Receive, RpcStream and StreamBridge calls end (streams answer Canceled
  // "server stopping"), and every subscription socket is closed. Unary
  // methods keep answering. Idempotent, never blocks.
  void Stop();

  // Closes the registration-done signal, once for the gateway's life.
  void SignalRegistrationDone();

  // From now on every call, Register included, whose peer `check` refuses
  // is answered Unauthenticated without any effect (a loopback port is open
  // to every local process). Call before the server serves; none set
  // trusts every peer.
  void SetPeerCheck(PeerCheck check);

  const std::string& PluginID() const { return plugin_id_; }
  Service* service() { return service_.get(); }
  // The memory gRPC's transport may hold for this plugin's server: the
  // request bytes bound, which the gateway counts only once a message is
  // whole, and room for the messages still arriving.
  uint64_t TransportMemoryQuota() const;

  // Bus messages that did not reach the plugin, by cause; running totals.
  struct DropCounts {
    uint64_t full = 0;
    uint64_t cancelled = 0;
    uint64_t nilchan = 0;
    uint64_t malformed = 0;
    uint64_t teardown = 0;
    // Messages over the plugin message limit, never written.
    uint64_t oversized = 0;
    uint64_t Total() const { return full + cancelled + nilchan + malformed + teardown + oversized; }
  };
  DropCounts droppedMessageTotals() const;

  // Tasks of the gateway not yet joined (each a thread).
  size_t TaskCount() const { return tasks_.Size(); }

 private:
  friend std::shared_ptr<PluginGRPCServer> NewPluginGRPCServer(
      std::string, std::string, std::shared_ptr<core::MessageBus>,
      std::shared_ptr<core::RpcManagerInterface>, int64_t, core::PluginControllerInterface*,
      core::Channel<core::Error>, core::Signal, GatewayOptions);
  // The Receive call: its reactor and the state it shares with its task.
  class ReceiveCall;
  struct ReceiveShared;

  using ReceiveQueue = Subscriptions::Queue;

  PluginGRPCServer(std::string plugin_id, std::string otp, std::shared_ptr<core::MessageBus> bus,
                   std::shared_ptr<core::RpcManagerInterface> rpc_manager,
                   int64_t heartbeat_interval_sec, core::PluginControllerInterface* controller,
                   core::Channel<core::Error> register_chan, core::Signal registration_done,
                   GatewayOptions options);

  // The plugin name, or the Unauthenticated text.
  core::Result<std::string> Authenticate(const CallCredentials& creds) const;
  // Whether `peer` may be served at all.
  bool TrustsPeer(std::string_view peer) const;
  void SignalRegistrationResult(const core::Error& outcome);
  // The heartbeat: a beat on the clock's shared scheduler from registration
  // on. StopHeartbeat removes it; with `wait`, also waits for a beat in
  // progress (the destructor's part; Stop never waits). StartHeartbeat
  // fails when the scheduler's task could not be started.
  core::Error StartHeartbeat();
  void StopHeartbeat(bool wait);
  void PublishHeartbeat(const std::string& topic);
  // The task of one Receive call: sends queued messages until the call
  // ends, then tears the stream down and finishes the call.
  void RunReceive(ReceiveCall* call, std::shared_ptr<ReceiveShared> shared, ReceiveQueue queue,
                  std::string plugin_name);
  // The Receive teardown; takes mu_.
  void TeardownReceive(const std::string& plugin_name);

  const std::string plugin_id_;
  const std::shared_ptr<core::MessageBus> msg_bus_;
  const std::shared_ptr<core::RpcManagerInterface> rpc_manager_;
  const int64_t heartbeat_interval_sec_;
  core::PluginControllerInterface* const controller_;
  const core::Channel<core::Error> register_chan_;
  const core::Signal registration_done_;
  const logging::Logger logger_;
  const GatewayOptions options_;
  const std::string expected_otp_;

  // Held exclusively by Register for its whole run (across the controller
  // call), by Receive to install its queue and by its teardown;
  // authentication takes the shared side only to copy.
  mutable core::SharedMutex mu_;
  PeerCheck peer_check_ KELMORIA_GUARDED_BY(mu_);
  std::string plugin_name_ KELMORIA_GUARDED_BY(mu_);
  std::string instance_secret_ KELMORIA_GUARDED_BY(mu_);
  bool is_registered_ KELMORIA_GUARDED_BY(mu_) = false;
  std::optional<ReceiveQueue> receive_chan_ KELMORIA_GUARDED_BY(mu_);

  // The lifetime: cancelled by Stop; every task and stream ends with it.
  core::Context ctx_;
  core::CancelFunc cancel_;

  Subscriptions::Counters forward_drops_;
  std::atomic<uint64_t> teardown_dropped_buffered_{0};
  std::atomic<uint64_t> dropped_oversized_{0};

  // The heartbeat's scheduler, shared with the other gateways on the clock,
  // and this gateway's beat on it (0 before registration).
  const std::shared_ptr<BeatScheduler> beats_;
  std::atomic<uint64_t> beat_id_{0};

  PluginBounds bounds_;
  // The subscriptions; their sockets are read without a thread each.
  Subscriptions subs_;

  const std::unique_ptr<Service> service_;
  // The call owners; their tasks run in tasks_, which is joined before
  // they go.
  std::unique_ptr<RpcStreams> rpc_streams_;
  std::unique_ptr<StreamBridges> stream_bridges_;
  std::unique_ptr<StreamControl> stream_control_;
  // Last member: joined first on destruction, while everything else lives.
  core::TaskGroup tasks_{logging::TaskStopReport(logger_)};
};

// Makes the gateway of one plugin start; starts no task. A missing bus, RPC
// manager or controller, or an empty id or password, is a programming error
// of the caller: logged, then the process aborts. The registration outcome
// is offered on `register_chan` (the runtime makes it with capacity 1)
// without waiting, and `registration_done` is closed once.
std::shared_ptr<PluginGRPCServer> NewPluginGRPCServer(
    std::string plugin_id, std::string otp, std::shared_ptr<core::MessageBus> bus,
    std::shared_ptr<core::RpcManagerInterface> rpc_manager, int64_t heartbeat_interval_sec,
    core::PluginControllerInterface* controller, core::Channel<core::Error> register_chan,
    core::Signal registration_done, GatewayOptions options = {});

}  // namespace kelmoria::gateway

#endif  // KELMORIA_GATEWAY_PLUGIN_GRPC_SERVER_H_
