#include "yamux/loopback.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#endif

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

namespace kelmoria::yamux {
namespace {

constexpr uint32_t kLoopbackAddress = 0x7f000001;  // 127.0.0.1
constexpr auto kConnectTimeout = std::chrono::seconds(10);

#ifdef _WIN32
int LastError() { return WSAGetLastError(); }
bool WouldBlock(int err) { return err == WSAEWOULDBLOCK; }
bool Interrupted(int err) { return err == WSAEINTR; }
core::Error SystemError(const char* what, int err) {
  return core::Errorf("{}: socket error {}", what, err);
}
using SockLen = int;
#else
int LastError() { return errno; }
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool Interrupted(int err) { return err == EINTR; }
core::Error SystemError(const char* what, int err) {
  return core::Errorf("{}: {}", what, std::strerror(err));
}
using SockLen = socklen_t;
#endif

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
  if (core::Error err = InitSockets()) return core::Unexpected(err);
#ifdef _WIN32
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return core::Unexpected(SystemError("socket", LastError()));
  Socket out(static_cast<NativeSocket>(s));
#else
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return core::Unexpected(SystemError("socket", LastError()));
  Socket out(s);
#endif
  if (core::Error err = PrepareSocket(out.native())) return core::Unexpected(err);
  return out;
}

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
  for (int i = 0; i < 4; ++i) {
    unsigned part = 0;
    auto [p, ec] = std::from_chars(peer.data(), peer.data() + peer.size(), part);
    if (ec != std::errc() || part > 255 || p == peer.data()) return false;
    peer.remove_prefix(static_cast<size_t>(p - peer.data()));
    const char sep = i < 3 ? '.' : ':';
    if (peer.empty() || peer.front() != sep) return false;
    peer.remove_prefix(1);
    address = (address << 8) | part;
  }
  unsigned port = 0;
  auto [p, ec] = std::from_chars(peer.data(), peer.data() + peer.size(), port);
  if (ec != std::errc() || p != peer.data() + peer.size() || port > 65535 || peer.empty()) {
    return false;
  }
  *out = Endpoint{address, static_cast<uint16_t>(port)};
  return true;
}

core::Error InitSockets() {
#ifdef _WIN32
  static core::Error* result = [] {
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    return new core::Error(rc == 0 ? core::Error() : SystemError("WSAStartup", rc));
  }();
  return *result;
#else
  return core::Error();
#endif
}

// ---------------------------------------------------------------- Socket

Socket& Socket::operator=(Socket&& o) noexcept {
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
  s_ = kNoSocket;
}

core::Result<size_t> Socket::Send(const char* data, size_t size) { return SendOn(s_, data, size); }

core::Result<size_t> SendOn(NativeSocket s, const char* data, size_t size) {
  for (;;) {
#ifdef _WIN32
    int n =
        ::send(static_cast<SOCKET>(s), data, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
#else
    ssize_t n = ::send(s, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
#endif
    if (n >= 0) return static_cast<size_t>(n);
    int err = LastError();
    if (Interrupted(err)) continue;
    if (WouldBlock(err)) return 0;
    return core::Unexpected(SystemError("send", err));
  }
}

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
  if (s_ == kNoSocket) return;
#ifdef _WIN32
  ::shutdown(static_cast<SOCKET>(s_), SD_SEND);
#else
  ::shutdown(s_, SHUT_WR);
#endif
}

void Socket::ShutdownBoth() {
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

Readiness WaitSocket(NativeSocket s, bool for_write,
                     std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Readiness::kTimeout;
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
#ifdef _WIN32
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(s);
    p.events = for_write ? POLLWRNORM : POLLRDNORM;
    int rc = ::WSAPoll(&p, 1, timeout_ms);
#else
    pollfd p{};
    p.fd = s;
    p.events = for_write ? POLLOUT : POLLIN;
    int rc = ::poll(&p, 1, timeout_ms);
#endif
    if (rc > 0) return Readiness::kReady;
    if (rc == 0) continue;  // the deadline is checked above
    if (Interrupted(LastError())) continue;
    return Readiness::kError;
  }
}

core::Result<Endpoint> LocalEndpoint(const Socket& s) {
  sockaddr_in a{};
  SockLen len = sizeof(a);
  if (::getsockname(s.native(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return core::Unexpected(SystemError("getsockname", LastError()));
  }
  return FromSockaddr(a);
}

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
    const bool pending = WouldBlock(err);
#else
    const bool pending = err == EINPROGRESS || Interrupted(err);
#endif
    if (!pending) return core::Unexpected(SystemError("connect", err));
    if (WaitSocket(s->native(), true, std::chrono::steady_clock::now() + kConnectTimeout) !=
        Readiness::kReady) {
      return core::Unexpected(
          core::Errorf("connect {}: no answer", Endpoint{kLoopbackAddress, port}.ToString()));
    }
    int so_error = 0;
    SockLen len = sizeof(so_error);
    ::getsockopt(s->native(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
    if (so_error != 0) return core::Unexpected(SystemError("connect", so_error));
  }
  SetNoDelay(s->native());
  return s;
}

bool ConnectedFromThisProcess(const Endpoint& local, const Endpoint& remote) {
  // gRPC connects with dual-stack sockets where it can: the connection may
  // be listed among the IPv6 ones, under the IPv4-mapped addresses.
#ifdef _WIN32
  const DWORD self = ::GetCurrentProcessId();
  auto table_of = [](ULONG family, std::vector<unsigned char>* buf) {
    ULONG size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
      buf->resize(size);
      rc = ::GetExtendedTcpTable(buf->empty() ? nullptr : buf->data(), &size, FALSE, family,
                                 TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    return rc == NO_ERROR;
  };
  std::vector<unsigned char> buf;
  if (table_of(AF_INET, &buf)) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      Endpoint l{ntohl(row.dwLocalAddr), ntohs(static_cast<u_short>(row.dwLocalPort))};
      Endpoint r{ntohl(row.dwRemoteAddr), ntohs(static_cast<u_short>(row.dwRemotePort))};
      if (l == local && r == remote) return row.dwOwningPid == self;
    }
  }
  auto mapped = [](const UCHAR* a, uint32_t* v4) {
    static constexpr UCHAR kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, kPrefix, sizeof kPrefix) != 0) return false;
    *v4 = (uint32_t{a[12]} << 24) | (uint32_t{a[13]} << 16) | (uint32_t{a[14]} << 8) | a[15];
    return true;
  };
  if (table_of(AF_INET6, &buf)) {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
      Endpoint l, r;
      if (!mapped(row.ucLocalAddr, &l.address) || !mapped(row.ucRemoteAddr, &r.address)) continue;
      l.port = ntohs(static_cast<u_short>(row.dwLocalPort));
      r.port = ntohs(static_cast<u_short>(row.dwRemotePort));
      if (l == local && r == remote) return row.dwOwningPid == self;
    }
  }
  return false;
