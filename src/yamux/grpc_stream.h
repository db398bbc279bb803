// gRPC over yamux streams. gRPC C++ cannot take a listener, so each yamux
// stream becomes one gRPC connection over a socket that the relay pumps to
// and from the stream. Two ways to hand gRPC its end (GrpcTransport):
//  - kDescriptor (POSIX systems): one end of a non-blocking AF_UNIX socket
//    pair goes to gRPC as a descriptor; nothing else can reach it.
//  - kLoopback (every system; the only one on Windows, where gRPC takes no
//    descriptor): one loopback TCP connection per stream. On the serving
//    side gRPC listens on 127.0.0.1 and the relay connects to it for each
//    stream the peer opens; on the dialling side the relay listens and the
//    channel dials it. A loopback port is open to every local process, so
//    the dialling side accepts only the connection that opens with its
//    listener's secret token (gRPC's HTTP CONNECT handshake carries it) and
//    closes the listener then, and the serving side serves only calls whose
//    peer is a connection the relay made (GrpcStreamEndpoint::Trusts).
// Credit goes back to the peer only after its bytes were written into the
// socket, so a gRPC side that stops reading holds the peer back (memory
// stays bounded by window + socket buffer per stream).
//
// No gRPC keep-alive belongs on these connections: liveness is the yamux
// keep-alive's job, and a channel over a descriptor never reconnects.
// Servers that serve streams should leave GRPC_ARG_KEEPALIVE_TIME_MS unset
// or large.
//
// This header names gRPC types by forward declaration only.
#ifndef KELMORIA_YAMUX_GRPC_STREAM_H_
#define KELMORIA_YAMUX_GRPC_STREAM_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/signal.h"
#include "core/thread_annotations.h"
#include "yamux/loopback.h"
#include "yamux/session.h"

namespace grpc {
class Channel;
class ChannelArguments;
class Server;
class ServerBuilder;
}  // namespace grpc

namespace kelmoria::yamux {

enum class GrpcTransport { kDescriptor, kLoopback };

// kLoopback on Windows, kDescriptor elsewhere.
GrpcTransport DefaultGrpcTransport();

// Relays one yamux stream to and from one socket. On POSIX systems the
// relay runs on the shared RelayLoop (no thread of its own); on Windows it
// has two threads. Stop() or the destructor ends it and waits for it. A
// FIN on either side becomes a half-close on the other (shutdown of
// sending, or CloseWrite); an error on either side tears down both.
// Thread-safe.
class StreamPump {
 public:
  // Takes ownership of `socket` (made non-blocking and not inheritable).
  // `on_done` runs once both directions ended and the socket is closed
  // (on POSIX systems on the loop thread: it must not wait for the loop).
  StreamPump(std::shared_ptr<Stream> stream, Socket socket, std::function<void()> on_done = {});
  ~StreamPump();
  StreamPump(const StreamPump&) = delete;
  StreamPump& operator=(const StreamPump&) = delete;

  // Resets the stream if it is still running, closes the socket, waits
  // for the relay's end.
  void Stop();
  // Closed once both directions ended (the stream is closed by then).
  core::Signal Done() const;

  struct Relay;

 private:
  std::shared_ptr<Relay> relay_;
};

// How streams reach one gRPC server, fixed before the server is built.
// Thread-safe.
class GrpcStreamEndpoint : public std::enable_shared_from_this<GrpcStreamEndpoint> {
 public:
  // Sets `builder` up for `transport` (kLoopback: a listening port on
  // 127.0.0.1 that the system picks, known once the server started). Call
  // before BuildAndStart and keep the endpoint for the server's life.
  static std::shared_ptr<GrpcStreamEndpoint> Prepare(grpc::ServerBuilder& builder,
                                                     GrpcTransport transport);

  GrpcTransport transport() const { return transport_; }
  // The server's loopback port; 0 before it started and for descriptors.
  int port() const { return port_; }
  // Whether the server may serve a call from `grpc_peer` (the peer text of
  // its context): over descriptors always (nothing else reaches such a
  // server); over loopback only when the peer is the local end of a
  // connection that this endpoint's relay made and still carries.
  bool Trusts(std::string_view grpc_peer) const;

  // One connection of the server for `stream`, and the pump that relays
  // it. `server` must be the started server this endpoint was prepared for.
  core::Result<std::unique_ptr<StreamPump>> Serve(std::shared_ptr<Stream> stream,
                                                  grpc::Server* server);

  explicit GrpcStreamEndpoint(GrpcTransport transport) : transport_(transport) {}

 private:
  const GrpcTransport transport_;
  // Written by gRPC during BuildAndStart (AddListeningPort's selected port).
  int port_ = 0;
  mutable core::Mutex mu_;  // guards trusted_
  // Endpoints of the relay's live connections, packed.
  std::set<uint64_t> trusted_ KELMORIA_GUARDED_BY(mu_);
};

// Hands `stream` to the started `server` as one more connection (through
// grpc::AddInsecureChannelFromFd) and returns the pump that carries it.
// `server` needs no listening port; it must outlive the pump's use. POSIX
// systems only (kDescriptor).
core::Result<std::unique_ptr<StreamPump>> ServeStreamAsGrpcConnection(
    std::shared_ptr<Stream> stream, grpc::Server* server);

// Serves every stream the peer opens on `session` as a connection of
// `server`, until the session ends or Stop(). No thread of its own: the
// session's reader announces each new stream and the shared RelayLoop
// accepts it and starts its pump. Thread-safe.
class GrpcSessionServer {
 public:
  // `endpoint` is what the server was prepared with; null serves by
  // descriptor.
  GrpcSessionServer(std::shared_ptr<Session> session, grpc::Server* server,
                    std::shared_ptr<GrpcStreamEndpoint> endpoint = nullptr);
  ~GrpcSessionServer();
  GrpcSessionServer(const GrpcSessionServer&) = delete;
  GrpcSessionServer& operator=(const GrpcSessionServer&) = delete;

  // Stops accepting and stops every pump; the session itself stays up.
  void Stop();
  // Closed when serving ended.
  core::Signal Done() const;
  // Why serving ended: ErrSessionShutdown() once the session ended (its
  // Err() tells why), ErrCanceled() after Stop(). Empty while serving.
  core::Error Err() const;
  // Connections whose pump is still running.
  size_t ActiveConnections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  // Reports the session's end; dropped by Stop.
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_session_end_;
};

// How GrpcStreamChannel::Dial reaches the stream.
struct DialOptions {
  GrpcTransport transport = DefaultGrpcTransport();
  // kLoopback: how long the listener waits for the channel's connection.
  std::chrono::milliseconds connect_timeout{10000};
  // kLoopback: called with the listener's port before the channel dials
  // it (tests connect there first, as another process could).
  std::function<void(uint16_t port)> on_listen;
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
                                                               const grpc::ChannelArguments& args,
                                                               const DialOptions& options = {});
  static core::Result<std::unique_ptr<GrpcStreamChannel>> Dial(Session& session,
                                                               const std::string& target);
  ~GrpcStreamChannel();

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  const StreamPump& pump() const { return *pump_; }
  // kLoopback: connections the listener closed for not being the channel's.
  int refused() const { return refused_; }

 private:
  GrpcStreamChannel(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<StreamPump> pump,
                    int refused);
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<StreamPump> pump_;
  int refused_ = 0;
};

}  // namespace kelmoria::yamux

#endif  // KELMORIA_YAMUX_GRPC_STREAM_H_
