#include "yamux/grpc_stream.h"

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <grpcpp/support/channel_arguments.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/thread_name.h"

namespace kelmoria::yamux {
namespace {

constexpr size_t kPumpChunk = 64 * 1024;

struct SocketPair {
  int grpc_end = -1;
  int pump_end = -1;
};

core::Result<SocketPair> MakeSocketPair() {
  int sv[2];
  // gRPC hangs on a blocking descriptor: both ends non-blocking.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
    return core::Unexpected(ErrnoError("socketpair", errno));
  }
  return SocketPair{sv[0], sv[1]};
}

}  // namespace

// ---------------------------------------------------------------- StreamPump

StreamPump::StreamPump(std::shared_ptr<Stream> stream, int socket_fd)
    : stream_(std::move(stream)), fd_(socket_fd) {
  SetNonBlocking(fd_);
  SetCloseOnExec(fd_);
  // While the socket keeps up, the session's reader writes into it itself:
  // one thread hand-off and one copy less per chunk. What does not fit at
  // once is buffered and written by the thread below.
  stream_->SetDirectSink([fd = fd_](std::string_view b) -> size_t {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n > 0 ? static_cast<size_t>(n) : 0;
  });
  down_ = core::StartNamedThread("ymx-rpc-down", [this] { StreamToSocket(); });
  up_ = core::StartNamedThread("ymx-rpc-up", [this] { SocketToStream(); });
}

StreamPump::~StreamPump() { Stop(); }

void StreamPump::Stop() {
  if (!done_.IsClosed()) {
    stop_.Signal();
    stream_->Reset();
  }
  if (down_.joinable()) down_.join();
  if (up_.joinable()) up_.join();
}

void StreamPump::StreamToSocket() {
  std::string buf(kPumpChunk, '\0');
  bool discarding = false;
  for (;;) {
    auto n = discarding ? stream_->Read(buf) : stream_->ReadHoldingCredit(buf);
    if (!n) {
      // Reset, closed, or session gone: the gRPC side must see its
      // connection end.
      ::shutdown(fd_, SHUT_RDWR);
      break;
    }
    if (*n == 0) {
      ::shutdown(fd_, SHUT_WR);
      break;
    }
    if (discarding) continue;
    core::Error err = WriteAllFd(fd_, true, buf.data(), *n, stop_.fd(), SteadyTime::max());
    // Credit follows the bytes into the socket, never ahead of them.
    stream_->ReturnCredit(*n);
    if (err) {
      // gRPC closed its end. What it wrote before still has to reach the
      // peer, so the other direction runs on; meanwhile the peer's bytes are
      // dropped (with credit) until it finishes or the other direction ends.
      stream_->SetDirectSink(nullptr);
      std::lock_guard lock(mu_);
      if (ended_ > 0) {
        stream_->Close();
        ::shutdown(fd_, SHUT_RDWR);
        break;
      }
      discarding_ = discarding = true;
    }
  }
  DirectionEnded();
}

void StreamPump::SocketToStream() {
  std::string buf(kPumpChunk, '\0');
  // After a short read the socket was empty: wait for it instead of
  // asking once more only to hear so.
  bool drained = false;
  for (;;) {
    if (drained) {
      if (PollFd(fd_, POLLIN, stop_.fd(), SteadyTime::max()) != PollResult::kReady) break;
      drained = false;
    }
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) {
      if (stream_->Write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
        ::shutdown(fd_, SHUT_RDWR);
        break;
      }
      drained = static_cast<size_t>(n) < buf.size();
      continue;
    }
    if (n == 0) {
      stream_->CloseWrite();
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      drained = true;
      continue;
    }
    stream_->Reset();
    break;
  }
  DirectionEnded();
}

