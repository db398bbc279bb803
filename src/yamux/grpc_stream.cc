#include "yamux/grpc_stream.h"

#include <grpc/grpc.h>
#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <span>

#include "core/thread_name.h"
#include "yamux/relay_loop.h"

namespace kelmoria::yamux {
namespace {

constexpr size_t kPumpChunk = 64 * 1024;

// One direction's chunk of a relay, its bytes left uninitialised: a page of
// it costs memory only once data went through it, and the relay of an idle
// connection moves little.
class PumpBuffer {
 public:
  PumpBuffer() : bytes_(std::make_unique_for_overwrite<char[]>(kPumpChunk)) {}
  char* data() { return bytes_.get(); }
  size_t size() const { return kPumpChunk; }
  std::span<char> span() { return {bytes_.get(), kPumpChunk}; }

 private:
  std::unique_ptr<char[]> bytes_;
};

uint64_t Packed(const Endpoint& e) { return (uint64_t{e.address} << 16) | e.port; }

// Polls gRPC from a thread of its own until stopped or `deadline`. gRPC
// moves a connection on (its connect completing, the CONNECT request it then
// writes) only while some thread polls it, and no call of the new channel
// does yet: on Windows, where a connect always completes later through the
// completion port, the listener's wait for that request would otherwise
// last until the channel's backup poller comes round, five seconds on. A
// completion queue waited on with an alarm in it polls; gRPC's pollers serve
// every connection of the process (one completion port on Windows, one epoll
// set on Linux), so the channel's is among them.
class ConnectionPoller {
 public:
  explicit ConnectionPoller(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    alarm_.Set(&cq_, std::chrono::system_clock::now() + left, this);
    thread_ = core::StartNamedThread("ymx-dial-poll", [this] { Poll(); });
  }
  ~ConnectionPoller() {
    alarm_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  ConnectionPoller(const ConnectionPoller&) = delete;
  ConnectionPoller& operator=(const ConnectionPoller&) = delete;

 private:
  void Poll() {
    void* tag = nullptr;
    bool ok = false;
    cq_.Next(&tag, &ok);  // the alarm's end, fired or cancelled
    cq_.Shutdown();
    while (cq_.Next(&tag, &ok)) {
    }
  }

  grpc::CompletionQueue cq_;  // polled by thread_ alone
  grpc::Alarm alarm_;         // ends the polling: at the deadline, or cancelled
  std::jthread thread_;
};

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

#ifndef _WIN32

// The relay on the shared loop. Every field below the constants is the
// loop thread's alone; Stop() and the stream's notifications reach it as
// posted tasks.
//
// Stream to socket: while the socket keeps up, the session's reader writes
// into it itself (the direct sink). What does not fit is buffered by the
// stream; the loop takes it holding its credit and gives the credit back
// only once the bytes are in the socket, so a gRPC side that stops reading
// holds the peer back. Socket to stream: the loop reads what gRPC wrote and
// queues it for the session's control thread (WriteSome), never more than
// the peer's window; with the window exhausted it stops reading, and gRPC
// meets a full socket.
struct StreamPump::Relay : std::enable_shared_from_this<Relay> {
  Relay(std::shared_ptr<Stream> s, Socket sock, std::function<void()> done)
      : stream(std::move(s)),
        native(sock.native()),
        on_done(std::move(done)),
        socket(std::move(sock)) {}

  void Start() {
    // A blocking socket would stall the loop every relay shares, and the
    // session's reader in the direct sink: such a relay ends at once.
    core::Error unusable = PrepareSocket(native);
    std::weak_ptr<Relay> weak = weak_from_this();
    if (!unusable) {
      stream->SetDirectSink([s = native](std::string_view b) -> size_t {
        auto n = SendOn(s, b.data(), b.size());
        return n ? *n : 0;
      });
    }
    stream->SetNotifier([weak] {
      if (auto self = weak.lock()) self->Schedule();
    });
    RelayLoop::Shared().Post([self = shared_from_this(), unusable] {
      core::Error err = unusable;
      if (!err) {
        err = RelayLoop::Shared().Watch(self->native, [weak = std::weak_ptr<Relay>(self)] {
          if (auto r = weak.lock()) r->Step();
        });
      }
      if (err) {
        // Nothing will tell this relay about its socket: end it.
        (void)self->stream->Reset();
        self->socket.ShutdownBoth();
      } else {
        self->watching = true;
      }
      self->Step();
    });
  }

