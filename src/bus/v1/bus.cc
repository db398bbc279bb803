#include "bus/v1/bus.h"

#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>
#include <nng/protocol/pubsub0/pub.h>
#include <nng/protocol/pubsub0/sub.h>
#include <nng/protocol/reqrep0/rep.h>

#include <deque>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "bus/saferecv/saferecv.h"
#include "bus/v1/envelope.h"
#include "bus/v1/socket.h"
#include "core/duration.h"
#include "core/thread_name.h"
#include "logging/interceptor.h"
#include "logging/logger.h"

namespace kelmoria::bus::v1 {

namespace {

logging::Logger& Log() {
  static auto* l = new logging::Logger(logging::NewModuleLogger("agent-core:message-bus"));
  return *l;
}

// The serving loop's pause after an unexpected receive error.
constexpr std::chrono::seconds kLoopErrorPause{1};

const core::Error& ErrBusClosed() {
  static const core::Error* err = new core::Error("bus is closed");
  return *err;
}

std::string Label(ExchangePattern p, const std::string& name) {
  switch (p) {
    case ExchangePattern::kPubSub:
      return fmt::format("PUB '{}'", name);
    case ExchangePattern::kReqRep:
      return fmt::format("REP '{}'", name);
    case ExchangePattern::kPair:
      return fmt::format("PAIR '{}'", name);
  }
  return name;
}

// Encodes straight into a new nng message; on success `*msg` owns the
// bytes, on failure it is freed.
core::Error EncodeToMsg(std::string_view topic, std::string_view source, uint64_t timestamp,
                        const core::Metadata& metadata, std::string_view payload, nng_msg** msg) {
  *msg = nullptr;
  core::Error err =
      EncodeFrameInto(topic, source, timestamp, metadata, payload, [msg](size_t n) -> char* {
        if (nng_msg_alloc(msg, n) != 0) {
          *msg = nullptr;
          return nullptr;
        }
        return static_cast<char*>(nng_msg_body(*msg));
      });
  if (err && *msg != nullptr) {
    nng_msg_free(*msg);
    *msg = nullptr;
  }
  return err;
}

}  // namespace

std::string_view PatternName(ExchangePattern p) {
  switch (p) {
    case ExchangePattern::kPubSub:
      return "pubsub";
    case ExchangePattern::kReqRep:
      return "reqrep";
    case ExchangePattern::kPair:
      return "pair";
  }
  return "unknown";
}

// Counts pipes attached on a publishing socket. Subscribe dials one at a
// time per exchange (dial_mu), so "one more than before my dial" is its own
// pipe: nng_dial returns before the publishing side has attached the pipe,
// and a frame published in between would be lost to the new subscriber.
struct Bus::AttachState {
  // Held by one Subscribe across its dial and wait.
  core::Mutex dial_mu KELMORIA_ACQUIRED_BEFORE(mu);
  core::Mutex mu;
  core::CondVar cv;  // attached or closed changed
  uint64_t attached KELMORIA_GUARDED_BY(mu) = 0;
  bool closed KELMORIA_GUARDED_BY(mu) = false;

  static void OnPipeAdded(nng_pipe, nng_pipe_ev, void* arg) {
    auto* self = static_cast<AttachState*>(arg);
    core::MutexLock lock(self->mu);
    ++self->attached;
    self->cv.NotifyAll();
  }
  void MarkClosed() {
    core::MutexLock lock(mu);
    closed = true;
    cv.NotifyAll();
  }
};

struct Bus::Exchange {
  ExchangePattern pattern;
  nng_socket socket;
  std::string address;
  std::shared_ptr<CloseGuard> guard = std::make_shared<CloseGuard>();  // every start on `socket`
  std::shared_ptr<AttachState> attach;                                 // publish/subscribe only
  std::shared_ptr<ServingLoop> loop;                                   // request/reply only
  // Request/reply only: the one request socket every Request to this
  // exchange shares, a context per request, so a request costs one round
  // trip rather than a socket's set-up and tear-down. Closed with the bus.
  std::shared_ptr<NngSocket> requester;
};

// One request/reply exchange's receive and its request tasks. The receive
// is an nng operation whose completion (on one of nng's own threads) hands
// the request to a task and starts the next receive, so an exchange that
// nobody asks holds no thread. Receives run from the exchange's creation
// until Close cancels them and closes the reply socket; request tasks run
// until their reply is sent or dropped, and a task with no next request
// leaves after kIdleLinger.
class Bus::ServingLoop {
 public:
  ServingLoop(Bus& bus, std::string exchange, nng_socket rep, std::shared_ptr<CloseGuard> guard)
      : bus_(bus), exchange_(std::move(exchange)), rep_(rep), guard_(std::move(guard)) {}
  ~ServingLoop() { Join(); }

  core::Error Start() {
    int rv = nng_aio_alloc(&recv_aio_, &ServingLoop::OnReceived, this);
    if (rv != 0) {
      recv_aio_ = nullptr;
      return FromNng(rv);
    }
    // A context takes over the socket's receive deadline when opened; the
    // receive waits for requests with none.
    nng_aio_set_timeout(recv_aio_, NNG_DURATION_INFINITE);
    {
      core::MutexLock lock(mu_);
      live_ = true;
    }
    Receive();
    return core::Error();
  }

