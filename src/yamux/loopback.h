// Portable stream sockets for the gRPC relay: a socket type over the
// system's handle (a descriptor on POSIX systems, a SOCKET on Windows), a
// wait for readiness, and loopback TCP connections that only this process
// can complete.
//
// A loopback port is reachable by every local process. Whoever listens here
// accepts one connection, and only one that this process made itself: the
// accepted peer's address must be the local address of a socket of this
// process (AcceptOwn), and the listener is closed after it. Whoever connects
// here knows the local address of its own socket (LocalEndpoint), which is
// the peer address the other end sees.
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

enum class Readiness { kReady, kTimeout, kError };
// Waits until `s` can be read (`for_write` false) or written, or
// `deadline` passes. A hang-up or error counts as ready, so that the next
// call reports it.
Readiness WaitSocket(NativeSocket s, bool for_write,
                     std::chrono::steady_clock::time_point deadline);

core::Result<Endpoint> LocalEndpoint(const Socket& s);
core::Result<Endpoint> PeerEndpoint(const Socket& s);

// A connected, non-blocking TCP socket to 127.0.0.1:`port`.
core::Result<Socket> ConnectLoopback(uint16_t port);

// True when some socket of this process has `local` as its own address and
// `remote` as its peer: the connection was made by this process.
bool ConnectedFromThisProcess(const Endpoint& local, const Endpoint& remote);

// A listening TCP socket on 127.0.0.1 at a port the system picks, for one
// connection.
class LoopbackListener {
 public:
  static core::Result<LoopbackListener> Open();
  LoopbackListener(LoopbackListener&&) = default;
  LoopbackListener& operator=(LoopbackListener&&) = default;

  uint16_t port() const { return port_; }
  // Accepts connections until one was made by this process (see
  // ConnectedFromThisProcess), closing every other at once, then closes
  // the listener and returns that one (non-blocking). Fails with
  // ErrTimeout-like "no connection of this process within ..." at
  // `deadline`, and once the listener is closed.
  core::Result<Socket> AcceptOwn(std::chrono::steady_clock::time_point deadline);
  // Connections refused so far for not being this process's.
  int refused() const { return refused_; }

 private:
  LoopbackListener(Socket s, uint16_t port) : socket_(std::move(s)), port_(port) {}
  Socket socket_;
  uint16_t port_ = 0;
  int refused_ = 0;
};

// Starts the system's socket library once for the process (Windows); a
// no-op elsewhere.
core::Error InitSockets();

}  // namespace kelmoria::yamux

#endif  // KELMORIA_YAMUX_LOOPBACK_H_