  // From any thread: one step soon, unless one is already on its way.
  void Schedule() {
    if (scheduled.exchange(true)) return;
    RelayLoop::Shared().Post([self = shared_from_this()] {
      self->scheduled = false;
      self->Step();
    });
  }

  void Stop() {
    RelayLoop::Shared().RunAndWait([this] {
      if (finished) return;
      stopping = true;
      (void)stream->Reset();
      socket.ShutdownBoth();
      Step();
    });
    done.Wait();
  }

  void Step() {
    if (finished) return;
    StreamToSocket();
    SocketToStream();
    if (up_done && !down_done && discarding) {
      // The socket side is finished and the stream side only drops bytes:
      // end it.
      (void)stream->Close();
      StreamToSocket();
    }
    if (up_done && down_done) Finish();
  }

  void StreamToSocket() {
    while (!down_done) {
      if (pending_off < pending_len) {
        auto n = SendOn(native, buf.data() + pending_off, pending_len - pending_off);
        if (n && *n == 0) return;  // full: the socket's next edge brings the loop back
        if (n) {
          pending_off += *n;
          if (pending_off < pending_len) continue;
        }
        // Credit follows the bytes into the socket, never ahead of them.
        stream->ReturnCredit(pending_len);
        pending_off = pending_len = 0;
        if (n) continue;
        // gRPC closed its end. What it wrote before still has to reach the
        // peer, so the other direction runs on; meanwhile the peer's bytes
        // are dropped (with credit) until it finishes or the other
        // direction ends.
        stream->SetDirectSink(nullptr);
        if (up_done || stopping) {
          (void)stream->Close();
          socket.ShutdownBoth();
          down_done = true;
          break;
        }
        discarding = true;
        continue;
      }
      auto n = stream->TryRead(buf.span(), /*hold_credit=*/!discarding);
      if (!n) {
        if (n.error().Is(ErrWouldBlock())) return;  // the notifier brings the loop back
        // Reset, closed, or session gone: the gRPC side must see its
        // connection end.
        socket.ShutdownBoth();
        down_done = true;
        break;
      }
      if (*n == 0) {
        socket.ShutdownWrite();
        down_done = true;
        break;
      }
      if (!discarding) pending_len = *n;
    }
  }

  void SocketToStream() {
    while (!up_done) {
      if (up_off < up_len) {
        auto n = stream->WriteSome(std::string_view(up_buf.data() + up_off, up_len - up_off));
        if (!n) {
          socket.ShutdownBoth();
          up_done = true;
          break;
        }
        up_off += *n;
        if (up_off < up_len) return;  // no credit: the peer's window update brings the loop back
        up_off = up_len = 0;
        continue;
      }
      auto n = socket.Recv(up_buf.data(), up_buf.size());
      if (n && *n > 0) {
        up_len = *n;
        continue;
      }
      if (n) {
        (void)stream->CloseWrite();
        up_done = true;
        break;
      }
      if (n.error().Is(ErrWouldBlock())) return;
      (void)stream->Reset();
      up_done = true;
      break;
    }
  }

  void Finish() {
    finished = true;
    // The socket is about to close, and its number may be reused at once:
    // no more direct writes into it, no more wake-ups for it.
    stream->SetDirectSink(nullptr);
    stream->SetNotifier(nullptr);
    if (watching) RelayLoop::Shared().Unwatch(native);
    // FIN was sent or the stream reset; Close lets the session forget it
    // once the peer's FIN arrives (or reset it after the close time-out).
    (void)stream->Close();
    socket.Close();
    if (on_done) std::exchange(on_done, nullptr)();
    done.Close();
  }

  const std::shared_ptr<Stream> stream;
  const NativeSocket native;  // socket's handle, for the direct sink
  std::function<void()> on_done;
  core::Signal done;
  std::atomic<bool> scheduled = false;  // a Step is posted and has not begun

