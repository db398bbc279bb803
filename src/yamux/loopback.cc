/*
 * Provides non-blocking IPv4 loopback sockets, waits on them against absolute steady-clock
 * deadlines, and a one-shot listener that hands out a single connection. Sockets pass through
 * PrepareSocket, so reads and writes return at once and callers pair them with WaitSocket, which
 * can also watch a self-connected UDP socket used to interrupt the wait. LoopbackListener::Open
 * binds a port picked by the system and makes a random token. AcceptOwn then collects connections,
 * reads their request heads side by side, answers the one whose CONNECT carries that token, and
 * closes the listener on every way out of its loop.
 */
#include "yamux/loopback.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/ascii.h"
#include "core/random.h"

namespace kelmoria::yamux {
namespace {

// Host byte order, as in Endpoint; ToSockaddr does the swap to network order.
constexpr uint32_t kLoopbackAddress = 0x7f000001;  // 127.0.0.1
// Limits only the wait for a connect that is still pending, not the whole of ConnectLoopback.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// A request head longer than this is nobody's CONNECT of ours.
constexpr size_t kMaxRequestHead = 2048;
// Connections that may wait at once for their request; more are closed at
// once (the channel's own connection is normally the first).
constexpr size_t kMaxWaiting = 16;
constexpr std::string_view kConnectReply = "HTTP/1.0 200 Connection established\r\n\r\n";

#ifdef _WIN32
// Read this straight after the failing call: a later socket call may overwrite the value.
int LastError() { return WSAGetLastError(); }
bool WouldBlock(int err) { return err == WSAEWOULDBLOCK; }
bool Interrupted(int err) { return err == WSAEINTR; }
core::Error SystemError(const char* what, int err) {
  return core::Errorf("{}: socket error {}", what, err);
}
using SockLen = int;
#else
int LastError() { return errno; }
// POSIX lets the two codes differ, so both are tested.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool Interrupted(int err) { return err == EINTR; }
core::Error SystemError(const char* what, int err) {
  return core::Errorf("{}: {}", what, std::strerror(err));
}
using SockLen = socklen_t;
#endif

// Endpoint keeps host order and sockaddr_in network order, so conversions belong here and in
// FromSockaddr. Port 8080 (0x1f90) is stored as the bytes 1f 90.
sockaddr_in ToSockaddr(const Endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(e.address);
  a.sin_port = htons(e.port);
  return a;
}

Endpoint FromSockaddr(const sockaddr_in& a) {
  return Endpoint{ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

core::Result<Socket> NewTcpSocket() {
  // Winsock must be started before a socket can be created, so this comes first; elsewhere it does
  // nothing.
  if (core::Error err = InitSockets()) return core::Unexpected(err);
#ifdef _WIN32
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return core::Unexpected(SystemError("socket", LastError()));
  Socket out(static_cast<NativeSocket>(s));
#else
  // Close-on-exec is set at creation as well as in PrepareSocket: between two separate calls,
  // another thread could fork and exec a child that inherits the descriptor.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return core::Unexpected(SystemError("socket", LastError()));
  Socket out(s);
#endif
  // The handle already belongs to a Socket here, so it has an owner if preparation fails.
  if (core::Error err = PrepareSocket(out.native())) return core::Unexpected(err);
  return out;
}

// Turns off Nagle's algorithm so that small writes leave without waiting for earlier ones to be
// acknowledged. The result is ignored: failure costs latency, not correctness.
void SetNoDelay(NativeSocket s) {
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
}

}  // namespace

std::string Endpoint::ToString() const {
  return fmt::format("{}.{}.{}.{}:{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                     address & 0xff, port);
}

bool ParseGrpcPeer(std::string_view peer, Endpoint* out) {
  constexpr std::string_view kPrefix = "ipv4:";
  if (!peer.starts_with(kPrefix)) return false;
  peer.remove_prefix(kPrefix.size());
  uint32_t address = 0;
  // Each round consumes one number and the separator after it: a dot after the first three, a
  // colon after the fourth, which leaves only the port.
  for (int i = 0; i < 4; ++i) {
    unsigned part = 0;
    auto [p, ec] = std::from_chars(peer.data(), peer.data() + peer.size(), part);
    // from_chars takes no sign or leading space for an unsigned value and reports overflow through
    // ec. Leading zeros pass and are read as decimal, so 010 is 10.
    if (ec != std::errc() || part > 255 || p == peer.data()) return false;
    peer.remove_prefix(static_cast<size_t>(p - peer.data()));
    const char sep = i < 3 ? '.' : ':';
    if (peer.empty() || peer.front() != sep) return false;
    peer.remove_prefix(1);
    address = (address << 8) | part;
  }
  unsigned port = 0;
  auto [p, ec] = std::from_chars(peer.data(), peer.data() + peer.size(), port);
  // p must reach the end of the string, so trailing text such as 80x is rejected. Port 0 is
  // accepted.
  if (ec != std::errc() || p != peer.data() + peer.size() || port > 65535 || peer.empty()) {
    return false;
  }
  *out = Endpoint{address, static_cast<uint16_t>(port)};
  return true;
}

core::Error InitSockets() {
#ifdef _WIN32
  // A function-local static is initialised once even when threads race, so WSAStartup runs once
  // and a failure is returned to every later caller too. The object is never deleted, so it stays
  // usable while other statics are destroyed.
  static core::Error* result = [] {
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    // WSAStartup returns its error code directly, so rc is used here instead of LastError.
    return new core::Error(rc == 0 ? core::Error() : SystemError("WSAStartup", rc));
  }();
  return *result;
#else
  return core::Error();
#endif
}

// ---------------------------------------------------------------- Socket

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this check a self-move would close the handle and leave the object empty.
  if (this != &o) {
    Close();
    s_ = std::exchange(o.s_, kNoSocket);
  }
  return *this;
}

void Socket::Close() {
  if (s_ == kNoSocket) return;
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(s_));
#else
  ::close(s_);
#endif
  // Clearing the handle makes a second Close a no-op; otherwise it could close an unrelated
  // descriptor that had been given the same number.
  s_ = kNoSocket;
}

core::Result<size_t> Socket::Send(const char* data, size_t size) { return SendOn(s_, data, size); }

// Returns how many bytes the system took, which may be fewer than size. A result of 0 for
// non-empty data means the send buffer is full: wait for writability and call again with the rest.
core::Result<size_t> SendOn(NativeSocket s, const char* data, size_t size) {
  for (;;) {
#ifdef _WIN32
    // Winsock takes an int length, so a larger request is cut to 1 << 30 bytes and shows up as a
    // short write.
    int n =
        ::send(static_cast<SOCKET>(s), data, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
#else
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    ssize_t n = ::send(s, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
#endif
    if (n >= 0) return static_cast<size_t>(n);
    int err = LastError();
    if (Interrupted(err)) continue;
    if (WouldBlock(err)) return 0;
    return core::Unexpected(SystemError("send", err));
  }
}

// Unlike Send, 0 here does not mean "try later": for a non-zero size it means the peer has
// finished sending. Having no data yet is reported as ErrWouldBlock.
core::Result<size_t> Socket::Recv(char* buf, size_t size) {
  for (;;) {
#ifdef _WIN32
    int n =
        ::recv(static_cast<SOCKET>(s_), buf, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
#else
    ssize_t n = ::recv(s_, buf, size, MSG_DONTWAIT);
#endif
    if (n >= 0) return static_cast<size_t>(n);
    int err = LastError();
    if (Interrupted(err)) continue;
    if (WouldBlock(err)) return core::Unexpected(ErrWouldBlock());
    return core::Unexpected(SystemError("recv", err));
  }
}

void Socket::ShutdownWrite() {
  // Only the sending side ends: the peer sees end of stream, while Recv can still take what it
  // sends.
  if (s_ == kNoSocket) return;
#ifdef _WIN32
  ::shutdown(static_cast<SOCKET>(s_), SD_SEND);
#else
  ::shutdown(s_, SHUT_WR);
#endif
}

void Socket::ShutdownBoth() {
  // The handle stays open and s_ keeps its value, so Close is still needed to release it.
  if (s_ == kNoSocket) return;
#ifdef _WIN32
  ::shutdown(static_cast<SOCKET>(s_), SD_BOTH);
#else
  ::shutdown(s_, SHUT_RDWR);
#endif
}

core::Error PrepareSocket(NativeSocket s) {
#ifdef _WIN32
  u_long on = 1;
  if (::ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &on) != 0) {
    return SystemError("ioctlsocket", LastError());
  }
  // Not inherited by the children this process starts.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
#else
  // The current flags are read first and added to, so that setting O_NONBLOCK does not clear
  // others.
  int flags = ::fcntl(s, F_GETFL);
  if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) {
    return SystemError("fcntl", LastError());
  }
  int fd_flags = ::fcntl(s, F_GETFD);
  if (fd_flags < 0 || ::fcntl(s, F_SETFD, fd_flags | FD_CLOEXEC) < 0) {
    return SystemError("fcntl", LastError());
  }
#endif
  return core::Error();
}

// kReady means the poll reported something on the socket, which includes errors and hang-ups; the
// caller's next operation brings out which. A deadline already past gives kTimeout without
// polling, even if the socket is ready.
Readiness WaitSocket(NativeSocket s, bool for_write, std::chrono::steady_clock::time_point deadline,
                     NativeSocket waker) {
  // With no waker the count hides the second poll entry, so its fd is never looked at.
  const unsigned count = waker == kNoSocket ? 1 : 2;
  for (;;) {
    int timeout_ms = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      // Rounded up so that the last fraction of a millisecond still sleeps: 0.4 ms left becomes 1,
      // where truncation to 0 would report a timeout early.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Readiness::kTimeout;
      // The cap keeps the value inside an int. It is about 12 days; a longer wait comes back with
      // rc 0 and goes round again.
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
#ifdef _WIN32
    WSAPOLLFD p[2]{};
    p[0].fd = static_cast<SOCKET>(s);
    p[0].events = for_write ? POLLWRNORM : POLLRDNORM;
    p[1].fd = static_cast<SOCKET>(waker);
    p[1].events = POLLRDNORM;
    int rc = ::WSAPoll(p, count, timeout_ms);
#else
    pollfd p[2]{};
    p[0].fd = s;
    p[0].events = for_write ? POLLOUT : POLLIN;
    p[1].fd = waker;
    p[1].events = POLLIN;
    int rc = ::poll(p, count, timeout_ms);
#endif
    // The waker wins when both entries are ready, so a wake-up is not hidden by a busy socket.
    if (rc > 0) return count == 2 && p[1].revents != 0 ? Readiness::kWoken : Readiness::kReady;
    if (rc == 0) continue;  // the deadline is checked above
    if (Interrupted(LastError())) continue;
    return Readiness::kError;
  }
}

core::Result<SocketWaker> SocketWaker::Open() {
  if (core::Error err = InitSockets()) return core::Unexpected(err);
#ifdef _WIN32
  SOCKET raw = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  Socket s(raw == INVALID_SOCKET ? kNoSocket : static_cast<NativeSocket>(raw));
#else
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
#endif
  if (!s.valid()) return core::Unexpected(SystemError("waker socket", LastError()));
  if (core::Error err = PrepareSocket(s.native())) return core::Unexpected(err);
#ifdef _WIN32
  // Nobody else binds its port while it has it.
  BOOL exclusive = TRUE;
  ::setsockopt(s.native(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
#endif
  // Port 0 lets the system choose. The order matters: the port is known only after bind,
  // LocalEndpoint reads it back, and connect then needs it as the target.
  sockaddr_in at = ToSockaddr(Endpoint{kLoopbackAddress, 0});
  if (::bind(s.native(), reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0) {
    return core::Unexpected(SystemError("waker bind", LastError()));
  }
  auto self = LocalEndpoint(s);
  if (!self) return core::Unexpected(self.error());
  // Connected to itself: it takes datagrams from its own address only, so
  // no other socket can wake it.
  sockaddr_in to = ToSockaddr(*self);
  if (::connect(s.native(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    return core::Unexpected(SystemError("waker connect", LastError()));
  }
  return SocketWaker(std::move(s));
}

// One call is lasting: the waiting datagram makes later waits on this waker return kWoken too, not
// just the current one.
void SocketWaker::Wake() {
  // Never read: the datagram keeps the socket readable.
  const char byte = 1;
  (void)SendOn(socket_.native(), &byte, 1);
}

// This is how the real port is learned after binding to port 0.
core::Result<Endpoint> LocalEndpoint(const Socket& s) {
  sockaddr_in a{};
  SockLen len = sizeof(a);
  if (::getsockname(s.native(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return core::Unexpected(SystemError("getsockname", LastError()));
  }
  return FromSockaddr(a);
}

// The socket must be connected; otherwise getpeername fails and its error is returned.
core::Result<Endpoint> PeerEndpoint(const Socket& s) {
  sockaddr_in a{};
  SockLen len = sizeof(a);
  if (::getpeername(s.native(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return core::Unexpected(SystemError("getpeername", LastError()));
  }
  return FromSockaddr(a);
}

core::Result<Socket> ConnectLoopback(uint16_t port) {
  auto s = NewTcpSocket();
  if (!s) return s;
  sockaddr_in to = ToSockaddr(Endpoint{kLoopbackAddress, port});
  if (::connect(s->native(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    int err = LastError();
#ifdef _WIN32
    // Winsock reports a non-blocking connect in progress as WSAEWOULDBLOCK, not as WSAEINPROGRESS.
    const bool pending = WouldBlock(err);
#else
    // An interrupted connect carries on in the background, so it is waited for like a pending one
    // and not called again.
    const bool pending = err == EINPROGRESS || Interrupted(err);
#endif
    if (!pending) return core::Unexpected(SystemError("connect", err));
    if (WaitSocket(s->native(), true, std::chrono::steady_clock::now() + kConnectTimeout) !=
        Readiness::kReady) {
      return core::Unexpected(
          core::Errorf("connect {}: no answer", Endpoint{kLoopbackAddress, port}.ToString()));
    }
    // A socket becomes writable when the connect fails as well as when it succeeds. SO_ERROR tells
    // them apart: 0 for success, otherwise the reason, such as a refused connection.
    int so_error = 0;
    SockLen len = sizeof(so_error);
    ::getsockopt(s->native(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
    if (so_error != 0) return core::Unexpected(SystemError("connect", so_error));
  }
  SetNoDelay(s->native());
  return s;
}

// ---------------------------------------------------------------- LoopbackListener

bool IsConnectRequestWithToken(std::string_view request, std::string_view token) {
  constexpr std::string_view kEol = "\r\n";
  // Passing takes a request line that starts with CONNECT and exactly one token header with the
  // right value. The CONNECT target is not examined.
  const size_t first = request.find(kEol);
  if (first == std::string_view::npos || !request.starts_with("CONNECT ")) return false;
  bool matched = false;
  // Starts after the request line. Each line must end in CRLF, so a cut-off last line fails the
  // request; the empty line that closes the head has no colon and is skipped.
  for (size_t at = first + kEol.size(); at < request.size();) {
    const size_t end = request.find(kEol, at);
    if (end == std::string_view::npos) return false;
    std::string_view line = request.substr(at, end - at);
    at = end + kEol.size();
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!core::EqualFoldAscii(line.substr(0, colon), kRelayTokenHeader)) continue;
    std::string_view value = line.substr(colon + 1);
    // HTTP allows spaces and tabs around a header value, so they are stripped before the
    // comparison.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Every byte compared, whatever the first difference: the time taken
    // tells a guesser nothing.
    unsigned diff = value.size() == token.size() ? 0u : 1u;
    // Runs once per token byte, reading 0 where the value is too short. The length test has
    // already set diff on a mismatch: for token ab and value abc both bytes agree, yet diff is 1
    // from the start.
    for (size_t i = 0; i < token.size(); ++i) {
      diff |= static_cast<unsigned char>(token[i]) ^
              static_cast<unsigned char>(i < value.size() ? value[i] : 0);
    }
    if (matched) return false;  // twice is not ours either
    matched = diff == 0;
    if (!matched) return false;
  }
  return matched;
}

core::Result<LoopbackListener> LoopbackListener::Open() {
  auto random = core::SecureRandomBytes(16);
  if (!random) return core::Unexpected(core::Wrap(random.error(), "relay token"));
  std::string token;
  // Two digits per byte keep leading zeros (0x0a becomes 0a), so 16 bytes always give 32
  // characters.
  for (unsigned char c : *random) token += fmt::format("{:02x}", c);
  auto s = NewTcpSocket();
  if (!s) return core::Unexpected(s.error());
#ifdef _WIN32
  // No other socket may bind the same address while this one has it.
  BOOL exclusive = TRUE;
  ::setsockopt(s->native(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
#endif
  sockaddr_in at = ToSockaddr(Endpoint{kLoopbackAddress, 0});
  if (::bind(s->native(), reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0) {
    return core::Unexpected(SystemError("bind", LastError()));
  }
  // Connections can queue from here on, before AcceptOwn is called.
  if (::listen(s->native(), 4) != 0) return core::Unexpected(SystemError("listen", LastError()));
  auto self = LocalEndpoint(*s);
  if (!self) return core::Unexpected(self.error());
  return LoopbackListener(std::move(*s), self->port, std::move(token));
}

namespace {

// One accepted connection whose request head is still coming.
struct Waiting {
  Socket socket;
  // Bytes received so far; a head may arrive over several reads.
  std::string head;
};

// Waits until one of `sockets` can be read or `deadline` passes; each
// ready one is marked in `ready`. False at the deadline or on failure.
bool WaitAnyReadable(const std::vector<NativeSocket>& sockets, std::vector<bool>* ready,
                     std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out afresh each round, so interruptions do not push the deadline back.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
#ifdef _WIN32
    std::vector<WSAPOLLFD> p(sockets.size());
    for (size_t i = 0; i < sockets.size(); ++i) {
      p[i].fd = static_cast<SOCKET>(sockets[i]);
      p[i].events = POLLRDNORM;
    }
    int rc = ::WSAPoll(p.data(), static_cast<ULONG>(p.size()), timeout_ms);
#else
    std::vector<pollfd> p(sockets.size());
    for (size_t i = 0; i < sockets.size(); ++i) {
      p[i].fd = sockets[i];
      p[i].events = POLLIN;
    }
    int rc = ::poll(p.data(), p.size(), timeout_ms);
#endif
    if (rc == 0) continue;  // the deadline is checked above
    if (rc < 0) {
      if (Interrupted(LastError())) continue;
      return false;
    }
    ready->assign(sockets.size(), false);
    // Any event counts, including errors and hang-ups, so a dead connection is marked too and the
    // read that follows finds out. Positions match those in sockets.
    for (size_t i = 0; i < sockets.size(); ++i) (*ready)[i] = p[i].revents != 0;
    return true;
  }
}

// Writes all of `data` to the non-blocking `s` by `deadline`.
core::Error SendAll(NativeSocket s, std::string_view data,
                    std::chrono::steady_clock::time_point deadline) {
  // A short write just advances data; the wait happens only when nothing was taken, which means
  // the send buffer is full.
  while (!data.empty()) {
    auto n = SendOn(s, data.data(), data.size());
    if (!n) return n.error();
    data.remove_prefix(*n);
    if (*n == 0 && WaitSocket(s, true, deadline) != Readiness::kReady) {
      return core::Error("relay reply not taken");
    }
  }
  return core::Error();
}

}  // namespace

// Works once: after its loop ends, with a connection or an error, the listener is closed and a
// further call fails at the first check.
core::Result<Socket> LoopbackListener::AcceptOwn(std::chrono::steady_clock::time_point deadline) {
  if (!socket_.valid()) return core::Unexpected(core::Error("loopback listener closed"));
  const Endpoint self{kLoopbackAddress, port_};
  std::vector<Waiting> waiting;
  // However it ends, the listener and every connection still waiting go:
  // nobody else gets in later.
  auto finish = [&](core::Result<Socket> result) {
    socket_.Close();
    // The chosen connection has already left waiting by now, so it is neither counted as refused
    // nor closed by the clear.
    refused_ += static_cast<int>(waiting.size());
    waiting.clear();
    return result;
  };
  std::vector<NativeSocket> watched;
  std::vector<bool> ready;
  for (;;) {
    // Slot 0 is the listener and slot i + 1 is waiting[i]. The list is rebuilt each round because
    // waiting changes below.
    watched.assign(1, socket_.native());
    for (const auto& w : waiting) watched.push_back(w.socket.native());
    if (!WaitAnyReadable(watched, &ready, deadline)) {
      return finish(core::Unexpected(
          core::Errorf("no connection of this process reached {}", self.ToString())));
    }
    // Requests first: a connection that was ready before any new one came
    // is not made to wait behind them.
    for (size_t i = waiting.size(); i-- > 0;) {
      // Going from the back keeps ready in step with waiting: erasing an entry shifts only later
      // ones, which are already handled. With three waiting, erasing index 1 moves index 2 down,
      // and the next one visited is index 0.
      if (!ready[i + 1]) continue;
      Waiting& w = waiting[i];
      char buf[512];
      auto n = w.socket.Recv(buf, sizeof buf);
      if (!n && n.error().Is(ErrWouldBlock())) continue;
      bool drop = !n || *n == 0;
      if (!drop) {
        w.head.append(buf, *n);
        // Searches everything gathered so far, so a blank line split between two reads is still
        // found.
        const size_t end = w.head.find("\r\n\r\n");
        if (end == std::string::npos) {
          // Checked after the append, so an unfinished head can reach 2048 + 512 = 2560 bytes
          // before it is dropped.
          drop = w.head.size() > kMaxRequestHead;
        } else if (end + 4 == w.head.size() && IsConnectRequestWithToken(w.head, token_)) {
          // gRPC sends nothing more before our answer, so the head is all
          // there is.
          Socket own = std::move(w.socket);
          // The socket has to be moved out before this erase, because w refers to an element of
          // the vector and must not be used afterwards.
          waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
          // A failed reply ends the whole accept, not just this connection: finish closes the
          // listener, so no other attempt follows.
          if (core::Error err = SendAll(own.native(), kConnectReply, deadline)) {
            return finish(core::Unexpected(core::Wrap(err, "relay connection")));
          }
          SetNoDelay(own.native());
          return finish(std::move(own));
        } else {
          drop = true;
        }
      }
      if (drop) {
        ++refused_;
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (!ready[0]) continue;
    // Takes all queued connections until accept would block. This relies on the listener being
    // non-blocking; otherwise the last accept would hang past the deadline.
    for (;;) {
      sockaddr_in from{};
      SockLen len = sizeof(from);
#ifdef _WIN32
      SOCKET a =
          ::accept(static_cast<SOCKET>(socket_.native()), reinterpret_cast<sockaddr*>(&from), &len);
      Socket accepted(a == INVALID_SOCKET ? kNoSocket : static_cast<NativeSocket>(a));
#else
      Socket accepted(::accept4(socket_.native(), reinterpret_cast<sockaddr*>(&from), &len,
                                SOCK_NONBLOCK | SOCK_CLOEXEC));
#endif
      if (!accepted.valid()) {
        int err = LastError();
        if (Interrupted(err)) continue;
        if (WouldBlock(err)) break;
        return finish(core::Unexpected(SystemError("accept", err)));
      }
      if (waiting.size() >= kMaxWaiting) {
        ++refused_;
        continue;
      }
      // accept4 has set both flags already, but the Windows accept takes no flags, so this call
      // sets them there.
      if (core::Error err = PrepareSocket(accepted.native())) {
        ++refused_;
        continue;
      }
      // The new entry has no slot in ready yet; it is first polled and read in the next round.
      waiting.push_back(Waiting{std::move(accepted), {}});
    }
  }
}

}  // namespace kelmoria::yamux
