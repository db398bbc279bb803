/*
 * Joins a child process's two pipes to an in-process gRPC server and takes the pair down again.
 * Create builds the server first and the session second, Serve sets the server to work on the
 * session's streams, and ShutdownServer and ForceClose end the two halves. The serving object and
 * two flags sit under mu_, and EndedByUs reads them to tell our own endings from the plugin's.
 */
#include "modules/plugin_runtime/connection.h"

#include <grpc/grpc.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "gateway/server_setup.h"
#include "logging/logger.h"
#include "yamux/errors.h"
#include "yamux/grpc_stream.h"

namespace kelmoria::modules::plugin_runtime {

core::Result<std::unique_ptr<PluginConnection>> PluginConnection::Create(
    gateway::PluginGRPCServer& gateway, platform::PipeEnd stdin_write_end,
    platform::PipeEnd stdout_read_end, const yamux::Config& config) {
  // One library reference for the life of the process: otherwise the
  // destruction of the last plugin's server runs gRPC's whole library
  // shutdown, which can wait seconds for its executor, on the stop path.
  static const bool grpc_held = (grpc_init(), true);
  (void)grpc_held;
  std::unique_ptr<PluginConnection> conn(new PluginConnection());
  try {
    grpc::ServerBuilder builder;
    conn->endpoint_ = yamux::GrpcStreamEndpoint::Prepare(builder, yamux::DefaultGrpcTransport());
    gateway::ConfigurePluginServer(builder, gateway);
    // Only calls that came through the plugin's own session are served.
    gateway.SetPeerCheck(
        [endpoint = conn->endpoint_](std::string_view peer) { return endpoint->Trusts(peer); });
    conn->server_ = builder.BuildAndStart();
  } catch (const std::exception& e) {
    conn->server_.reset();
  }
  if (!conn->server_) {
    platform::ClosePipe(stdin_write_end);
    platform::ClosePipe(stdout_read_end);
    return core::Unexpected(core::Error("failed to build plugin grpc server"));
  }
  // Copied because config is const and a logger may have to be filled in; one the caller set is
  // kept.
  yamux::Config session_config = config;
  if (!session_config.logger) {
    session_config.logger = logging::NewComponentLogger("agent-core:plugin-runtime",
                                                        {{"plugin_id", gateway.PluginID()}});
  }
  // The plugin's output is what we read; its input is where we write.
  auto session = yamux::Session::Client(stdout_read_end, stdin_write_end, session_config);
  if (!session) {
    conn->server_->Shutdown();
    conn->server_->Wait();
    return core::Unexpected(core::Wrap(session.error(), "failed to create host session"));
  }
  conn->session_ = *session;
  return conn;
}

PluginConnection::~PluginConnection() {
  ShutdownServer(std::chrono::nanoseconds(0));
  (void)ForceClose();
  std::unique_ptr<yamux::GrpcSessionServer> serving;
  {
    core::MutexLock lock(mu_);
    // Moved out so that it is destroyed without mu_ held, and before server_, whose raw pointer it
    // was given.
    serving = std::move(serving_);
  }
  serving.reset();
  server_.reset();
}

core::Signal PluginConnection::Serve() {
  core::MutexLock lock(mu_);
  // Later calls find serving_ set and return the same object's signal.
  if (!serving_) {
    serving_ = std::make_unique<yamux::GrpcSessionServer>(session_, server_.get(), endpoint_);
  }
  return serving_->Done();
}

core::Error PluginConnection::ServeError() const {
  core::MutexLock lock(mu_);
  return serving_ ? serving_->Err() : core::Error();
}

bool PluginConnection::EndedByUs() const {
  core::MutexLock lock(mu_);
  if (closed_by_us_ || shut_down_) return true;
  if (serving_ && serving_->Err().Is(core::ErrCanceled())) return true;
  // A session shutdown that also matches ErrPeerClosed counts as the plugin's ending, not ours.
  return session_->Err().Is(yamux::ErrSessionShutdown()) &&
         !session_->Err().Is(yamux::ErrPeerClosed());
}

core::Error PluginConnection::ForceClose() {
  {
    core::MutexLock lock(mu_);
    // Set before the descriptors close, so that a thread woken by the session's end already finds
    // EndedByUs true.
    closed_by_us_ = true;
  }
  session_->CloseFds();
  return core::Error();
}

bool PluginConnection::ShutdownServer(std::chrono::nanoseconds grace) {
  {
    core::MutexLock lock(mu_);
    if (shut_down_) return true;
    shut_down_ = true;
    if (serving_) serving_->Stop();
  }
  // The deadline below is wall-clock time, but the elapsed time is taken from the steady clock,
  // which clock changes do not move.
  auto start = std::chrono::steady_clock::now();
  server_->Shutdown(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(grace));
  server_->Wait();
  // With a grace of 5 s, ending after 2 s gives true and after 5 s false. No elapsed time is below
  // a grace of 0, so that case is made true separately.
  return std::chrono::steady_clock::now() - start < grace || grace.count() == 0;
}

}  // namespace kelmoria::modules::plugin_runtime
