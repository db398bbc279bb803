// The transport of one plugin instance: the yamux client session over the
// child's standard input (write end) and output (read end), and the gRPC
// server that carries the instance's gateway, serving every stream the
// plugin opens as one gRPC connection.
//
// Ownership: owns the two pipe ends from Create on and the server.
// The gateway is not owned and must outlive the connection. Thread-safe;
// this header names no gRPC type.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_CONNECTION_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_CONNECTION_H_

#include <chrono>
#include <memory>

#include "core/error.h"
#include "core/mutex.h"
#include "core/signal.h"
#include "gateway/plugin_grpc_server.h"
#include "platform/pipe_end.h"
#include "yamux/session.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace kelmoria::yamux {
class GrpcSessionServer;
class GrpcStreamEndpoint;
}  // namespace kelmoria::yamux

namespace kelmoria::modules::plugin_runtime {

class PluginConnection {
 public:
  // Builds and starts the gRPC server (no listening port) with the gateway
  // as its only service and the session over the pipes. Nothing is sent
  // before the plugin speaks; the pipe ends are closed on failure too.
  static core::Result<std::unique_ptr<PluginConnection>> Create(gateway::PluginGRPCServer& gateway,
                                                                platform::PipeEnd stdin_write_end,
                                                                platform::PipeEnd stdout_read_end,
                                                                const yamux::Config& config);
  ~PluginConnection();
  PluginConnection(const PluginConnection&) = delete;
  PluginConnection& operator=(const PluginConnection&) = delete;

  // Starts accepting the plugin's streams and returns the signal closed
  // when serving ended (the session ended or the server shut down). Once.
  core::Signal Serve();
  // Why serving ended, and whether that was our own doing (the session
  // closed by us or serving stopped) rather than the plugin's side going.
  core::Error ServeError() const;
  bool EndedByUs() const;

  // Ends the session and closes both pipes: the plugin sees the end of its
  // input. Idempotent.
  core::Error ForceClose();
  // Stops serving, then shuts the gRPC server down, gracefully for up to
  // `grace`; true when that was enough. Idempotent.
  bool ShutdownServer(std::chrono::nanoseconds grace);

 private:
  PluginConnection() = default;

  std::shared_ptr<yamux::Session> session_;
  // How the plugin's streams reach the server (by descriptor, or by
  // loopback TCP where gRPC takes no descriptor).
  std::shared_ptr<yamux::GrpcStreamEndpoint> endpoint_;
  std::unique_ptr<grpc::Server> server_;
  mutable core::Mutex mu_;  // guards serving_, closed_by_us_, shut_down_
  std::unique_ptr<yamux::GrpcSessionServer> serving_ KELMORIA_GUARDED_BY(mu_);
  bool closed_by_us_ KELMORIA_GUARDED_BY(mu_) = false;
  bool shut_down_ KELMORIA_GUARDED_BY(mu_) = false;
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_CONNECTION_H_
