// The messaging layer under the bus: nng sockets as core::BusSocket, and the
// one translation of nng's error codes and durations into ours.
//
// NngSocket owns one nng socket and closes it on Close or destruction. It is
// safe for concurrent use: Close may be called from another thread while a
// Recv or Send waits, which then fails with core::ErrSocketClosed().
#ifndef KELMORIA_BUS_V1_SOCKET_H_
#define KELMORIA_BUS_V1_SOCKET_H_

#include <nng/nng.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/bus_socket.h"
#include "core/error.h"
#include "core/mutex.h"

namespace kelmoria::bus::v1 {

// Which operation an nng code came from: NNG_ETIMEDOUT means a receive
// time-out after a receive and a send time-out after a send.
enum class NngOp { kRecv, kSend, kOther };

// The only mapping of nng codes: 0 -> no error; NNG_ETIMEDOUT ->
// core::ErrRecvTimeout() or core::ErrSendTimeout() by `op`; NNG_ECLOSED ->
// core::ErrSocketClosed(); every other code -> one error per code with
// nng's own text, the same value each time (so Is() works on it).
core::Error FromNng(int rv, NngOp op = NngOp::kOther);
const core::Error& NngError(int rv);

// Our deadlines to nng's: zero or less is "none" (NNG_DURATION_INFINITE,
// where nng's 0 would mean "at once"); positive values are rounded up to
// whole milliseconds (so at least 1 ms) and capped at INT32_MAX ms.
nng_duration ToNngDuration(std::chrono::nanoseconds d);

// Keeps nng_close apart from operations starting on the same socket. nng
// 1.5.2 is not safe there: an operation (a context's open, receive, send
// or close, a receive, a send, a dial) that starts while its socket closes
// can corrupt nng's memory or wait forever. Every start runs inside Use,
// with no waiting inside; Close waits for the starts in progress, and
// later ones are refused. Waiting for an operation's end happens outside,
// where the close aborts it as it should. Thread-safe.
class CloseGuard {
 public:
  // Runs `start` unless closed; false when closed.
  template <typename F>
  bool Use(F&& start) const {
    core::ReaderMutexLock lock(mu_);
    if (closed_) return false;
    start();
    return true;
  }
  // Runs `start` unless closed or a close is under way; false then. Never
  // waits, so it is the form for nng's completion callbacks: nng_close
  // waits for a callback that is running, and a callback waiting for the
  // close to finish would never return.
  template <typename F>
  bool TryUse(F&& start) const {
    // Only Close takes the lock exclusively, so failing to share it means
    // a close is under way.
    if (!mu_.TryLockShared()) return false;
    const bool open = !closed_;
    if (open) start();
    mu_.UnlockShared();
    return open;
  }
  // Marks the socket closed and runs `close` while nothing starts; false
  // (and `close` not run) when already closed.
  template <typename F>
  bool Close(F&& close) {
    core::WriterMutexLock lock(mu_);
    if (closed_) return false;
    closed_ = true;
    close();
    return true;
  }

