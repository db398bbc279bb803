#include "yamux/grpc_stream.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>

#ifndef _WIN32
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#endif

#include <fmt/format.h>

#include <climits>

#include "core/thread_name.h"

namespace kelmoria::yamux {
namespace {

constexpr size_t kPumpChunk = 64 * 1024;

uint64_t Packed(const Endpoint& e) { return (uint64_t{e.address} << 16) | e.port; }

#ifndef _WIN32
struct SocketPair {
  int grpc_end = -1;
  int pump_end = -1;
};

core::Result<SocketPair> MakeSocketPair() {
  int sv[2];
  // gRPC hangs on a blocking descriptor: both ends non-blocking.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
    return core::Unexpected(core::Errorf("socketpair: {}", std::strerror(errno)));
  }
  return SocketPair{sv[0], sv[1]};
}
#endif

}  // namespace

GrpcTransport DefaultGrpcTransport() {
#ifdef _WIN32
  return GrpcTransport::kLoopback;
#else
  return GrpcTransport::kDescriptor;
#endif
}

// ---------------------------------------------------------------- StreamPump

StreamPump::StreamPump(std::shared_ptr<Stream> stream, Socket socket, std::function<void()> on_done)
    : stream_(std::move(stream)),
      native_(socket.native()),
      on_done_(std::move(on_done)),
      socket_(std::move(socket)) {
  PrepareSocket(native_);
  // While the socket keeps up, the session's reader writes into it itself:
  // one thread hand-off and one copy less per chunk. What does not fit at
  // once is buffered and written by the thread below.
  stream_->SetDirectSink([s = native_](std::string_view b) -> size_t {
    auto n = SendOn(s, b.data(), b.size());
    return n ? *n : 0;
  });
  down_ = core::StartNamedThread("ymx-rpc-down", [this] { StreamToSocket(); });
  up_ = core::StartNamedThread("ymx-rpc-up", [this] { SocketToStream(); });
}

StreamPump::~StreamPump() { Stop(); }

void StreamPump::Stop() {
  if (!done_.IsClosed()) {
    stream_->Reset();
    // Wakes both threads' waits on the socket; the stream's reset wakes
    // the one reading the stream.
    std::lock_guard lock(mu_);
    if (socket_.valid()) {
      stopping_ = true;
      socket_.ShutdownBoth();
    }
  }
  if (down_.joinable()) down_.join();
  if (up_.joinable()) up_.join();
}

core::Error StreamPump::WriteAllToSocket(const char* data, size_t size) {
  size_t off = 0;
  while (off < size) {
    auto n = SendOn(native_, data + off, size - off);
    if (!n) return n.error();
    if (*n > 0) {
      off += *n;
      continue;
    }
    if (WaitSocket(native_, true, std::chrono::steady_clock::time_point::max()) ==
        Readiness::kError) {
      return core::Error("wait for the relay socket failed");
    }
  }
  return core::Error();
}