#else
  // /proc/net/tcp and tcp6 name each connection by "address:port" in hex
  // (the address as the kernel stores it: 32-bit words in memory order)
  // and its inode; this process holds that inode among its descriptors if
  // the socket is ours.
  auto v4 = [](const Endpoint& e) {
    return fmt::format("{:08X}:{:04X}", htonl(e.address), e.port);
  };
  auto v6 = [](const Endpoint& e) {
    return fmt::format("0000000000000000FFFF0000{:08X}:{:04X}", htonl(e.address), e.port);
  };
  std::string inode;
  for (const auto& [path, hex] :
       {std::pair{"/proc/net/tcp", +v4}, std::pair{"/proc/net/tcp6", +v6}}) {
    const std::string want_local = hex(local);
    const std::string want_remote = hex(remote);
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the heading
    while (inode.empty() && std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, l, r, state, queues, timer, retransmits, uid, timeout, node;
      fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
      if (l == want_local && r == want_remote) inode = node;
    }
    if (!inode.empty()) break;
  }
  if (inode.empty() || inode == "0") return false;
  const std::string target = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    auto link = std::filesystem::read_symlink(e.path(), link_ec);
    if (!link_ec && link.string() == target) return true;
  }
  return false;
#endif
}

// ---------------------------------------------------------------- LoopbackListener

core::Result<LoopbackListener> LoopbackListener::Open() {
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
  if (::listen(s->native(), 4) != 0) return core::Unexpected(SystemError("listen", LastError()));
  auto self = LocalEndpoint(*s);
  if (!self) return core::Unexpected(self.error());
  return LoopbackListener(std::move(*s), self->port);
}

core::Result<Socket> LoopbackListener::AcceptOwn(std::chrono::steady_clock::time_point deadline) {
  if (!socket_.valid()) return core::Unexpected(core::Error("loopback listener closed"));
  const Endpoint self{kLoopbackAddress, port_};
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
      if (!WouldBlock(err)) return core::Unexpected(SystemError("accept", err));
      switch (WaitSocket(socket_.native(), false, deadline)) {
        case Readiness::kReady:
          continue;
        case Readiness::kTimeout:
          socket_.Close();
          return core::Unexpected(
              core::Errorf("no connection of this process reached {}", self.ToString()));
        case Readiness::kError:
          return core::Unexpected(SystemError("poll", LastError()));
      }
    }
    if (!ConnectedFromThisProcess(FromSockaddr(from), self)) {
      // Another process found the port: it gets nothing but the close.
      ++refused_;
      continue;
    }
    if (core::Error err = PrepareSocket(accepted.native())) return core::Unexpected(err);
    SetNoDelay(accepted.native());
    socket_.Close();
    return accepted;
  }
}

}  // namespace kelmoria::yamux