  // Ends the receiving: the one under way is cancelled, a paused or
  // retrying one is not started again.
  void Cancel() {
    std::optional<Task> held;
    {
      core::MutexLock lock(mu_);
      if (receive_stopped_) return;
      receive_stopped_ = true;
      retry_stop_.request_stop();
      if (held_) {
        // Paused at the limit: this request gets no reply.
        held.swap(held_);
        EndLocked();
      }
    }
    if (held) CloseCtx(held->ctx);
    CancelReceive();
  }

  // Waits for the receive's end and every request task; call after Cancel
  // and the socket's close.
  void Join() {
    Cancel();
    std::vector<std::jthread> retries;
    {
      core::MutexLock lock(mu_);
      ended_cv_.Wait(lock, [&] {
        mu_.AssertHeld();
        return !live_;
      });
      retries.swap(retries_);
    }
    retries.clear();  // joins
    std::map<uint64_t, std::jthread> workers;
    {
      core::MutexLock lock(mu_);
      stopping_ = true;
      work_cv_.NotifyAll();
      workers.swap(workers_);
      finished_.clear();
    }
    workers.clear();  // joins, after each worker's running request ended
    if (recv_aio_ != nullptr) {
      // Waits for the completion that ended the receiving to return.
      nng_aio_free(recv_aio_);
      recv_aio_ = nullptr;
    }
  }

 private:
  struct Task {
    nng_ctx ctx;
    std::string request;
  };

  static void OnReceived(void* arg) { static_cast<ServingLoop*>(arg)->Received(); }

  // Opens the next request's context and starts its receive. Called with
  // no receive under way: from Start, the completion of the last one, a
  // retry, or the task that freed a slot while the receiving was paused.
  void Receive() {
    int rv = NNG_ECLOSED;
    guard_->TryUse([&] {
      rv = nng_ctx_open(&ctx_, rep_);
      if (rv == 0) nng_ctx_recv(ctx_, recv_aio_);
    });
    if (rv != 0) {
      Failed(rv == NNG_ECLOSED ? core::ErrSocketClosed()
                               : core::Wrap(FromNng(rv), "failed to open context on REP socket"));
      return;
    }
    // A Cancel that came while the receive started may have found nothing
    // to cancel.
    bool stopped;
    {
      core::MutexLock lock(mu_);
      stopped = receive_stopped_;
    }
    if (stopped) CancelReceive();
  }

  void CancelReceive() {
    if (recv_aio_ != nullptr) guard_->TryUse([&] { nng_aio_cancel(recv_aio_); });
  }

  // The completion of a receive, on an nng thread.
  void Received() {
    const nng_ctx ctx = ctx_;
    auto request = saferecv::RecvContext(
        [&]() -> core::Result<std::string> {
          int rv = nng_aio_result(recv_aio_);
          // Received all the same when the receive failed with it.
          nng_msg* msg = TakeReceived(recv_aio_);
          if (msg == nullptr) return core::Unexpected(FromNng(rv, NngOp::kRecv));
          return TakeText(msg);
        },
        bus_.clock_);
    if (!request) {
      CloseCtx(ctx);
      const core::Error& cause = request.error();
      bool stopped;
      {
        core::MutexLock lock(mu_);
        stopped = receive_stopped_;
      }
      if (stopped || cause.Is(core::ErrSocketClosed())) {
        Failed(core::ErrSocketClosed());
      } else if (cause.Is(core::ErrRecvTimeout())) {
        Failed(core::Wrap(core::Wrap(cause, "receive timeout"), "failed to receive message"));
      } else {
        Failed(core::Wrap(core::Wrap(cause, "unexpected error receiving message"),
                          "failed to receive message"));
      }
      return;
    }
    std::vector<std::jthread> done;  // joined after the lock is released
    {
      core::MutexLock lock(mu_);
      if (receive_stopped_) {
        // Closing: this request gets no reply.
        EndLocked();
      } else if (in_flight_ >= kMaxInFlight) {
        // At the limit: no more reading until a task gives its slot back.
        held_ = Task{ctx, std::move(*request)};
        return;
      } else {
        ++in_flight_;
        StartTaskLocked(Task{ctx, std::move(*request)}, done);
      }
    }
    if (!Ended()) {
      Receive();
    } else {
      CloseCtx(ctx);
    }
  }

  bool Ended() {
    core::MutexLock lock(mu_);
    return !live_;
  }

