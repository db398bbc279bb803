// Portable stream sockets for the gRPC relay: a socket type over the
// system's handle (a descriptor on POSIX systems, a SOCKET on Windows), a
// wait for readiness, and loopback TCP connections that only this process
// can complete.
//
// A loopback port is reachable by every local process. Whoever listens here
// accepts one connection, and only one that proves it was made by this
// process: it opens with an HTTP CONNECT request carrying the listener's
// token, a random value that never leaves the process (gRPC's channel sends
// such a request when told to; see GrpcStreamChannel::Dial). Every other
// connection is closed, and the listener is closed after the one it takes
// (AcceptOwn). Whoever connects here knows the local address of its own
// socket (LocalEndpoint), which is the peer address the other end sees.
//
// Thread safety: a Socket is used by one thread at a time for each
// direction; Shutdown may be called from any thread to wake the others.
#ifndef KELMORIA_YAMUX_LOOPBACK_H_
#define KELMORIA_YAMUX_LOOPBACK_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "yamux/errors.h"

namespace kelmoria::yamux {

#ifdef _WIN32
using NativeSocket = uintptr_t;  // SOCKET, without <winsock2.h> in every caller
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// An IPv4 address and port, in host order.
struct Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
  // "127.0.0.1:5000"
  std::string ToString() const;
};
// The endpoint of a gRPC peer text ("ipv4:127.0.0.1:5000"); none for any
// other form.
bool ParseGrpcPeer(std::string_view peer, Endpoint* out);

// Owns one socket handle; closes it on destruction. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket s) : s_(s) {}
  ~Socket() { Close(); }
  Socket(Socket&& o) noexcept : s_(std::exchange(o.s_, kNoSocket)) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return s_ != kNoSocket; }
  NativeSocket native() const { return s_; }
  // Gives up ownership.
  NativeSocket Release() { return std::exchange(s_, kNoSocket); }
  void Close();

  // Non-blocking send and receive. Send: bytes taken (0 when the buffer is
  // full). Recv: bytes read, 0 at the end of the stream; ErrWouldBlock()
  // when nothing is there. Other failures carry the system's reason.
  core::Result<size_t> Send(const char* data, size_t size);
  core::Result<size_t> Recv(char* buf, size_t size);
  // Half-close (no more sends), and both directions: the latter wakes every
  // thread waiting on the socket.
  void ShutdownWrite();
  void ShutdownBoth();

 private:
  NativeSocket s_ = kNoSocket;
};

// Socket::Send on a handle that someone else owns (and keeps open).
core::Result<size_t> SendOn(NativeSocket s, const char* data, size_t size);

// Makes `s` non-blocking and not inherited by child processes.
core::Error PrepareSocket(NativeSocket s);

// Ends waits on other sockets from any thread: a loopback UDP socket
// connected to itself, which Wake() makes readable for good. A wait given
// its handle returns kWoken from then on. Shutting a socket down is no such
// wake-up: on Windows it does not reliably end a wait on that socket in
// another thread (under wine, never). Move-only; Wake() is thread-safe.
class SocketWaker {
 public:
  static core::Result<SocketWaker> Open();
  // None: a wait given its handle watches only its socket.
  SocketWaker() = default;
  SocketWaker(SocketWaker&&) = default;
  SocketWaker& operator=(SocketWaker&&) = default;

  NativeSocket native() const { return socket_.native(); }
  // Idempotent.
  void Wake();

 private:
  explicit SocketWaker(Socket s) : socket_(std::move(s)) {}
  Socket socket_;
};

enum class Readiness { kReady, kTimeout, kError, kWoken };
// Waits until `s` can be read (`for_write` false) or written, `deadline`
// passes, or `waker` (a SocketWaker's handle, when given) was woken. A
// hang-up or error counts as ready, so that the next call reports it.
Readiness WaitSocket(NativeSocket s, bool for_write, std::chrono::steady_clock::time_point deadline,
                     NativeSocket waker = kNoSocket);

core::Result<Endpoint> LocalEndpoint(const Socket& s);
core::Result<Endpoint> PeerEndpoint(const Socket& s);

// A connected, non-blocking TCP socket to 127.0.0.1:`port`.
core::Result<Socket> ConnectLoopback(uint16_t port);

// The header of the HTTP CONNECT request that carries a listener's token.
inline constexpr std::string_view kRelayTokenHeader = "x-kelmoria-relay";

// A listening TCP socket on 127.0.0.1 at a port the system picks, for one
// connection.
class LoopbackListener {
 public:
  static core::Result<LoopbackListener> Open();
  LoopbackListener(LoopbackListener&&) = default;
  LoopbackListener& operator=(LoopbackListener&&) = default;

  uint16_t port() const { return port_; }
  // What the connection must send as kRelayTokenHeader (hex; secret).
  const std::string& token() const { return token_; }
  // Accepts connections until one sends an HTTP CONNECT request with the
  // token, answers it with 200 and returns it (non-blocking); every other
  // connection (wrong or no token, anything else, too long, too slow) is
  // closed. Then closes the listener and the connections still waiting.
  // Fails with "no connection of this process reached ..." at `deadline`,
  // and once the listener is closed.
  core::Result<Socket> AcceptOwn(std::chrono::steady_clock::time_point deadline);
  // Connections closed so far for not being this process's.
  int refused() const { return refused_; }

 private:
  LoopbackListener(Socket s, uint16_t port, std::string token)
      : socket_(std::move(s)), port_(port), token_(std::move(token)) {}
  Socket socket_;
  uint16_t port_ = 0;
  std::string token_;
  int refused_ = 0;
};

// Whether `request` (the bytes up to and including the blank line that ends
// its head) is an HTTP CONNECT request whose kRelayTokenHeader is `token`.
bool IsConnectRequestWithToken(std::string_view request, std::string_view token);

// Starts the system's socket library once for the process (Windows); a
// no-op elsewhere.
core::Error InitSockets();

}  // namespace kelmoria::yamux

#endif  // KELMORIA_YAMUX_LOOPBACK_H_