  Socket socket;
  bool watching = false;
  bool stopping = false;    // Stop() shut the socket down
  bool discarding = false;  // gRPC closed its end; the stream side drops data
  bool down_done = false;   // stream -> socket ended
  bool up_done = false;     // socket -> stream ended
  bool finished = false;
  PumpBuffer buf;          // stream -> socket, held credit
  size_t pending_off = 0;  // of buf, sent
  size_t pending_len = 0;  // of buf, read from the stream
  PumpBuffer up_buf;       // socket -> stream
  size_t up_off = 0;       // of up_buf, taken by the stream
  size_t up_len = 0;       // of up_buf, read from the socket
};

StreamPump::StreamPump(std::shared_ptr<Stream> stream, Socket socket, std::function<void()> on_done)
    : relay_(std::make_shared<Relay>(std::move(stream), std::move(socket), std::move(on_done))) {
  relay_->Start();
}

StreamPump::~StreamPump() { Stop(); }

void StreamPump::Stop() {
  if (!relay_->done.IsClosed()) relay_->Stop();
}

core::Signal StreamPump::Done() const { return relay_->done; }

#else  // _WIN32

// Windows: a thread per direction, each blocking on its side. Their waits
// on the socket also watch the relay's waker: shutting the socket down from
// another thread does not reliably end them (under wine it never does), so
// whatever ends the relay early (Stop, a reset, the other direction
// failing) wakes it. An idle relay waits without any wake-ups.
struct StreamPump::Relay {
  Relay(std::shared_ptr<Stream> s, Socket sock, std::function<void()> done)
      : stream_(std::move(s)),
        native_(sock.native()),
        on_done_(std::move(done)),
        socket_(std::move(sock)) {}

  void Start() {
    core::Error unusable = PrepareSocket(native_);
    auto waker = SocketWaker::Open();
    if (unusable || !waker) {
      // A blocking socket, or nothing that could end this relay's waits
      // early: it does not start.
      (void)stream_->Reset();
      (void)stream_->Close();
      socket_.Close();
      if (on_done_) std::exchange(on_done_, nullptr)();
      done_.Close();
      return;
    }
    waker_ = std::move(*waker);
    // While the socket keeps up, the session's reader writes into it
    // itself: one thread hand-off and one copy less per chunk. What does
    // not fit at once is buffered and written by the thread below.
    stream_->SetDirectSink([s = native_](std::string_view b) -> size_t {
      auto n = SendOn(s, b.data(), b.size());
      return n ? *n : 0;
    });
    down_ = core::StartNamedThread("ymx-rpc-down", [this] { StreamToSocket(); });
    up_ = core::StartNamedThread("ymx-rpc-up", [this] { SocketToStream(); });
  }

  void Stop() {
    if (!done_.IsClosed()) {
      // The stream's reset wakes the thread reading the stream.
      (void)stream_->Reset();
      core::MutexLock lock(mu_);
      if (socket_.valid()) AbortLocked();
    }
    if (down_.joinable()) down_.join();
    if (up_.joinable()) up_.join();
  }

  // Ends both directions: the gRPC side sees its connection end, and both
  // threads' socket waits return.
  void AbortLocked() KELMORIA_REQUIRES(mu_) {
    aborted_ = true;
    socket_.ShutdownBoth();
    waker_.Wake();
  }

  core::Error WriteAllToSocket(const char* data, size_t size) {
    size_t off = 0;
    while (off < size) {
      auto n = SendOn(native_, data + off, size - off);
      if (!n) return n.error();
      if (*n > 0) {
        off += *n;
        continue;
      }
      switch (WaitSocket(native_, true, std::chrono::steady_clock::time_point::max(),
                         waker_.native())) {
        case Readiness::kReady:
        case Readiness::kTimeout:
          break;
        case Readiness::kWoken:
          return core::Error("relay ended");
        case Readiness::kError:
          return core::Error("wait for the relay socket failed");
      }
    }
    return core::Error();
  }

  void StreamToSocket() {
    PumpBuffer buf;
    bool discarding = false;
    for (;;) {
      auto n = discarding ? stream_->Read(buf.span()) : stream_->ReadHoldingCredit(buf.span());
      if (!n) {
        // Reset, closed, or session gone: the gRPC side must see its
        // connection end, and the other direction has nowhere to go.
        core::MutexLock lock(mu_);
        AbortLocked();
        break;
      }
      if (*n == 0) {
        core::MutexLock lock(mu_);
        socket_.ShutdownWrite();
        break;
      }
      if (discarding) continue;
      core::Error err = WriteAllToSocket(buf.data(), *n);
      // Credit follows the bytes into the socket, never ahead of them.
      stream_->ReturnCredit(*n);
      if (err) {
        // gRPC closed its end. What it wrote before still has to reach the
        // peer, so the other direction runs on; meanwhile the peer's bytes
        // are dropped (with credit) until it finishes or the other
        // direction ends.
        stream_->SetDirectSink(nullptr);
        core::MutexLock lock(mu_);
        if (ended_ > 0 || aborted_) {
          (void)stream_->Close();
          AbortLocked();
          break;
        }
        discarding_ = discarding = true;
      }
    }
    DirectionEnded();
  }