  // A receive that could not start or failed, with no receive under way:
  // a closed socket (or Cancel) ends the receiving; anything else is
  // logged and retried after a pause.
  void Failed(const core::Error& err) {
    core::MutexLock lock(mu_);
    if (receive_stopped_ || err.Is(core::ErrSocketClosed())) {
      // Close cancels the receiving before it closes the socket; a closed
      // socket with the receiving still on was closed some other way, and
      // receiving again would only fail again.
      if (!receive_stopped_)
        Log().Debug("rep socket closed during shutdown", {{"exchange", exchange_}});
      EndLocked();
      return;
    }
    lock.Unlock();
    Log().Error("error processing rep request", {{"exchange", exchange_}, logging::Err(err)});
    lock.Lock();
    if (receive_stopped_) {
      EndLocked();
      return;
    }
    // Earlier retries have handed over (one runs at a time) and are joined
    // outside the lock; the caller may be the last retry itself, which
    // cannot join itself and waits for the next failure or Join.
    std::vector<std::jthread> done;
    for (auto it = retries_.begin(); it != retries_.end();) {
      if (it->get_id() == std::this_thread::get_id()) {
        ++it;
        continue;
      }
      done.push_back(std::move(*it));
      it = retries_.erase(it);
    }
    retries_.push_back(
        core::StartNamedThread("bus-retry", [this, stop = retry_stop_.get_token()]() {
          if (bus_.clock_.SleepFor(kLoopErrorPause, stop)) {
            Receive();
          } else {
            core::MutexLock lock(mu_);
            EndLocked();
          }
        }));
    lock.Unlock();
  }

  void EndLocked() KELMORIA_REQUIRES(mu_) {
    if (!live_) return;
    live_ = false;
    ended_cv_.NotifyAll();
    Log().Trace("message bus: rep socket handler stopping due to context done",
                {{"exchange", exchange_}});
  }

  // Runs the request on an idle worker when one waits, else on a new one;
  // hands over the workers that have left, for the caller to join once it
  // has released the lock.
  void StartTaskLocked(Task task, std::vector<std::jthread>& done) KELMORIA_REQUIRES(mu_) {
    for (uint64_t id : finished_) {
      auto node = workers_.extract(id);
      if (!node.empty()) done.push_back(std::move(node.mapped()));
    }
    finished_.clear();
    if (idle_ > 0) {
      --idle_;
      queue_.push_back(std::move(task));
      work_cv_.NotifyOne();
      return;
    }
    uint64_t id = next_id_++;
    workers_.emplace(id, std::jthread([this, id, task = std::move(task)]() mutable {
                       RunWorker(id, std::move(task));
                     }));
  }

