// A yamux session whose peer sends the input: frames of any kind, order and
// size. The session must end at the end of input (or earlier, on a protocol
// violation) without a crash, a hang or a leak, while streams the peer opens
// are accepted and read and one stream of its own is opened. The first byte
// picks the session's role.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "yamux/session.h"

namespace {

using namespace std::chrono_literals;
using kelmoria::yamux::Session;

kelmoria::yamux::Config QuietConfig() {
  kelmoria::yamux::Config c;
  c.enable_keep_alive = false;
  c.connection_write_timeout = 5s;
  c.stream_open_timeout = 5s;
  c.stream_close_timeout = 1s;
  c.diagnostics = [](std::string_view) {};
  return c;
}

void ReadUntilEnd(const std::shared_ptr<kelmoria::yamux::Stream>& stream) {
  std::array<char, 4096> buf;
  while (true) {
    auto n = stream->Read(buf);
    if (!n || *n == 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool client = (data[0] & 1) != 0;
  ++data;
  --size;

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  auto session = client ? Session::Client(sv[0], sv[0], QuietConfig())
                        : Session::Server(sv[0], sv[0], QuietConfig());
  if (!session) kelmoria::fuzz::Fail("session start");
  std::shared_ptr<Session> s = *session;

  // What the session writes goes nowhere, but must be read so it never
  // blocks on a full socket.
  std::thread drain([fd = sv[1]] {
    std::array<char, 4096> buf;
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
  });
  std::thread acceptor([s] {
    std::vector<std::thread> readers;
    while (true) {
      auto stream = s->Accept();
      if (!stream) break;
      readers.emplace_back([st = *stream] {
        ReadUntilEnd(st);
        (void)st->Write("bye");
        (void)st->Close();
      });
    }
    for (auto& r : readers) r.join();
  });
  std::thread own;
  if (auto opened = s->Open()) {
    own = std::thread([st = *opened] {
      (void)st->Write("hello");
      ReadUntilEnd(st);
    });
  }

  // A session that ended stops reading but keeps its descriptor open, so
  // a blocking write could wait forever.
  size_t off = 0;
  while (off < size && !s->Done().IsClosed()) {
    ssize_t n = ::send(sv[1], data + off, size - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{sv[1], POLLOUT, 0};
      ::poll(&p, 1, 10);
    } else {
      break;
    }
  }
  ::shutdown(sv[1], SHUT_WR);
  s->Done().Wait();
  s->Close();
  acceptor.join();
  if (own.joinable()) own.join();
  ::shutdown(sv[1], SHUT_RDWR);
  s.reset();  // closes sv[0], which ends the drain
  drain.join();
  ::close(sv[1]);
  return 0;
}
