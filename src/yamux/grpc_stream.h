// gRPC over yamux streams. gRPC C++ cannot take a listener, but it can take
// one connected socket per connection: each yamux stream is pumped to and
// from one end of a non-blocking AF_UNIX socket pair whose other end gRPC
// owns. Credit goes back to the peer only after its bytes were written into
// the socket pair, so a gRPC side that stops reading holds the peer back
// (memory stays bounded by window + socket buffer per stream).
//
// No gRPC keep-alive belongs on these connections: liveness is the yamux
// keep-alive's job, and a channel over a descriptor never reconnects.
// Servers that serve streams should leave GRPC_ARG_KEEPALIVE_TIME_MS unset
// or large.
//
// This header names gRPC types by forward declaration only.
#ifndef KELMORIA_YAMUX_GRPC_STREAM_H_
#define KELMORIA_YAMUX_GRPC_STREAM_H_

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/signal.h"
#include "yamux/fd_util.h"
#include "yamux/session.h"

namespace grpc {
class Channel;
class ChannelArguments;
class Server;
}  // namespace grpc

namespace kelmoria::yamux {

// Relays one yamux stream to and from one socket. Two threads, joined by
// Stop() or the destructor. A FIN on either side becomes a half-close on
// the other (shutdown(SHUT_WR) or CloseWrite); an error on either side
// tears down both. Thread-safe.
class StreamPump {
 public:
  // Takes ownership of `socket_fd` (made non-blocking and close-on-exec).
  StreamPump(std::shared_ptr<Stream> stream, int socket_fd);
  ~StreamPump();
  StreamPump(const StreamPump&) = delete;
  StreamPump& operator=(const StreamPump&) = delete;

  // Resets the stream if it is still running, closes the socket, joins.
  void Stop();
  // Closed once both directions ended (the stream is closed by then).
  core::Signal Done() const { return done_; }

 private:
  void StreamToSocket();
  void SocketToStream();
  void DirectionEnded();

  std::shared_ptr<Stream> stream_;
  int fd_;                   // our end of the socket pair; closed when both directions end
  EventFd stop_;             // wakes both threads' polls on Stop
  std::mutex mu_;            // guards ended_, discarding_ and fd_ closing
  int ended_ = 0;            // directions finished
  bool discarding_ = false;  // gRPC closed its end; the stream side drops data
  core::Signal done_;
  std::jthread down_;  // stream -> socket
  std::jthread up_;    // socket -> stream
};

// Hands `stream` to the started `server` as one more connection (through
// grpc::AddInsecureChannelFromFd) and returns the pump that carries it.
// `server` needs no listening port; it must outlive the pump's use.
core::Result<std::unique_ptr<StreamPump>> ServeStreamAsGrpcConnection(
    std::shared_ptr<Stream> stream, grpc::Server* server);

// Serves every stream the peer opens on `session` as a connection of
// `server`, until the session ends or Stop(). One accept thread plus one
// pump per connection. Thread-safe.
class GrpcSessionServer {
 public:
  GrpcSessionServer(std::shared_ptr<Session> session, grpc::Server* server);
  ~GrpcSessionServer();
  GrpcSessionServer(const GrpcSessionServer&) = delete;
  GrpcSessionServer& operator=(const GrpcSessionServer&) = delete;

  // Stops accepting and stops every pump; the session itself stays up.
  void Stop();
  // Closed when serving ended.
  core::Signal Done() const { return done_; }
  // Why serving ended: ErrSessionShutdown() once the session ended (its
  // Err() tells why), ErrCanceled() after Stop(). Empty while serving.
  core::Error Err() const;
  // Connections whose pump is still running.
  size_t ActiveConnections() const;

 private:
  void AcceptLoop();

  std::shared_ptr<Session> session_;
  grpc::Server* server_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  mutable std::mutex mu_;  // guards pumps_, err_
  std::vector<std::unique_ptr<StreamPump>> pumps_;
  core::Error err_;
  core::Signal done_;
  std::jthread accept_;
};

// A gRPC channel over one new stream of `session`: the client side, for the
// side that opens the streams. The channel fails for good once the stream
// or session ends, or this object is destroyed. Thread-safe.
class GrpcStreamChannel {
 public:
  // Opens the stream and builds the channel with `args` (message size
  // limits and the like).
  static core::Result<std::unique_ptr<GrpcStreamChannel>> Dial(Session& session,
                                                               const std::string& target,
                                                               const grpc::ChannelArguments& args);
  static core::Result<std::unique_ptr<GrpcStreamChannel>> Dial(Session& session,
                                                               const std::string& target);
  ~GrpcStreamChannel();

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  const StreamPump& pump() const { return *pump_; }

 private:
  GrpcStreamChannel(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<StreamPump> pump);
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<StreamPump> pump_;
};

}  // namespace kelmoria::yamux

#endif  // KELMORIA_YAMUX_GRPC_STREAM_H_
