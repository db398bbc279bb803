// Test helpers for yamux tests: transports, payload patterns, a raw frame
// peer that speaks bytes instead of a session, and condition waits.
// Test-only; header-only. On Windows only the pipe transport (the system's
// anonymous pipes) and the helpers without descriptors exist.
#ifndef KELMORIA_YAMUX_TESTING_TESTUTIL_H_
#define KELMORIA_YAMUX_TESTING_TESTUTIL_H_

#ifdef _WIN32
// Not used here, but winsock2.h must come before windows.h, and a test
// batched after one that includes this header may include it.
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "yamux/frame.h"
#include "yamux/session.h"

namespace kelmoria::yamux::testing {

#ifndef _WIN32
// Sessions over pipes write to pipes; a test process must survive a
// vanished reader the way the agent does.
[[maybe_unused]] static const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();
#endif

using namespace std::chrono_literals;

enum class Transport { kSocketPair, kPipes };

inline std::string TransportName(Transport t) {
  return t == Transport::kSocketPair ? "SocketPair" : "Pipes";
}

// Two pairs of pipe ends that are joined to each other: a.read sees what
// b.write writes and the other way round.
struct FdPair {
  platform::PipeEnd read = platform::kNoPipeEnd;
  platform::PipeEnd write = platform::kNoPipeEnd;
};

#ifdef _WIN32
// Pipes only: Windows has no socket a session could use as a pipe end.
inline std::pair<FdPair, FdPair> MakeTransport(Transport) {
  HANDLE ab_r = nullptr, ab_w = nullptr, ba_r = nullptr, ba_w = nullptr;
  if (!::CreatePipe(&ab_r, &ab_w, nullptr, 0)) return {};
  if (!::CreatePipe(&ba_r, &ba_w, nullptr, 0)) {
    ::CloseHandle(ab_r);
    ::CloseHandle(ab_w);
    return {};
  }
  return {{ba_r, ab_w}, {ab_r, ba_w}};
}
#else
inline std::pair<FdPair, FdPair> MakeTransport(Transport t) {
  if (t == Transport::kSocketPair) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
    return {{sv[0], sv[0]}, {sv[1], sv[1]}};
  }
  int ab[2], ba[2];
  if (::pipe2(ab, O_CLOEXEC) != 0 || ::pipe2(ba, O_CLOEXEC) != 0) return {};
  return {{ba[0], ab[1]}, {ab[0], ba[1]}};
}
#endif

// Failure bounds long enough for a busy machine; a test of a time-out sets
// its own.
inline Config FastConfig() {
  Config c;
  c.enable_keep_alive = false;
  c.connection_write_timeout = 10s;
  c.stream_open_timeout = 30s;
  c.stream_close_timeout = 2s;
  c.diagnostics = [](std::string_view) {};
  return c;
}

struct SessionPair {
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;
};

inline SessionPair MakeSessionPair(Transport t, Config client_config = FastConfig(),
                                   Config server_config = FastConfig()) {
  auto [a, b] = MakeTransport(t);
  auto c = Session::Client(a.read, a.write, std::move(client_config));
  auto s = Session::Server(b.read, b.write, std::move(server_config));
  if (!c || !s) return {};
  return {*c, *s};
}

// Deterministic bytes that differ per position and per seed, so that a
// reordered or duplicated chunk shows.
inline std::string Pattern(size_t n, uint32_t seed = 0) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Reads until FIN; the error of the first failed read otherwise.
inline core::Result<std::string> ReadAll(Stream& s) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) return core::Unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Reads exactly n bytes (fewer only at FIN or an error).
inline core::Result<std::string> ReadExactly(Stream& s, size_t n) {
  std::string out;
  std::string buf(32 * 1024, '\0');
  while (out.size() < n) {
    auto r = s.Read(std::span<char>(buf.data(), std::min(buf.size(), n - out.size())));
    if (!r) return core::Unexpected(r.error());
    if (*r == 0) break;
    out.append(buf.data(), *r);
  }
  return out;
}

// Polls `cond` until it holds or `timeout` passes.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline Stream::TimePoint In(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

#ifndef _WIN32
// The far end of a transport driven frame by frame, for what a correct
// session never sends. Owns its descriptors (blocking).
class RawPeer {
 public:
  explicit RawPeer(FdPair fds) : fds_(fds) {}
  ~RawPeer() { CloseAll(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  void CloseAll() {
    if (fds_.write >= 0 && fds_.write != fds_.read) ::close(fds_.write);
    if (fds_.read >= 0) ::close(fds_.read);
    fds_ = {};
  }

  bool WriteBytes(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::write(fds_.write, b.data(), b.size());
      if (n <= 0) return false;
      b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool WriteFrame(FrameType type, uint16_t flags, uint32_t id, uint32_t length,
                  std::string_view payload = {}) {
    Header h;
    h.type = static_cast<uint8_t>(type);
    h.flags = flags;
    h.stream_id = id;
    h.length = length;
    auto bytes = EncodeHeader(h);
    return WriteBytes(
               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) &&
           WriteBytes(payload);
  }

  struct Frame {
    Header header;
    std::string payload;
  };

  // The next frame, or nullopt at end of input or after `timeout`.
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string head;
    if (!ReadN(kHeaderSize, deadline, &head)) return std::nullopt;
    Frame f;
    f.header = DecodeHeader(reinterpret_cast<const unsigned char*>(head.data()));
    if (f.header.type == static_cast<uint8_t>(FrameType::kData) &&
        !ReadN(f.header.length, deadline, &f.payload)) {
      return std::nullopt;
    }
    return f;
  }

  // Frames until one satisfies `match`; nullopt when none came in time.
  std::optional<Frame> ReadUntil(const std::function<bool(const Frame&)>& match,
                                 std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto f = ReadFrame(left);
      if (!f) return std::nullopt;
      if (match(*f)) return f;
    }
  }

 private:
  bool ReadN(size_t n, std::chrono::steady_clock::time_point deadline, std::string* out) {
    out->resize(n);
    size_t got = 0;
    while (got < n) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      struct pollfd p = {fds_.read, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t r = ::read(fds_.read, out->data() + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  FdPair fds_;
};
#endif

}  // namespace kelmoria::yamux::testing

#endif  // KELMORIA_YAMUX_TESTING_TESTUTIL_H_