void StreamPump::DirectionEnded() {
  std::lock_guard lock(mu_);
  if (ended_ == 1) {
    // The descriptor is about to close: no more direct writes into it.
    stream_->SetDirectSink(nullptr);
  }
  if (++ended_ < 2) {
    // The socket side is finished and the stream side only drops bytes:
    // end it (a Close wakes its read).
    if (discarding_) stream_->Close();
    return;
  }
  // Both directions are over: FIN was sent or the stream reset; Close
  // lets the session forget it once the peer's FIN arrives (or reset it
  // after the close time-out).
  stream_->Close();
  ::close(fd_);
  fd_ = -1;
  done_.Close();
}

core::Result<std::unique_ptr<StreamPump>> ServeStreamAsGrpcConnection(
    std::shared_ptr<Stream> stream, grpc::Server* server) {
  auto pair = MakeSocketPair();
  if (!pair) return core::Unexpected(pair.error());
  // gRPC owns its end from here on.
  grpc::AddInsecureChannelFromFd(server, pair->grpc_end);
  return std::make_unique<StreamPump>(std::move(stream), pair->pump_end);
}

// ---------------------------------------------------------------- GrpcSessionServer

GrpcSessionServer::GrpcSessionServer(std::shared_ptr<Session> session, grpc::Server* server)
    : session_(std::move(session)), server_(server) {
  std::tie(ctx_, cancel_) = core::WithCancel(core::Context::Background());
  accept_ = core::StartNamedThread("ymx-rpc-accept", [this] { AcceptLoop(); });
}

GrpcSessionServer::~GrpcSessionServer() { Stop(); }

void GrpcSessionServer::AcceptLoop() {
  for (;;) {
    auto stream = session_->Accept(ctx_);
    if (!stream) {
      std::lock_guard lock(mu_);
      err_ = stream.error();
      break;
    }
    auto pump = ServeStreamAsGrpcConnection(*stream, server_);
    std::lock_guard lock(mu_);
    std::erase_if(pumps_, [](const auto& p) { return p->Done().IsClosed(); });
    if (!pump) {
      // Out of descriptors, most likely: refuse this one; the next accept
      // may fare better.
      (*stream)->Reset();
      continue;
    }
    pumps_.push_back(std::move(*pump));
  }
  done_.Close();
}

void GrpcSessionServer::Stop() {
  cancel_();
  if (accept_.joinable()) accept_.join();
  std::vector<std::unique_ptr<StreamPump>> pumps;
  {
    std::lock_guard lock(mu_);
    pumps.swap(pumps_);
  }
  pumps.clear();  // each destructor stops and joins its pump
}

core::Error GrpcSessionServer::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

size_t GrpcSessionServer::ActiveConnections() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& p : pumps_) n += p->Done().IsClosed() ? 0 : 1;
  return n;
}

// ---------------------------------------------------------------- GrpcStreamChannel

GrpcStreamChannel::GrpcStreamChannel(std::shared_ptr<grpc::Channel> channel,
                                     std::unique_ptr<StreamPump> pump)
    : channel_(std::move(channel)), pump_(std::move(pump)) {}

GrpcStreamChannel::~GrpcStreamChannel() { pump_->Stop(); }

core::Result<std::unique_ptr<GrpcStreamChannel>> GrpcStreamChannel::Dial(
    Session& session, const std::string& target) {
  return Dial(session, target, grpc::ChannelArguments());
}

core::Result<std::unique_ptr<GrpcStreamChannel>> GrpcStreamChannel::Dial(
    Session& session, const std::string& target, const grpc::ChannelArguments& args) {
  auto stream = session.Open();
  if (!stream) return core::Unexpected(stream.error());
  auto pair = MakeSocketPair();
  if (!pair) {
    (*stream)->Reset();
    return core::Unexpected(pair.error());
  }
  auto channel = grpc::CreateCustomInsecureChannelFromFd(target, pair->grpc_end, args);
  auto pump = std::make_unique<StreamPump>(std::move(*stream), pair->pump_end);
  return std::unique_ptr<GrpcStreamChannel>(
      new GrpcStreamChannel(std::move(channel), std::move(pump)));
}

}  // namespace kelmoria::yamux