void StreamPump::StreamToSocket() {
  std::string buf(kPumpChunk, '\0');
  bool discarding = false;
  for (;;) {
    auto n = discarding ? stream_->Read(buf) : stream_->ReadHoldingCredit(buf);
    if (!n) {
      // Reset, closed, or session gone: the gRPC side must see its
      // connection end.
      std::lock_guard lock(mu_);
      socket_.ShutdownBoth();
      break;
    }
    if (*n == 0) {
      std::lock_guard lock(mu_);
      socket_.ShutdownWrite();
      break;
    }
    if (discarding) continue;
    core::Error err = WriteAllToSocket(buf.data(), *n);
    // Credit follows the bytes into the socket, never ahead of them.
    stream_->ReturnCredit(*n);
    if (err) {
      // gRPC closed its end. What it wrote before still has to reach the
      // peer, so the other direction runs on; meanwhile the peer's bytes are
      // dropped (with credit) until it finishes or the other direction ends.
      stream_->SetDirectSink(nullptr);
      std::lock_guard lock(mu_);
      if (ended_ > 0 || stopping_) {
        stream_->Close();
        socket_.ShutdownBoth();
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
      if (WaitSocket(native_, false, std::chrono::steady_clock::time_point::max()) ==
          Readiness::kError) {
        stream_->Reset();
        break;
      }
      drained = false;
    }
    auto n = socket_.Recv(buf.data(), buf.size());
    if (n && *n > 0) {
      if (stream_->Write(std::string_view(buf.data(), *n))) {
        std::lock_guard lock(mu_);
        socket_.ShutdownBoth();
        break;
      }
      drained = *n < buf.size();
      continue;
    }
    if (n) {
      stream_->CloseWrite();
      break;
    }
    if (n.error().Is(ErrWouldBlock())) {
      drained = true;
      continue;
    }
    stream_->Reset();
    break;
  }
  DirectionEnded();
}

void StreamPump::DirectionEnded() {
  std::function<void()> on_done;
  {
    std::lock_guard lock(mu_);
    if (ended_ == 1) {
      // The socket is about to close: no more direct writes into it.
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
    socket_.Close();
    on_done = std::move(on_done_);
  }
  if (on_done) on_done();
  done_.Close();
}

// ---------------------------------------------------------------- GrpcStreamEndpoint

std::shared_ptr<GrpcStreamEndpoint> GrpcStreamEndpoint::Prepare(grpc::ServerBuilder& builder,
                                                                GrpcTransport transport) {
#ifdef _WIN32
  // gRPC takes no descriptor here.
  transport = GrpcTransport::kLoopback;
#endif
  auto endpoint = std::make_shared<GrpcStreamEndpoint>(transport);
  if (transport == GrpcTransport::kLoopback) {
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &endpoint->port_);
  }
  return endpoint;
}

bool GrpcStreamEndpoint::Trusts(std::string_view grpc_peer) const {
  if (transport_ == GrpcTransport::kDescriptor) return true;
  Endpoint peer;
  if (!ParseGrpcPeer(grpc_peer, &peer)) return false;
  std::lock_guard lock(mu_);
  return trusted_.contains(Packed(peer));
}

core::Result<std::unique_ptr<StreamPump>> GrpcStreamEndpoint::Serve(std::shared_ptr<Stream> stream,
                                                                    grpc::Server* server) {
  if (transport_ == GrpcTransport::kDescriptor) {
    return ServeStreamAsGrpcConnection(std::move(stream), server);
  }
  if (port_ <= 0) return core::Unexpected(core::Error("grpc server has no loopback port"));
  auto socket = ConnectLoopback(static_cast<uint16_t>(port_));
  if (!socket) return core::Unexpected(socket.error());
  auto local = LocalEndpoint(*socket);
  if (!local) return core::Unexpected(local.error());
  // Trusted before a byte of the stream reaches the server, forgotten once
  // the connection is gone (a later one from the same port is not ours).
  const uint64_t key = Packed(*local);
  {
    std::lock_guard lock(mu_);
    trusted_.insert(key);
  }
  std::weak_ptr<GrpcStreamEndpoint> self = weak_from_this();
  return std::make_unique<StreamPump>(std::move(stream), std::move(*socket), [self, key] {
    if (auto endpoint = self.lock()) {
      std::lock_guard lock(endpoint->mu_);
      endpoint->trusted_.erase(key);
    }
  });
}

core::Result<std::unique_ptr<StreamPump>> ServeStreamAsGrpcConnection(
    std::shared_ptr<Stream> stream, grpc::Server* server) {
#ifdef _WIN32
  (void)stream;
  (void)server;
  return core::Unexpected(core::Error("grpc takes no descriptor on this system"));
#else
  auto pair = MakeSocketPair();
  if (!pair) return core::Unexpected(pair.error());
  // gRPC owns its end from here on.
  grpc::AddInsecureChannelFromFd(server, pair->grpc_end);
  return std::make_unique<StreamPump>(std::move(stream), Socket(pair->pump_end));
#endif
}

// ---------------------------------------------------------------- GrpcSessionServer

GrpcSessionServer::GrpcSessionServer(std::shared_ptr<Session> session, grpc::Server* server,
                                     std::shared_ptr<GrpcStreamEndpoint> endpoint)
    : session_(std::move(session)), server_(server), endpoint_(std::move(endpoint)) {
  if (!endpoint_) endpoint_ = std::make_shared<GrpcStreamEndpoint>(GrpcTransport::kDescriptor);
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
    auto pump = endpoint_->Serve(*stream, server_);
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
                                     std::unique_ptr<StreamPump> pump, int refused)
    : channel_(std::move(channel)), pump_(std::move(pump)), refused_(refused) {}

GrpcStreamChannel::~GrpcStreamChannel() { pump_->Stop(); }

core::Result<std::unique_ptr<GrpcStreamChannel>> GrpcStreamChannel::Dial(
    Session& session, const std::string& target) {
  return Dial(session, target, grpc::ChannelArguments());
}

core::Result<std::unique_ptr<GrpcStreamChannel>> GrpcStreamChannel::Dial(
    Session& session, const std::string& target, const grpc::ChannelArguments& args,
    const DialOptions& options) {
  GrpcTransport transport = options.transport;
#ifdef _WIN32
  transport = GrpcTransport::kLoopback;
#endif
  if (transport == GrpcTransport::kDescriptor) {
#ifndef _WIN32
    auto stream = session.Open();
    if (!stream) return core::Unexpected(stream.error());
    auto pair = MakeSocketPair();
    if (!pair) {
      (*stream)->Reset();
      return core::Unexpected(pair.error());
    }
    auto channel = grpc::CreateCustomInsecureChannelFromFd(target, pair->grpc_end, args);
    auto pump = std::make_unique<StreamPump>(std::move(*stream), Socket(pair->pump_end));
    return std::unique_ptr<GrpcStreamChannel>(
        new GrpcStreamChannel(std::move(channel), std::move(pump), 0));
#endif
  }
  auto listener = LoopbackListener::Open();
  if (!listener) return core::Unexpected(core::Wrap(listener.error(), "relay listener"));
  if (options.on_listen) options.on_listen(listener->port());
  grpc::ChannelArguments loopback_args = args;
  // The connection is the relay's, not a route out: no proxy, the name the
  // caller gave as authority, and never idle (an idle channel drops its
  // connection, and the listener that could take a new one is closed).
  loopback_args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  loopback_args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, target);
  loopback_args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  auto channel = grpc::CreateCustomChannel(fmt::format("ipv4:127.0.0.1:{}", listener->port()),
                                           grpc::InsecureChannelCredentials(), loopback_args);
  channel->GetState(/*try_to_connect=*/true);
  auto socket = listener->AcceptOwn(std::chrono::steady_clock::now() + options.connect_timeout);
  const int refused = listener->refused();
  if (!socket) return core::Unexpected(core::Wrap(socket.error(), "relay connection"));
  auto stream = session.Open();
  if (!stream) return core::Unexpected(stream.error());
  auto pump = std::make_unique<StreamPump>(std::move(*stream), std::move(*socket));
  return std::unique_ptr<GrpcStreamChannel>(
      new GrpcStreamChannel(std::move(channel), std::move(pump), refused));
}

}  // namespace kelmoria::yamux