  void SocketToStream() {
    PumpBuffer buf;
    // After a short read the socket was empty: wait for it instead of
    // asking once more only to hear so.
    bool drained = false;
    for (;;) {
      if (drained) {
        const Readiness r = WaitSocket(native_, false, std::chrono::steady_clock::time_point::max(),
                                       waker_.native());
        if (r == Readiness::kWoken || r == Readiness::kError) {
          (void)stream_->Reset();
          break;
        }
        drained = false;
      }
      auto n = socket_.Recv(buf.data(), buf.size());
      if (n && *n > 0) {
        if (stream_->Write(std::string_view(buf.data(), *n))) {
          // The stream is gone: so is the other direction's way out.
          core::MutexLock lock(mu_);
          AbortLocked();
          break;
        }
        drained = *n < buf.size();
        continue;
      }
      if (n) {
        (void)stream_->CloseWrite();
        break;
      }
      if (n.error().Is(ErrWouldBlock())) {
        drained = true;
        continue;
      }
      (void)stream_->Reset();
      break;
    }
    DirectionEnded();
  }

  void DirectionEnded() {
    std::function<void()> on_done;
    {
      core::MutexLock lock(mu_);
      if (ended_ == 1) {
        // The socket is about to close: no more direct writes into it.
        stream_->SetDirectSink(nullptr);
      }
      if (++ended_ < 2) {
        // The socket side is finished and the stream side only drops
        // bytes: end it (a Close wakes its read).
        if (discarding_) (void)stream_->Close();
        return;
      }
      // Both directions are over: FIN was sent or the stream reset; Close
      // lets the session forget it once the peer's FIN arrives (or reset it
      // after the close time-out).
      (void)stream_->Close();
      socket_.Close();
      on_done = std::move(on_done_);
    }
    if (on_done) on_done();
    done_.Close();
  }