  // One request after another: a worker stays for the next request while
  // fewer than kIdleWorkers wait, for up to kIdleLinger, so a steady
  // stream of requests does not pay for a new thread each time and a quiet
  // exchange keeps none.
  void RunWorker(uint64_t id, Task task) {
    core::SetCurrentThreadName("bus-reply");
    while (true) {
      Process(task.ctx, task.request);
      CloseCtx(task.ctx);
      core::MutexLock lock(mu_);
      --in_flight_;
      if (held_ && !receive_stopped_) {
        // The receiving paused at the limit: this worker takes the request
        // it held, and the receiving goes on.
        ++in_flight_;
        task = std::move(*held_);
        held_.reset();
        lock.Unlock();
        Receive();
        continue;
      }
      bool stay = !stopping_ && idle_ < kIdleWorkers;
      if (stay) {
        ++idle_;
        work_cv_.WaitFor(lock, kIdleLinger, [&] {
          mu_.AssertHeld();
          return !queue_.empty() || stopping_;
        });
        if (queue_.empty()) {
          --idle_;
          stay = false;
        }
      }
      if (!stay) {
        finished_.push_back(id);
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
  }

  // One request: decode, run the handler, reply. Nothing escapes.
  void Process(nng_ctx ctx, const std::string& bytes) {
    try {
      auto envelope = DecodeEnvelope(bytes);
      if (!envelope) {
        SendErrorOnly(ctx, "Invalid request format: " + envelope.error().Message(), "");
        return;
      }
      std::string error_source;
      // Records made while a log batch is carried are never forwarded:
      // forwarding would otherwise feed on its own work.
      std::optional<logging::ForwardingSuppression> quiet;
      if (envelope->metadata.count(core::kMetaLogBatch)) quiet.emplace();
      core::RpcResult result = Execute(std::move(*envelope), &error_source);
      SendReply(ctx, std::move(result), error_source);
    } catch (...) {
      try {
        std::string fault = saferecv::CurrentExceptionText();
        Log().Error(
            "recovered from panic in rep handler",
            {{"exchange", exchange_}, {"panic", fault}, {"stack", saferecv::CaptureStack()}});
        SendErrorOnly(ctx, "internal error: handler panicked: " + fault, "handler");
      } catch (...) {
        // Out of memory while reporting; the requester times out.
      }
    }
  }

  core::RpcResult Execute(Envelope envelope, std::string* error_source) {
    HandlerPtr handler = bus_.LookupHandler(exchange_);
    if (!handler || !*handler) {
      *error_source = "internal";
      return core::RpcResult::Fail(
          core::Errorf("no handler registered for exchange '{}'", exchange_));
    }
    auto it = envelope.metadata.find(core::kMetaRpcMethod);
    if (it == envelope.metadata.end() || it->second.empty()) {
      return core::RpcResult::Fail(
          core::Errorf("missing method topic key '{}' in request metadata", core::kMetaRpcMethod));
    }
    std::string method = it->second;
    Log().Trace("executing handler for exchange", {{"exchange", exchange_}, {"method", method}});
    core::RpcRequest request{exchange_, std::move(method), std::move(envelope.source),
                             std::move(envelope.metadata), std::move(envelope.payload)};
    core::RpcResult result = (*handler)(request);
    if (result.error) {
      auto src = result.metadata.find(core::kMetaRpcErrorSource);
      *error_source =
          (src != result.metadata.end() && !src->second.empty()) ? src->second : "handler";
    }
    return result;
  }

  void SendReply(nng_ctx ctx, core::RpcResult result, const std::string& error_source) {
    core::Metadata& metadata = result.metadata;
    if (result.error) {
      metadata[core::kMetaRpcError] = result.error.Message();
      if (!error_source.empty()) metadata[core::kMetaRpcErrorSource] = error_source;
      std::string_view kind = core::SentinelName(result.error);
      if (!kind.empty()) metadata[core::kMetaRpcErrorKind] = std::string(kind);
    }
    nng_msg* msg = nullptr;
    core::Error err =
        EncodeToMsg({}, kReplySource, UnixMillis(bus_.clock_), metadata, result.payload, &msg);
    if (err) {
      Log().Error("failed to encode response", {{"exchange", exchange_}, logging::Err(err)});
      SendErrorOnly(ctx, "internal server error: failed to marshal response envelope", "");
      return;
    }
    err = SendOn(ctx, msg);
    if (err && !err.Is(core::ErrSendTimeout()) && !err.Is(core::ErrSocketClosed())) {
      Log().Error("failed to send response", {{"exchange", exchange_}, logging::Err(err)});
    }
  }

  void SendErrorOnly(nng_ctx ctx, const std::string& text, const std::string& error_source) {
    core::Metadata metadata{{core::kMetaRpcError, text}};
    if (!error_source.empty()) metadata[core::kMetaRpcErrorSource] = error_source;
    nng_msg* msg = nullptr;
    core::Error err = EncodeToMsg({}, {}, 0, metadata, {}, &msg);
    if (err) {
      Log().Error("failed to encode error response", {{"exchange", exchange_}, logging::Err(err)});
      return;
    }
    err = SendOn(ctx, msg);
    if (err && !err.Is(core::ErrSendTimeout()) && !err.Is(core::ErrSocketClosed())) {
      Log().Error("failed to send error response",
                  {{"error_msg", text}, {"exchange", exchange_}, logging::Err(err)});
    }
  }

  // A closed socket has taken its contexts with it, and one that is
  // closing takes them (this runs in nng's completion callbacks too).
  void CloseCtx(nng_ctx ctx) {
    guard_->TryUse([&] { nng_ctx_close(ctx); });
  }

  // Sends `msg` (taking it) on the request context with no deadline. A
  // requester that is gone makes nng drop the reply without an error.
  core::Error SendOn(nng_ctx ctx, nng_msg* msg) {
    nng_aio* aio = nullptr;
    int rv = nng_aio_alloc(&aio, nullptr, nullptr);
    if (rv != 0) {
      nng_msg_free(msg);
      return FromNng(rv, NngOp::kSend);
    }
    nng_aio_set_timeout(aio, NNG_DURATION_INFINITE);
    nng_aio_set_msg(aio, msg);
    if (!guard_->Use([&] { nng_ctx_send(ctx, aio); })) {
      nng_msg_free(msg);
      nng_aio_free(aio);
      return core::ErrSocketClosed();
    }
    nng_aio_wait(aio);
    rv = nng_aio_result(aio);
    if (rv != 0) nng_msg_free(nng_aio_get_msg(aio));
    nng_aio_free(aio);
    return FromNng(rv, NngOp::kSend);
  }

  Bus& bus_;
  const std::string exchange_;
  const nng_socket rep_;
  const std::shared_ptr<CloseGuard> guard_;  // the exchange's
  // The receive's operation and the context it receives on; one receive at
  // a time, so whoever starts one owns both until its completion.
  nng_aio* recv_aio_ = nullptr;
  nng_ctx ctx_{};

  // Idle workers kept per exchange, and how long each waits for work.
  static constexpr int kIdleWorkers = 4;
  static constexpr std::chrono::seconds kIdleLinger{5};

  core::Mutex mu_;
  core::CondVar work_cv_;                                  // a task was queued, or stopping_
  core::CondVar ended_cv_;                                 // live_ went false
  bool live_ KELMORIA_GUARDED_BY(mu_) = false;             // receiving, paused or retrying
  bool receive_stopped_ KELMORIA_GUARDED_BY(mu_) = false;  // Cancel was called
  std::optional<Task> held_ KELMORIA_GUARDED_BY(mu_);      // received while at the limit
  std::stop_source retry_stop_;                            // Cancel ends a retry's pause
  std::vector<std::jthread> retries_ KELMORIA_GUARDED_BY(mu_);
  int in_flight_ KELMORIA_GUARDED_BY(mu_) = 0;  // requests holding a slot
  int idle_ KELMORIA_GUARDED_BY(mu_) = 0;       // waiting workers not yet handed a task
  bool stopping_ KELMORIA_GUARDED_BY(mu_) = false;
  std::deque<Task> queue_ KELMORIA_GUARDED_BY(mu_);  // tasks handed to waiting workers
  uint64_t next_id_ KELMORIA_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::jthread> workers_ KELMORIA_GUARDED_BY(mu_);
  // Workers that left and wait to be joined.
  std::vector<uint64_t> finished_ KELMORIA_GUARDED_BY(mu_);
};

core::Result<std::shared_ptr<Bus>> Bus::NewBus(const core::AgentConfigInterface* config) {
  return NewBus(config, Options{});
}

core::Result<std::shared_ptr<Bus>> Bus::NewBus(const core::AgentConfigInterface* config,
                                               Options options) {
  if (config == nullptr)
    return core::Unexpected(core::Error("agent config cannot be nil for NewBus"));
  std::chrono::nanoseconds timeout = kFallbackTimeout;
  int seconds = config->GetRpcDefaultTimeoutSeconds();
  if (seconds > 0) {
    timeout = std::chrono::seconds(seconds);
  } else {
    Log().Warn("communication timeout not configured, using default",
               {{"reason", "configured rpc timeout is missing or non-positive"},
                {"action", "safe default applied; configure a positive rpc timeout"},
                {"default_timeout_seconds", static_cast<int64_t>(kFallbackTimeout.count())}});
  }
  auto bus = std::shared_ptr<Bus>(new Bus(timeout, std::move(options)));
  Log().Debug("message bus v1 initialized",
              {{"transport", "inproc"}, {"default_rpc_timeout", timeout}});
  return bus;
}

Bus::Bus(std::chrono::nanoseconds default_timeout, Options options)
    : default_timeout_(default_timeout), options_(std::move(options)), clock_(*options_.clock) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  stop_ctx_ = ctx;
  stop_cancel_ = cancel;
}

Bus::~Bus() {
  (void)Close();
  std::vector<std::shared_ptr<ServingLoop>> loops;
  {
    core::WriterMutexLock lock(mu_);
    loops.swap(retired_loops_);
  }
  for (auto& loop : loops) loop->Join();
}

Bus::HandlerPtr Bus::LookupHandler(const std::string& exchange) const {
  core::ReaderMutexLock lock(mu_);
  auto it = rep_handlers_.find(exchange);
  return it == rep_handlers_.end() ? nullptr : it->second;
}

core::Result<Bus::ExchangePtr> Bus::LookupExistingSocket(const std::string& name,
                                                         ExchangePattern required) const {
  core::ReaderMutexLock lock(mu_);
  auto it = exchanges_.find(name);
  if (it == exchanges_.end()) return ExchangePtr();
  if (it->second->pattern != required) {
    return core::Unexpected(
        core::Errorf("operation requires pattern '{}', but exchange '{}' is already "
                     "determined as '{}'",
                     PatternName(required), name, PatternName(it->second->pattern)));
  }
  return it->second;
}

core::Result<Bus::ExchangePtr> Bus::GetOrCreateSocket(const std::string& name,
                                                      ExchangePattern required) {
  if (stop_ctx_.Done()) return core::Unexpected(ErrBusClosed());
  auto existing = LookupExistingSocket(name, required);
  if (!existing || *existing) return existing;
  if (auto err = ValidateExchangeName(name)) return core::Unexpected(err);

  core::WriterMutexLock lock(mu_);
  if (stop_ctx_.Done()) return core::Unexpected(ErrBusClosed());
  auto it = exchanges_.find(name);
  if (it != exchanges_.end()) {
    if (it->second->pattern != required) {
      return core::Unexpected(
          core::Errorf("operation requires pattern '{}', but exchange '{}' was concurrently "
                       "determined as '{}'",
                       PatternName(required), name, PatternName(it->second->pattern)));
    }
    return it->second;
  }
  auto created = CreateAndListenSocket(name, required);
  if (!created) return core::Unexpected(created.error());
  ExchangePtr exchange = std::move(*created);
  exchanges_.emplace(name, exchange);
  return exchange;
}

core::Result<std::shared_ptr<Bus::Exchange>> Bus::CreateAndListenSocket(const std::string& name,
                                                                        ExchangePattern pattern) {
  const std::string label = Label(pattern, name);
  auto exchange = std::make_shared<Exchange>();
  exchange->pattern = pattern;
  exchange->address = options_.address_prefix + name;

  int rv = 0;
  switch (pattern) {
    case ExchangePattern::kPubSub:
      rv = nng_pub0_open(&exchange->socket);
      break;
    case ExchangePattern::kReqRep:
      rv = nng_rep0_open(&exchange->socket);
      break;
    case ExchangePattern::kPair:
      rv = nng_pair1_open(&exchange->socket);
      break;
  }
  if (rv != 0)
    return core::Unexpected(core::Wrapf(FromNng(rv), "failed to create {} socket", label));
  const nng_socket socket = exchange->socket;

  switch (pattern) {
    case ExchangePattern::kPubSub: {
      auto attach = std::make_shared<AttachState>();
      rv = nng_socket_set_int(socket, NNG_OPT_SENDBUF, kPublishQueue);
      if (rv == 0)
        rv = nng_pipe_notify(socket, NNG_PIPE_EV_ADD_POST, &AttachState::OnPipeAdded, attach.get());
      if (rv == 0) {
        attach_states_.push_back(attach);
        exchange->attach = std::move(attach);
      }
      break;
    }
    case ExchangePattern::kReqRep:
      rv = nng_socket_set_ms(socket, NNG_OPT_RECVTIMEO,
                             ToNngDuration(options_.rep_socket_recv_deadline));
      break;
    case ExchangePattern::kPair:
      break;
  }
  if (rv != 0) {
    nng_close(socket);
    return core::Unexpected(core::Wrapf(FromNng(rv), "failed to set option on {} socket", label));
  }

  rv = nng_listen(socket, exchange->address.c_str(), nullptr, 0);
  if (rv != 0) {
    nng_close(socket);
    return core::Unexpected(
        core::Wrapf(FromNng(rv), "failed to listen on {} socket at {}", label, exchange->address));
  }

  if (pattern == ExchangePattern::kReqRep) {
    auto loop = std::make_shared<ServingLoop>(*this, name, socket, exchange->guard);
    if (auto err = loop->Start()) {
      nng_close(socket);
      return core::Unexpected(core::Wrapf(err, "failed to start serving loop of {} socket", label));
    }
    exchange->loop = std::move(loop);
    auto requester = OpenRequestSocket(std::chrono::nanoseconds::zero());
    core::Error dialed = requester ? (*requester)->Dial(exchange->address) : requester.error();
    if (dialed) {
      exchange->loop->Cancel();
      exchange->guard->Close([&] { nng_close(socket); });
      retired_loops_.push_back(exchange->loop);
      return core::Unexpected(
          core::Wrapf(dialed, "failed to connect request socket to {} socket", label));
    }
    exchange->requester = std::move(*requester);
  }
  return exchange;
}

core::Error Bus::Publish(const std::string& exchange, const std::string& topic,
                         const std::string& source, const core::Metadata& metadata,
                         std::string_view payload) {
  if (auto err = ValidateTopic(topic)) return err;
  auto ex = GetOrCreateSocket(exchange, ExchangePattern::kPubSub);
  if (!ex) return core::Wrap(ex.error(), "failed to access exchange");
  nng_msg* msg = nullptr;
  if (auto err = EncodeToMsg(topic, source, UnixMillis(clock_), metadata, payload, &msg)) {
    return core::Wrap(err, "failed to format message");
  }
  publish_total_.fetch_add(1, std::memory_order_relaxed);
  int rv = SendMsg(*(*ex)->guard, (*ex)->socket, msg);
  if (rv == 0) return core::Error();
  core::Error cause = FromNng(rv, NngOp::kSend);
  uint64_t errors = publish_errors_.fetch_add(1, std::memory_order_relaxed) + 1;
  Log().Error("bus publish failed", {{"exchange", exchange},
                                     {"topic", topic},
                                     {"publish_errors_total", errors},
                                     logging::Err(cause)});
  return core::Wrapf(cause, "failed to publish to exchange '{}'", exchange);
}

core::Result<core::BusSocketPtr> Bus::Subscribe(const std::string& exchange,
                                                const std::vector<std::string>& topics) {
  auto closing = [&](std::string_view what) {
    return core::Unexpected(
        core::Wrapf(core::ErrCanceled(), "bus is closing, cannot {} '{}'", what, exchange));
  };
  if (stop_ctx_.Done()) return closing("subscribe to");
  auto ex = GetOrCreateSocket(exchange, ExchangePattern::kPubSub);
  if (!ex) return core::Unexpected(ex.error());
  if (stop_ctx_.Done()) return closing("subscribe to");

  nng_socket raw;
  int rv = nng_sub0_open(&raw);
  if (rv != 0) return core::Unexpected(core::Wrap(FromNng(rv), "failed to create SUB socket"));
  auto socket = std::make_shared<NngSocket>(raw);  // closes on every early return
  if (topics.empty()) {
    if (auto err = socket->Subscribe("")) {
      return core::Unexpected(core::Wrapf(err,
                                          "failed to set subscribe option for "
                                          "all topics on SUB socket for '{}'",
                                          exchange));
    }
  } else {
    for (const auto& topic : topics) {
      if (auto err = socket->Subscribe(topic)) {
        return core::Unexpected(core::Wrapf(
            err, "failed to set subscribe option ('{}') on SUB socket for '{}'", topic, exchange));
      }
    }
  }
  if (stop_ctx_.Done()) return closing("dial");

  const Exchange& pub = **ex;
  AttachState& attach = *pub.attach;
  core::MutexLock dial_lock(attach.dial_mu);
  uint64_t target;
  {
    core::MutexLock lock(attach.mu);
    target = attach.attached + 1;
  }
  core::Error dialed = core::ErrSocketClosed();
  pub.guard->Use([&] { dialed = socket->Dial(pub.address); });
  if (dialed) {
    return core::Unexpected(core::Wrapf(
        dialed, "failed to dial PUB exchange '{}' ({}) from SUB socket", exchange, pub.address));
  }
  {
    core::MutexLock lock(attach.mu);
    attach.cv.WaitFor(lock, options_.subscribe_attach_wait, [&] {
      attach.mu.AssertHeld();
      return attach.attached >= target || attach.closed;
    });
  }
  return core::BusSocketPtr(std::move(socket));
}

core::Error Bus::AddSubscription(core::BusSocket& subscription,
                                 const std::vector<std::string>& prefixes) {
  auto* socket = dynamic_cast<NngSocket*>(&subscription);
  if (socket == nullptr) return core::Error("subscription socket cannot be nil");
  for (const auto& prefix : prefixes) {
    if (auto err = socket->Subscribe(prefix)) {
      return core::Wrapf(err, "failed to add subscription for prefix '{}'", prefix);
    }
    Log().Trace("message bus: added subscription to prefix on existing sub socket",
                {{"prefix", prefix}});
  }
  return core::Error();
}

core::Error Bus::RemoveSubscription(core::BusSocket& subscription,
                                    const std::vector<std::string>& prefixes) {
  auto* socket = dynamic_cast<NngSocket*>(&subscription);
  if (socket == nullptr) return core::Error("subscription socket cannot be nil");
  for (const auto& prefix : prefixes) {
    if (auto err = socket->Unsubscribe(prefix)) {
      return core::Wrapf(err, "failed to remove subscription for prefix '{}'", prefix);
    }
    Log().Trace("message bus: removed subscription to prefix from existing sub socket",
                {{"prefix", prefix}});
  }
  return core::Error();
}

core::Result<core::BusSocketPtr> Bus::ConnectPair(const std::string& exchange) {
  if (auto err = ValidateExchangeName(exchange)) return core::Unexpected(err);
  auto ex = GetOrCreateSocket(exchange, ExchangePattern::kPair);
  if (!ex) return core::Unexpected(core::Wrap(ex.error(), "failed to access PAIR exchange"));
  const std::string& address = (*ex)->address;
  auto fail = [&](const core::Error& err) {
    return core::Unexpected(
        core::Wrapf(err, "failed to dial PAIR exchange '{}' ({})", exchange, address));
  };
  nng_socket raw;
  int rv = nng_pair1_open(&raw);
  if (rv != 0) return fail(FromNng(rv));
  auto socket = std::make_shared<NngSocket>(raw);
  core::Error err = socket->SetInt(NNG_OPT_SENDBUF, kPairQueue);
  if (!err) err = socket->SetInt(NNG_OPT_RECVBUF, kPairQueue);
  if (!err) {
    err = core::ErrSocketClosed();
    (*ex)->guard->Use([&] { err = socket->Dial(address); });
  }
  if (err) return fail(err);
  Log().Trace("message bus: new pair socket dialed for exchange",
              {{"address", address}, {"exchange", exchange}});
  return core::BusSocketPtr(std::move(socket));
}

core::Result<std::string> Bus::GetExchangeAddress(const std::string& exchange) {
  core::ReaderMutexLock lock(mu_);
  auto it = exchanges_.find(exchange);
  if (it == exchanges_.end()) {
    return core::Unexpected(core::Errorf("exchange '{}' not found or not yet created", exchange));
  }
  return it->second->address;
}

core::RpcResult Bus::Request(const std::string& exchange, const std::string& method,
                             const std::string& source, core::Metadata metadata,
                             std::string_view payload, std::chrono::nanoseconds timeout) {
  if (auto err = ValidateMethod(method)) return core::RpcResult::Fail(err);
  metadata[core::kMetaRpcMethod] = method;
  nng_msg* encoded = nullptr;
  if (auto err = EncodeToMsg({}, source, UnixMillis(clock_), metadata, payload, &encoded)) {
    return core::RpcResult::Fail(core::Wrapf(
        err, "failed to prepare request for exchange='{}' method='{}'", exchange, method));
  }
  std::unique_ptr<nng_msg, decltype(&nng_msg_free)> msg(encoded, &nng_msg_free);

  if (timeout <= std::chrono::nanoseconds::zero()) timeout = default_timeout_;
  auto ex = GetOrCreateSocket(exchange, ExchangePattern::kReqRep);
  if (!ex) return core::RpcResult::Fail(core::Wrap(ex.error(), "failed to access exchange"));
  const NngSocket& requester = *(*ex)->requester;
  nng_ctx ctx;
  int rv = NNG_ECLOSED;
  requester.Start([&](nng_socket s) { rv = nng_ctx_open(&ctx, s); });
  if (rv != 0) {
    return core::RpcResult::Fail(
        core::Wrapf(FromNng(rv), "failed to connect to exchange '{}'", exchange));
  }
  // A context closed with its reply outstanding makes nng drop a late reply,
  // so a timed-out request never answers a later one.
  struct CtxCloser {
    const NngSocket& socket;
    nng_ctx ctx;
    ~CtxCloser() {
      socket.Start([&](nng_socket) { nng_ctx_close(ctx); });
    }
  } closer{requester, ctx};
  const nng_duration deadline = ToNngDuration(timeout);
  rv = CtxSendMsg(requester, ctx, msg.release(), deadline);
  if (rv != 0) {
    return core::RpcResult::Fail(
        core::Wrapf(FromNng(rv, NngOp::kSend), "failed to send request to '{}'", exchange));
  }

  auto reply = saferecv::RecvContext(
      [&]() -> core::Result<std::string> {
        nng_msg* got = nullptr;
        int r = CtxRecvMsg(requester, ctx, &got, deadline);
        // Closing the bus resets the pipe under a waiting request as well;
        // either way the cause is the close.
        if (r != 0 && stop_ctx_.Done()) r = NNG_ECLOSED;
        if (r != 0) return core::Unexpected(FromNng(r, NngOp::kRecv));
        return TakeText(got);
      },
      clock_);
  if (!reply) {
    if (reply.error().Is(core::ErrRecvTimeout())) {
      return core::RpcResult::Fail(
          core::Errorf("request to exchange='{}' method='{}' timed out after {}", exchange, method,
                       core::FormatDuration(timeout)));
    }
    return core::RpcResult::Fail(
        core::Wrapf(reply.error(), "failed to receive response from '{}'", exchange));
  }
  auto envelope = DecodeEnvelope(*reply);
  if (!envelope) {
    return core::RpcResult::Fail(
        core::Wrapf(envelope.error(), "failed to unmarshal response from '{}'", exchange));
  }
  auto it = envelope->metadata.find(core::kMetaRpcError);
  if (it != envelope->metadata.end() && !it->second.empty()) {
    std::string text =
        fmt::format("RPC error from exchange='{}' method='{}': {}", exchange, method, it->second);
    auto kind = envelope->metadata.find(core::kMetaRpcErrorKind);
    const core::Error* sentinel =
        kind == envelope->metadata.end() ? nullptr : core::SentinelNamed(kind->second);
    core::Error err =
        sentinel ? core::Error(std::move(text), *sentinel) : core::Error(std::move(text));
    return core::RpcResult::Fail(std::move(err), std::move(envelope->metadata));
  }
  return core::RpcResult::Ok(std::move(envelope->payload), std::move(envelope->metadata));
}

core::Error Bus::Serve(const std::string& exchange, core::RpcHandlerFunc handler) {
  auto ex = GetOrCreateSocket(exchange, ExchangePattern::kReqRep);
  if (!ex) return ex.error();
  core::WriterMutexLock lock(mu_);
  // A Serve that lost the race with Close records nothing.
  if (stop_ctx_.Done()) return ErrBusClosed();
  if (rep_handlers_.contains(exchange)) {
    Log().Warn("existing reply handler replaced",
               {{"reason", "more than one reply handler was registered for the same exchange"},
                {"action",
                 "latest handler remains active; remove duplicate handler "
                 "registration"},
                {"exchange", exchange}});
  }
  rep_handlers_[exchange] = std::make_shared<const core::RpcHandlerFunc>(std::move(handler));
  return core::Error();
}

core::RpcResult Bus::HandleBusRequest(const core::RpcRequest& request) {
  Log().Warn("message bus request reached unsupported direct handler",
             {{"reason", "request bypassed the rpc manager handler boundary"},
              {"action", "route requests through rpc manager instead of the bus implementation"},
              {"exchange", request.exchange},
              {"method", request.method}});
  return core::RpcResult::Fail(
      core::Error("HandleBusRequest not implemented directly on bus v1; should "
                  "be handled by RpcManager"));
}

core::Error Bus::Close() {
  core::Error result;
  std::call_once(stop_once_, [&] {
    stop_cancel_();
    core::WriterMutexLock lock(mu_);
    for (auto& [name, exchange] : exchanges_) {
      if (exchange->loop) {
        exchange->loop->Cancel();
        retired_loops_.push_back(exchange->loop);
      }
    }
    for (auto& [name, exchange] : exchanges_) {
      // Requests waiting on the exchange end at once with "object closed".
      if (exchange->requester) (void)exchange->requester->Close();
      int rv = 0;
      exchange->guard->Close([&, &exchange = exchange] { rv = nng_close(exchange->socket); });
      core::Error err = FromNng(rv);
      if (err) {
        Log().Error("error closing bus socket", {{"name", name}, logging::Err(err)});
        result = err;
      }
      if (exchange->attach) exchange->attach->MarkClosed();
    }
    exchanges_.clear();
    rep_handlers_.clear();
    Log().Debug("message bus shutdown complete");
  });
  return result;
}

Bus::Stats Bus::PublishStats() const {
  return Stats{publish_total_.load(std::memory_order_relaxed),
               publish_errors_.load(std::memory_order_relaxed)};
}

}  // namespace kelmoria::bus::v1
