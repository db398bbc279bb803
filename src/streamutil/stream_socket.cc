/*
 * Holds the working half of a joined stream side: a factory that checks its arguments, builds a
 * wrapper and starts two threads, and the registry that tracks wrappers by key. One thread
 * publishes pings on a fixed cadence; the other waits for the stream's deletion event and answers
 * it by having a third thread run Close. Send and Receive run a single nng operation apiece under
 * the socket's close guard, so they can overlap a close. The paths to shutdown meet in Close,
 * whose body runs once; the destructor then joins the threads. The close flag, the deletion
 * subscription and the close thread are shared under mu_.
 */
#include "streamutil/stream_socket.h"

#include <nng/nng.h>

#include <cstring>
#include <map>
#include <stop_token>
#include <utility>

#include "bus/saferecv/saferecv.h"
#include "core/thread_name.h"
#include "logging/operational.h"

namespace kelmoria::streamutil {

namespace {

constexpr char kPingPrefix[] = "ping.";
constexpr char kDeletedPrefix[] = "deleted.";

// One entry of the handle registry: the wrapper (not owned) and its log
// tag, so the registry can log for a wrapper without touching it.
struct RegistryEntry {
  // Weak, so an entry can outlast its wrapper; lookups treat an expired handle as absent.
  std::weak_ptr<WrappedStreamSocket> handle;
  // A copy, because Close may run from the wrapper's destructor, when `handle` has expired and
  // could no longer supply a logger.
  StreamLog log;
};

struct HandleRegistry {
  core::Mutex mu;  // held while the registry logs
  std::map<std::string, RegistryEntry> entries KELMORIA_GUARDED_BY(mu);
};

// Created on first use and deliberately not deleted, so a wrapper destroyed during static
// destruction can still unregister itself.
HandleRegistry& Registry() {
  static auto* registry = new HandleRegistry();
  return *registry;
}

std::string RegistryKey(const std::string& stream_id, const std::string& participant_id) {
  return stream_id + ":" + participant_id;
}

// Runs one nng operation on `aio` and waits for it, up to `timeout`, ending
// it when `ctx` ends first. Returns nng's result code (NNG_ETIMEDOUT when
// the deadline passed, NNG_ECANCELED when `ctx` ended). The start, the
// deadline and the cancel all go through the socket's close guard: nng
// 1.5.2 corrupts memory, hangs or aborts when an operation starts, times
// out or is cancelled while another thread closes the socket.
int RunAio(nng_aio* aio, const core::Context& ctx, std::chrono::nanoseconds timeout,
           void (*start)(nng_socket, nng_aio*), const bus::v1::NngSocket& socket) {
  // `start` is nng_send_aio or nng_recv_aio, which share a signature, so both directions use the
  // same guarded path. Capturing by reference is sound because the call waits for the operation to
  // finish.
  return bus::v1::RunAio(socket.guard(), aio, bus::v1::ToNngDuration(timeout), ctx.StopToken(),
                         [&](nng_aio* a) { start(socket.raw(), a); });
}

}  // namespace

std::vector<logging::Attr> StreamLog::Attrs() const {
  return {{"stream_id", stream_id}, {"role", role}, {"participant_id", participant_id}};
}

// `attrs` is taken by value so that its elements can be moved in behind the identifying attributes
// instead of copied.
void StreamLog::Debug(std::string_view msg, std::vector<logging::Attr> attrs) const {
  std::vector<logging::Attr> all = Attrs();
  all.insert(all.end(), std::make_move_iterator(attrs.begin()),
             std::make_move_iterator(attrs.end()));
  logger.Log(logging::kLevelDebug, msg, std::move(all));
}

// Starts no thread; StartTasks does that once the object is complete. clock_ refers to the
// caller's clock, which must outlive the wrapper, and is initialised after options_ because it is
// declared after it.
WrappedStreamSocket::WrappedStreamSocket(Private, std::shared_ptr<bus::v1::NngSocket> socket,
                                         std::string stream_id, std::string role,
                                         std::string participant_id, logging::Logger logger,
                                         std::shared_ptr<core::MessageBus> bus,
                                         std::chrono::nanoseconds ping_interval,
                                         const ParticipantOptions& options)
    : socket_(std::move(socket)),
      log_{std::move(logger), std::move(stream_id), std::move(role), std::move(participant_id)},
      bus_(std::move(bus)),
      ping_interval_(ping_interval),
      options_(options),
      clock_(*options_.clock) {}

// The threads use a raw `this`, so they have to be gone before the members are. The listener is
// joined before close_task_ is looked at: it is the one caller of StartCloseTask, so no new close
// thread can appear afterwards.
WrappedStreamSocket::~WrappedStreamSocket() {
  (void)Close();
  if (pinger_.joinable()) pinger_.join();
  if (delete_listener_.joinable()) delete_listener_.join();
  std::jthread close_task;
  {
    // Taken out under the lock that guards it and joined after the lock is released, so mu_ is not
    // held while waiting for a thread.
    core::MutexLock lock(mu_);
    close_task = std::move(close_task_);
  }
  if (close_task.joinable()) close_task.join();
}

// Arguments are checked before anything is built, so a refused call starts no thread and publishes
// no ping. The wrapper is not registered here; that is a separate call to RegisterStreamHandle.
core::Result<WrappedStreamSocketPtr> NewWrappedStreamSocket(
    std::shared_ptr<bus::v1::NngSocket> socket, const std::string& stream_id,
    const std::string& role, const std::string& participant_id, const logging::Logger* logger,
    std::shared_ptr<core::MessageBus> bus, std::optional<std::chrono::nanoseconds> ping_interval,
    const ParticipantOptions& options) {
  if (!socket || !bus || logger == nullptr) {
    return core::Unexpected(core::Error("socket, bus, and logger cannot be nil"));
  }
  if (stream_id.empty() || (role != kRoleListen && role != kRoleDial) || participant_id.empty()) {
    return core::Unexpected(
        core::Errorf("invalid streamID ('{}'), role ('{}'), or participantID ('{}')", stream_id,
                     role, participant_id));
  }
  // An absent interval, 0 s or -3 s gives 15 s, while 250 ms is kept. RunPinger relies on a
  // positive value.
  std::chrono::nanoseconds interval =
      ping_interval && *ping_interval > std::chrono::nanoseconds::zero() ? *ping_interval
                                                                         : kDefaultPingInterval;
  auto wrapper = std::make_shared<WrappedStreamSocket>(
      WrappedStreamSocket::Private{}, std::move(socket), stream_id, role, participant_id, *logger,
      std::move(bus), interval, options);
  // Called after construction because the new threads use the wrapper's members at once.
  wrapper->StartTasks();
  wrapper->log_.Debug("stream wrapper created");
  return wrapper;
}

void WrappedStreamSocket::StartTasks() {
  // The ticker's phase is the wrapper's creation, whenever its task runs.
  core::Clock::MonoTime origin = clock_.SteadyNow();
  // The lambdas capture `this` without a reference count: a shared_ptr here would keep the wrapper
  // alive and its destructor would not run.
  pinger_ = core::StartNamedThread(
      "ss-pinger", [this, origin](std::stop_token stop) { RunPinger(stop, origin); });
  delete_listener_ = core::StartNamedThread(
      "ss-delete-wait", [this](std::stop_token stop) { RunDeleteEventListener(stop); });
}

// Pings once immediately, then at origin plus whole multiples of the period, so the time spent
// publishing does not make the cadence drift.
void WrappedStreamSocket::RunPinger(std::stop_token stop, core::Clock::MonoTime origin) {
  log_.Debug("pinger started");
  SendPing();
  // Must be positive, or the catch-up loop below would not end.
  auto period = std::chrono::duration_cast<core::Clock::MonoTime::duration>(ping_interval_);
  core::Clock::MonoTime next = origin + period;
  while (!stop.stop_requested()) {
    if (clock_.SteadyNow() < next) {
      // The sleep ends at the deadline or on a stop request. Looping back checks both conditions
      // again instead of relying on which one woke it.
      clock_.SleepUntil(next, stop);
      continue;
    }
    SendPing();
    // Ticks missed during a slow publish are skipped, not sent in a burst. With a 15 s period,
    // `next` at 15 s and the clock at 47 s, one ping goes out and `next` moves through 30 and 45
    // to 60 s.
    core::Clock::MonoTime now = clock_.SteadyNow();
    while (next <= now) next += period;
  }
  log_.Debug("pinger stopped");
}

// Best effort: a failure is logged at debug level and the next tick tries again. For role "listen"
// and stream "s1" the topic is "ping.listen.s1".
void WrappedStreamSocket::SendPing() {
  std::string topic = fmt::format("{}{}.{}", kPingPrefix, log_.role, log_.stream_id);
  core::Error err = bus_->Publish(kEventExchange, topic, log_.participant_id,
                                  {{"participant_id", log_.participant_id}}, {});
  if (err) log_.Debug("stream ping publish failed", {{"topic", topic}, logging::Err(err)});
}

// On success the caller has to close the returned subscription. One that cannot be configured is
// closed here before the error is returned.
core::Result<core::BusSocketPtr> WrappedStreamSocket::SubscribeDeleteEvents() {
  auto socket = bus_->Subscribe(kEventExchange, {kDeletedPrefix + log_.stream_id});
  if (!socket)
    return core::Unexpected(
        core::Wrap(socket.error(), "failed to subscribe to stream deletion events"));
  // The receive waits for the event with no deadline: Close closes the
  // socket, which ends the wait. A subscription receive cancelled by a
  // deadline in the instant nng hands it a frame can be finished twice.
  if (core::Error err = (*socket)->SetRecvDeadline(std::chrono::nanoseconds::zero())) {
    (void)(*socket)->Close();
    return core::Unexpected(core::Wrap(err, "failed to configure stream deletion socket"));
  }
  return *socket;
}

bool WrappedStreamSocket::WaitBeforeRetry(std::stop_token stop) {
  return clock_.SleepFor(ping_interval_, stop);
}

// The outer loop runs once per subscription and the inner one once per receive. A deletion event,
// a receive fault or a stop ends the thread; a failed subscribe, or a subscription closed by
// someone else, leads to a new attempt after one ping interval.
void WrappedStreamSocket::RunDeleteEventListener(std::stop_token stop) {
  log_.Debug("delete event listener started");
  const std::string topic = kDeletedPrefix + log_.stream_id;
  while (!stop.stop_requested()) {
    auto subscribed = SubscribeDeleteEvents();
    if (!subscribed) {
      logging::LogDegradation(log_.logger, "stream deletion listener unavailable",
                              "delete event subscription could not be created",
                              "subscription is retried on the ping cadence",
                              "failed to subscribe to stream deletion events", subscribed.error(),
                              log_.Attrs());
      if (!WaitBeforeRetry(stop)) break;
      continue;
    }
    core::BusSocketPtr socket = *subscribed;
    {
      // Checking closed_ and publishing the socket are one step under mu_, matching Close, which
      // sets closed_ and closes delete_socket_ under the same lock. Either this thread sees the
      // flag or Close sees the socket; otherwise a close falling in between would leave the
      // receive below waiting with no deadline.
      core::MutexLock lock(mu_);
      if (closed_) {
        (void)socket->Close();
        break;
      }
      delete_socket_ = socket;
    }
    log_.Debug("subscribed to delete events", {{"topic", topic}});
    bool resubscribe = false;
    while (!stop.stop_requested()) {
      auto message = saferecv::Recv(*socket, clock_);
      // The message body is not examined: its arrival on this stream's topic is the signal.
      if (message) {
        log_.Debug("received stream deletion event, closing wrapper");
        StartCloseTask("wrapper close failed after a deletion event",
                       "failed to close wrapper after deletion event");
        break;
      }
      const core::Error& err = message.error();
      // A fault in the receive itself closes the whole wrapper. Without a listener it would not
      // learn that the stream was deleted.
      if (err.Is(saferecv::ErrRecvPanic())) {
        logging::LogDegradation(log_.logger, "stream wrapper closing after listener fault",
                                "delete event socket failed unexpectedly",
                                "inspect stream bus health if listener faults recur",
                                "stream deletion socket faulted", err, log_.Attrs());
        StartCloseTask("wrapper close failed after a deletion listener fault",
                       "failed to close wrapper after deletion listener fault");
        break;
      }
      // Close requests the stop before it closes the subscription, so an error seen after a stop
      // is the intended wake-up and not a reason to resubscribe.
      if (stop.stop_requested()) break;
      log_.Debug("delete event receive error (non-timeout)", {logging::Err(err)});
      if (err.Is(core::ErrSocketClosed())) {
        // Someone else closed the subscription: receiving again would spin.
        resubscribe = true;
        break;
      }
    }
    (void)socket->Close();
    // Still false after an event, a fault or a stop, which ends the thread. The wait also returns
    // false when a stop cuts it short.
    if (!resubscribe || !WaitBeforeRetry(stop)) break;
  }
  log_.Debug("delete event listener stopped");
}

// Does nothing once Close has marked the wrapper closed or a close thread exists, so at most one
// such thread is made.
void WrappedStreamSocket::StartCloseTask(std::string_view reason, std::string_view detail) {
  core::MutexLock lock(mu_);
  if (closed_ || close_task_.joinable()) return;
  // The texts are copied into strings because the views may not outlive this call. The thread is
  // assigned while mu_ is held; its Close simply waits for that lock if it gets there first.
  close_task_ = std::jthread([this, reason = std::string(reason), detail = std::string(detail)] {
    core::SetCurrentThreadName("ss-close");
    if (core::Error err = Close()) {
      logging::LogDegradation(log_.logger, "stream wrapper cleanup incomplete", reason,
                              "inspect stream resources if they remain active", detail, err,
                              log_.Attrs());
    }
  });
}

core::Error WrappedStreamSocket::Send(const core::Context& ctx, std::string_view data,
                                      std::chrono::nanoseconds timeout) {
  // A context that has already ended returns before anything is allocated or queued.
  if (ctx.Done()) return ctx.Err();
  nng_msg* msg = nullptr;
  int rv = nng_msg_alloc(&msg, data.size());
  if (rv != 0) return bus::v1::FromNng(rv, bus::v1::NngOp::kSend);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(nng_msg_body(msg), data.data(), data.size());
  nng_aio* aio = nullptr;
  rv = nng_aio_alloc(&aio, nullptr, nullptr);
  if (rv != 0) {
    nng_msg_free(msg);
    return core::Wrap(bus::v1::FromNng(rv), "failed to set send deadline");
  }
  nng_aio_set_msg(aio, msg);
  rv = RunAio(aio, ctx, timeout, nng_send_aio, *socket_);
  // nng takes ownership of the message when a send succeeds. After a failure it still belongs to
  // the aio's user and has to be freed here.
  if (rv != 0) nng_msg_free(nng_aio_get_msg(aio));
  nng_aio_free(aio);
  // A cancellation is reported as the context's error only if the context really ended; other
  // codes are translated from nng.
  if (rv == NNG_ECANCELED && ctx.Done()) return ctx.Err();
  return bus::v1::FromNng(rv, bus::v1::NngOp::kSend);
}

core::Result<std::string> WrappedStreamSocket::Receive(const core::Context& ctx,
                                                       std::chrono::nanoseconds timeout) {
  if (ctx.Done()) return core::Unexpected(ctx.Err());
  // Allocated and freed outside the callable, so each return inside it still reaches the free.
  nng_aio* aio = nullptr;
  int rv = nng_aio_alloc(&aio, nullptr, nullptr);
  if (rv != 0)
    return core::Unexpected(core::Wrap(bus::v1::FromNng(rv), "failed to set receive deadline"));
  auto result = saferecv::RecvContext(
      [&]() -> core::Result<std::string> {
        int code = RunAio(aio, ctx, timeout, nng_recv_aio, *socket_);
        // Received all the same when the receive failed with it.
        nng_msg* msg = bus::v1::TakeReceived(aio);
        // The message decides, not the code: one that arrived just as the wait ended is returned
        // rather than lost.
        if (msg == nullptr) {
          if (code == NNG_ECANCELED && ctx.Done()) return core::Unexpected(ctx.Err());
          return core::Unexpected(bus::v1::FromNng(code, bus::v1::NngOp::kRecv));
        }
        return bus::v1::TakeText(msg);
      },
      clock_);
  nng_aio_free(aio);
  return result;
}

// A concurrent second caller blocks in call_once until the first has finished, then returns no
// error. Close joins nothing, because it may itself be running on the close thread; joining is
// left to the destructor.
core::Error WrappedStreamSocket::Close() {
  core::Error result;
  std::call_once(close_once_, [&] {
    log_.Debug("closing stream wrapper...");
    // Both stops come before the sockets are closed, so that a listener woken by the close finds
    // the stop already set.
    pinger_.request_stop();
    delete_listener_.request_stop();
    {
      core::MutexLock lock(mu_);
      closed_ = true;
      if (delete_socket_) (void)delete_socket_->Close();
    }
    if (core::Error err = socket_->Close()) {
      logging::LogDegradation(log_.logger, "stream socket cleanup incomplete",
                              "underlying socket did not close cleanly",
                              "inspect stream resources if the socket remains active",
                              "failed to close underlying stream socket", err, log_.Attrs());
      result = err;
    }
    // Sent after the local socket is closed, so Close can last as long as the delete time-out. A
    // failure here does not change the returned result.
    SendDeleteRequest();
    log_.Debug("stream wrapper closed.");
    UnregisterStreamHandle(log_.stream_id, log_.participant_id);
  });
  return result;
}

void WrappedStreamSocket::SendDeleteRequest() {
  core::RpcResult reply =
      bus_->Request(kControlExchange, "delete", log_.participant_id,
                    {{"stream_id", log_.stream_id}}, {}, options_.delete_timeout);
  if (reply.error) {
    logging::LogDegradation(log_.logger, "stream controller cleanup notification not delivered",
                            "stream delete request failed",
                            "monitor controller cleanup through the ping timeout path",
                            "failed to send stream delete request", reply.error, log_.Attrs());
    return;
  }
  log_.Debug("successfully sent delete request to streams_controller");
}

core::Error RegisterStreamHandle(const std::string& stream_id, const std::string& participant_id,
                                 const WrappedStreamSocketPtr& handle) {
  if (stream_id.empty() || participant_id.empty() || !handle) {
    return core::Error(
        "cannot register handle with empty stream ID, participant ID, or nil handle");
  }
  std::string key = RegistryKey(stream_id, participant_id);
  HandleRegistry& registry = Registry();
  core::MutexLock lock(registry.mu);
  auto it = registry.entries.find(key);
  // A live entry is replaced with a warning, logged through the new handle; an expired one is
  // replaced silently.
  if (it != registry.entries.end() && !it->second.handle.expired()) {
    std::vector<logging::Attr> attrs = handle->log().Attrs();
    attrs.emplace_back("reason", "a handle already exists for the stream participant");
    attrs.emplace_back("action",
                       "inspect duplicate stream setup if the existing handle remains active");
    handle->log().logger.Log(logging::kLevelWarn, "stream handle registry entry replaced",
                             std::move(attrs));
  }
  registry.entries.insert_or_assign(key, RegistryEntry{handle, handle->log()});
  handle->log().Debug("registered stream handle", {{"registry_key", key}});
  return core::Error();
}

void UnregisterStreamHandle(const std::string& stream_id, const std::string& participant_id) {
  if (stream_id.empty() || participant_id.empty()) return;
  std::string key = RegistryKey(stream_id, participant_id);
  HandleRegistry& registry = Registry();
  core::MutexLock lock(registry.mu);
  auto it = registry.entries.find(key);
  if (it == registry.entries.end()) return;
  // Logged before the erase, since `it` refers into the entry, and through the entry's own log
  // because the wrapper may be in its destructor.
  it->second.log.Debug("unregistered stream handle", {{"registry_key", key}});
  registry.entries.erase(it);
}

// False as soon as the last reference is gone, even if the entry has not been erased yet.
bool IsStreamHandleRegistered(const std::string& stream_id, const std::string& participant_id) {
  HandleRegistry& registry = Registry();
  core::MutexLock lock(registry.mu);
  auto it = registry.entries.find(RegistryKey(stream_id, participant_id));
  return it != registry.entries.end() && !it->second.handle.expired();
}

}  // namespace kelmoria::streamutil