 private:
  mutable core::SharedMutex mu_;  // shared by starts, exclusive for the close
  bool closed_ KELMORIA_GUARDED_BY(mu_) = false;
};

namespace internal {
// The deadline side of RunAio: cancels `aio` under `guard` once `timeout`
// (milliseconds, 0 or more) has passed, from one timer thread for the
// process. Disarm returns whether it fired; it waits while the cancel runs.
uint64_t ArmDeadline(nng_aio* aio, const CloseGuard& guard, nng_duration timeout);
bool DisarmDeadline(uint64_t id);

struct CancelUnderGuard {
  const CloseGuard* guard;
  nng_aio* aio;
  void operator()() const {
    guard->Use([this] { nng_aio_cancel(aio); });
  }
};
}  // namespace internal

// Runs one operation on `aio` (the caller's, without a completion callback):
// `start(aio)` inside `guard`, then waits for its end. When `timeout`
// (nng's form; NNG_DURATION_INFINITE for none) passes first the operation
// is cancelled and NNG_ETIMEDOUT returned; when `stop` is requested first,
// likewise with NNG_ECANCELED. NNG_ECLOSED when the guard is closed; else
// nng's result.
//
// nng never holds the deadline itself: when an operation's deadline falls
// in nng 1.5.2, nng's timer thread runs the operation's cancel routine on
// the socket without holding it, and if another thread closes the socket
// at that moment the routine locks the socket's destroyed mutex and the
// process aborts ("pthread_mutex_lock: Invalid argument"). Our deadlines
// and stops cancel under the close guard, where they cannot overlap
// nng_close.
template <typename F>
int RunAio(const CloseGuard& guard, nng_aio* aio, nng_duration timeout, std::stop_token stop,
           F&& start) {
  nng_aio_set_timeout(aio, NNG_DURATION_INFINITE);
  if (!guard.Use([&] { start(aio); })) return NNG_ECLOSED;
  // Armed after the start, so a cancel can never land before it.
  const bool timed = timeout >= 0;
  const uint64_t timer = timed ? internal::ArmDeadline(aio, guard, timeout) : 0;
  {
    // Runs at once when the stop came already; the destructor waits for a
    // cancel in progress on another thread.
    std::optional<std::stop_callback<internal::CancelUnderGuard>> on_stop;
    if (stop.stop_possible()) on_stop.emplace(stop, internal::CancelUnderGuard{&guard, aio});
    nng_aio_wait(aio);
  }
  const bool expired = timed && internal::DisarmDeadline(timer);
  const int rv = nng_aio_result(aio);
  return rv == NNG_ECANCELED && expired ? NNG_ETIMEDOUT : rv;
}

// The message a finished receive left in `aio`, taken out of it (null when
// there is none), whatever the result says: nng 1.5.2's subscription
// receive, cancelled (a deadline, a stop) after it took a message off its
// queue for this aio but before it finished the aio, finishes it "canceled"
// with the message in it. Taken as a failure, that message would be lost,
// and an aio used again or freed would leak it. (Where the cancel and the
// hand-over run at the very same instant nng can also finish the aio
// twice; only a receive that nothing cancels but the close is free of it.)
inline nng_msg* TakeReceived(nng_aio* aio) {
  nng_msg* msg = nng_aio_get_msg(aio);
  nng_aio_set_msg(aio, nullptr);
  return msg;
}

// The body of received `msg` as text; frees `msg` in every case, also when
// the copy throws.
inline std::string TakeText(nng_msg* msg) {
  std::unique_ptr<nng_msg, decltype(&nng_msg_free)> owned(msg, &nng_msg_free);
  return std::string(static_cast<const char*>(nng_msg_body(msg)), nng_msg_len(msg));
}

// nng_sendmsg and nng_recvmsg started under `guard`, with an aio lent from
// a pool the process keeps (nng's own make a new aio each call, seeding it
// from the kernel's random source). The socket's send or receive deadline
// applies. NNG_ECLOSED once the guard is closed. SendMsg takes `msg` in
// every case; RecvMsg hands over the message on success.
int SendMsg(const CloseGuard& guard, nng_socket socket, nng_msg* msg);
int RecvMsg(const CloseGuard& guard, nng_socket socket, nng_msg** msg);

class NngSocket;

// One send or receive on context `ctx` of `socket`, started under the
// socket's close guard with an aio lent from that pool, waiting at most
// `timeout` (nng's form). NNG_ECLOSED once the socket is closed.
// CtxSendMsg takes `msg` in every case; CtxRecvMsg hands over the message on
// success.
int CtxSendMsg(const NngSocket& socket, nng_ctx ctx, nng_msg* msg, nng_duration timeout);
int CtxRecvMsg(const NngSocket& socket, nng_ctx ctx, nng_msg** msg, nng_duration timeout);

class NngSocket final : public core::BusSocket {
 public:
  // Takes ownership of `socket`.
  explicit NngSocket(nng_socket socket) : socket_(socket) {}
  ~NngSocket() override { (void)Close(); }
  NngSocket(const NngSocket&) = delete;
  NngSocket& operator=(const NngSocket&) = delete;

  core::Result<std::string> Recv() override;
  core::Error Send(std::string_view message) override;
  core::Error SetRecvDeadline(std::chrono::nanoseconds d) override;
  core::Error SetSendDeadline(std::chrono::nanoseconds d) override;
  core::Error Close() override;

  // Byte-prefix filters of a subscription socket. Adding a present prefix
  // changes nothing; removing a missing one fails (nng's "Entry not
  // found"); on any other kind of socket both fail with nng's error.
  core::Error Subscribe(std::string_view prefix);
  core::Error Unsubscribe(std::string_view prefix);

  // Dials `address` (waiting for the connection; fails at once when
  // nobody listens there).
  core::Error Dial(const std::string& address);
  // Sends a message, taking it in every case.
  core::Error SendMessage(nng_msg* msg);
  // Sets an integer or duration option.
  core::Error SetInt(const char* option, int value);
  core::Error SetMs(const char* option, nng_duration value);

  // Starts an operation of the caller's (nng_send_aio, nng_recv_aio, ...)
  // on the socket under its close guard: `start(socket)` runs unless the
  // socket is closed (then false, nothing started). Wait for the aio
  // outside; a later Close aborts it.
  template <typename F>
  bool Start(F&& start) const {
    return guard_.Use([&] { start(socket_); });
  }

  // For reading options; operations that may overlap Close go through the
  // methods above.
  nng_socket raw() const { return socket_; }
  // The guard every start on this socket goes through.
  const CloseGuard& guard() const { return guard_; }

 private:
  const nng_socket socket_;
  CloseGuard guard_;
};

// A request socket with nng's automatic resend of unanswered requests
// switched off (by default it sends the request again every 60 s, running
// the handler again; contexts opened later inherit the setting), send and
// receive deadlines `timeout` (zero or less: none). Errors: "failed to create
// REQ socket: ...", "failed to set send deadline: ...", "failed to set receive
// deadline: ...".
core::Result<std::unique_ptr<NngSocket>> OpenRequestSocket(std::chrono::nanoseconds timeout);

}  // namespace kelmoria::bus::v1

#endif  // KELMORIA_BUS_V1_SOCKET_H_