  std::shared_ptr<Stream> stream_;
  const NativeSocket native_;  // socket_'s handle, for the stream's direct sink
  std::function<void()> on_done_;
  SocketWaker waker_;  // ends both threads' socket waits; set before they start
  core::Mutex mu_;     // guards socket_ closing and shutting, ended_, discarding_, aborted_
  // Our end; closed when both directions end. Receiving from it needs no
  // lock, so only closing and shutting it take mu_.
  Socket socket_;
  int ended_ KELMORIA_GUARDED_BY(mu_) = 0;  // directions finished
  // gRPC closed its end; the stream side drops data.
  bool discarding_ KELMORIA_GUARDED_BY(mu_) = false;
  // Both directions were told to end (AbortLocked).
  bool aborted_ KELMORIA_GUARDED_BY(mu_) = false;
  core::Signal done_;
  std::jthread down_;  // stream -> socket
  std::jthread up_;    // socket -> stream
};

StreamPump::StreamPump(std::shared_ptr<Stream> stream, Socket socket, std::function<void()> on_done)
    : relay_(std::make_shared<Relay>(std::move(stream), std::move(socket), std::move(on_done))) {
  relay_->Start();
}

StreamPump::~StreamPump() { Stop(); }

void StreamPump::Stop() { relay_->Stop(); }

core::Signal StreamPump::Done() const { return relay_->done_; }

#endif  // _WIN32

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
  core::MutexLock lock(mu_);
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
    core::MutexLock lock(mu_);
    trusted_.insert(key);
  }
  std::weak_ptr<GrpcStreamEndpoint> self = weak_from_this();
  return std::make_unique<StreamPump>(std::move(stream), std::move(*socket), [self, key] {
    if (auto endpoint = self.lock()) {
      core::MutexLock lock(endpoint->mu_);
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

// What the server shares with the loop's accept steps and the session's
// notifications, which may outlive the server object by a moment.
struct GrpcSessionServer::State {
  std::shared_ptr<Session> session;
  grpc::Server* server;
  std::shared_ptr<GrpcStreamEndpoint> endpoint;

  mutable core::Mutex mu;  // guards every field below but done
  std::vector<std::unique_ptr<StreamPump>> pumps KELMORIA_GUARDED_BY(mu);
  core::Error err KELMORIA_GUARDED_BY(mu);
  bool stopped KELMORIA_GUARDED_BY(mu) = false;
  // Closed by End under mu; read anywhere (a Signal is safe for concurrent
  // use).
  core::Signal done;

  // Loop thread: accepts every stream that waits and starts its pump.
  void AcceptWaiting() {
    for (;;) {
      {
        core::MutexLock lock(mu);
        if (stopped) return;
      }
      auto stream = session->TryAccept();
      // A session that ended is reported by its Done() callback.
      if (!stream || !*stream) return;
      auto pump = endpoint->Serve(*stream, server);
      std::unique_ptr<StreamPump> finished_pump;
      std::vector<std::unique_ptr<StreamPump>> ended;
      {
        core::MutexLock lock(mu);
        for (auto& p : pumps) {
          if (p->Done().IsClosed()) ended.push_back(std::move(p));
        }
        std::erase(pumps, nullptr);
        if (!pump) {
          // Out of descriptors, most likely: refuse this one; the next
          // stream may fare better.
          (void)(*stream)->Reset();
          continue;
        }
        if (stopped) {
          finished_pump = std::move(*pump);
        } else {
          pumps.push_back(std::move(*pump));
        }
      }
      // Destroyed outside the lock (a pump's stop runs here, on the loop).
    }
  }

  void End(const core::Error& why) {
    core::MutexLock lock(mu);
    if (!err) err = why;
    done.Close();
  }
};

GrpcSessionServer::GrpcSessionServer(std::shared_ptr<Session> session, grpc::Server* server,
                                     std::shared_ptr<GrpcStreamEndpoint> endpoint)
    : state_(std::make_shared<State>()) {
  state_->session = std::move(session);
  state_->server = server;
  state_->endpoint = endpoint ? std::move(endpoint)
                              : std::make_shared<GrpcStreamEndpoint>(GrpcTransport::kDescriptor);
  std::weak_ptr<State> weak = state_;
  auto accept = [weak] {
    RelayLoop::Shared().Post([weak] {
      if (auto s = weak.lock()) s->AcceptWaiting();
    });
  };
  state_->session->SetAcceptNotifier(accept);
  // Streams the peer opened before the notifier was set.
  accept();
  on_session_end_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      state_->session->Done().Token(), std::function<void()>([weak] {
        if (auto s = weak.lock()) s->End(ErrSessionShutdown());
      }));
}

GrpcSessionServer::~GrpcSessionServer() { Stop(); }

void GrpcSessionServer::Stop() {
  {
    core::MutexLock lock(state_->mu);
    state_->stopped = true;
  }
  state_->session->SetAcceptNotifier(nullptr);
  on_session_end_.reset();
  // An accept step under way finishes before the server may go.
  RelayLoop::Shared().RunAndWait([] {});
  std::vector<std::unique_ptr<StreamPump>> pumps;
  {
    core::MutexLock lock(state_->mu);
    pumps.swap(state_->pumps);
  }
  pumps.clear();  // each destructor stops its pump and waits for it
  state_->End(core::ErrCanceled());
}

core::Signal GrpcSessionServer::Done() const { return state_->done; }

core::Error GrpcSessionServer::Err() const {
  core::MutexLock lock(state_->mu);
  return state_->err;
}

size_t GrpcSessionServer::ActiveConnections() const {
  core::MutexLock lock(state_->mu);
  size_t n = 0;
  for (const auto& p : state_->pumps) n += p->Done().IsClosed() ? 0 : 1;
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
      (void)(*stream)->Reset();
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
  // The channel proves to the listener that it is ours: gRPC's HTTP CONNECT
  // handshake (what it does for a proxy) opens the connection with the
  // listener's token in a header. These two are the names gRPC's handshaker
  // reads; with the proxy lookup off, nothing else sets them.
  loopback_args.SetString("grpc.http_connect_server", target);
  loopback_args.SetString("grpc.http_connect_headers",
                          fmt::format("{}:{}", kRelayTokenHeader, listener->token()));
  auto channel = grpc::CreateCustomChannel(fmt::format("ipv4:127.0.0.1:{}", listener->port()),
                                           grpc::InsecureChannelCredentials(), loopback_args);
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  auto socket = [&] {
    ConnectionPoller poller(deadline);
    channel->GetState(/*try_to_connect=*/true);
    return listener->AcceptOwn(deadline);
  }();
  const int refused = listener->refused();
  if (!socket) return core::Unexpected(core::Wrap(socket.error(), "relay connection"));
  auto stream = session.Open();
  if (!stream) return core::Unexpected(stream.error());
  auto pump = std::make_unique<StreamPump>(std::move(*stream), std::move(*socket));
  return std::unique_ptr<GrpcStreamChannel>(
      new GrpcStreamChannel(std::move(channel), std::move(pump), refused));
}

}  // namespace kelmoria::yamux
