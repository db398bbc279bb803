#include "bus/v1/socket.h"

#include <nng/protocol/pubsub0/sub.h>
#include <nng/protocol/reqrep0/req.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "core/thread_name.h"

namespace kelmoria::bus::v1 {

const core::Error& NngError(int rv) {
  // Made once per code and never freed, so every failure with one code
  // shares one identity.
  struct Registry {
    core::Mutex mu;
    std::map<int, const core::Error*> errors KELMORIA_GUARDED_BY(mu);
  };
  static auto* registry = new Registry();
  core::MutexLock lock(registry->mu);
  auto it = registry->errors.find(rv);
  if (it == registry->errors.end()) {
    it = registry->errors.emplace(rv, new core::Error(nng_strerror(rv))).first;
  }
  return *it->second;
}

core::Error FromNng(int rv, NngOp op) {
  switch (rv) {
    case 0:
      return core::Error();
    case NNG_ETIMEDOUT:
      if (op == NngOp::kRecv) return core::ErrRecvTimeout();
      if (op == NngOp::kSend) return core::ErrSendTimeout();
      return NngError(rv);
    case NNG_ECLOSED:
      return core::ErrSocketClosed();
    default:
      return NngError(rv);
  }
}

nng_duration ToNngDuration(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return NNG_DURATION_INFINITE;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  if (ms > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<nng_duration>(ms);
}

namespace internal {
namespace {

// The one timer of RunAio's deadlines. It lives for the process (as nng's
// own threads do), so no late operation can find it gone at exit.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static auto* timer = new DeadlineTimer();
    return *timer;
  }

  uint64_t Arm(nng_aio* aio, const CloseGuard& guard, std::chrono::steady_clock::time_point when) {
    core::MutexLock lock(mu_);
    const uint64_t id = next_id_++;
    entries_.emplace(id, Entry{aio, &guard, when});
    auto [it, inserted] = queue_.emplace(when, id);
    if (it == queue_.begin()) wake_.NotifyOne();
    return id;
  }

  bool Disarm(uint64_t id) {
    core::MutexLock lock(mu_);
    fired_cv_.Wait(lock, [&] {
      mu_.AssertHeld();
      return firing_ != id;
    });
    auto it = entries_.find(id);
    if (it != entries_.end()) {
      queue_.erase({it->second.when, id});
      entries_.erase(it);
      return false;
    }
    return fired_.erase(id) > 0;
  }

 private:
  struct Entry {
    nng_aio* aio;
    const CloseGuard* guard;
    std::chrono::steady_clock::time_point when;
  };

  DeadlineTimer() : thread_([this] { Run(); }) {}

  void Run() {
    core::SetCurrentThreadName("bus-deadline");
    core::MutexLock lock(mu_);
    while (true) {
      if (queue_.empty()) {
        wake_.Wait(lock);
        continue;
      }
      auto [when, id] = *queue_.begin();
      if (std::chrono::steady_clock::now() < when) {
        wake_.WaitUntil(lock, when);
        continue;
      }
      queue_.erase(queue_.begin());
      auto node = entries_.extract(id);
      firing_ = id;
      lock.Unlock();
      // Outside our lock: the guard may wait for a close in progress.
      node.mapped().guard->Use([&] { nng_aio_cancel(node.mapped().aio); });
      lock.Lock();
      fired_.insert(id);
      firing_ = 0;
      fired_cv_.NotifyAll();
    }
  }

  core::Mutex mu_;
  core::CondVar wake_;                                          // a new earliest deadline
  core::CondVar fired_cv_;                                      // a cancel finished
  std::map<uint64_t, Entry> entries_ KELMORIA_GUARDED_BY(mu_);  // armed, not yet fired
  std::set<std::pair<std::chrono::steady_clock::time_point, uint64_t>> queue_
      KELMORIA_GUARDED_BY(mu_);
  std::set<uint64_t> fired_ KELMORIA_GUARDED_BY(mu_);  // fired, not yet disarmed
  // Being cancelled right now (ids start at 1).
  uint64_t firing_ KELMORIA_GUARDED_BY(mu_) = 0;
  uint64_t next_id_ KELMORIA_GUARDED_BY(mu_) = 1;
  std::thread thread_;
};

}  // namespace

uint64_t ArmDeadline(nng_aio* aio, const CloseGuard& guard, nng_duration timeout) {
  return DeadlineTimer::Get().Arm(
      aio, guard, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout));
}

bool DisarmDeadline(uint64_t id) { return DeadlineTimer::Get().Disarm(id); }

}  // namespace internal

namespace {

// Idle aios, kept for the process and lent for one operation at a time.
// Not one per thread in a thread_local: mingw-w64 runs a thread_local
// object's destructor after its thread's storage is freed, so the aio that
// destructor frees is read from freed memory (another thread's, once the
// memory is reused).
class AioPool {
 public:
  static AioPool& Get() {
    static auto* pool = new AioPool();
    return *pool;
  }
  // nullptr when nng has no memory for one.
  nng_aio* Take() {
    {
      core::MutexLock lock(mu_);
      if (!idle_.empty()) {
        nng_aio* aio = idle_.back();
        idle_.pop_back();
        return aio;
      }
    }
    nng_aio* aio = nullptr;
    if (nng_aio_alloc(&aio, nullptr, nullptr) != 0) return nullptr;
    return aio;
  }
  // `aio` holds no message and no operation.
  void Give(nng_aio* aio) {
    core::MutexLock lock(mu_);
    idle_.push_back(aio);
  }

 private:
  core::Mutex mu_;
  std::vector<nng_aio*> idle_ KELMORIA_GUARDED_BY(mu_);
};

// An aio of the pool for one operation.
class LentAio {
 public:
  LentAio() : aio_(AioPool::Get().Take()) {}
  ~LentAio() {
    if (aio_ != nullptr) AioPool::Get().Give(aio_);
  }
  LentAio(const LentAio&) = delete;
  LentAio& operator=(const LentAio&) = delete;
  nng_aio* get() const { return aio_; }

 private:
  nng_aio* const aio_;
};

// The socket's own send or receive deadline, in nng's form; none when it
// cannot be read (the socket is closed, and the start will say so).
nng_duration SocketDeadline(const CloseGuard& guard, nng_socket socket, const char* option) {
  nng_duration d = NNG_DURATION_INFINITE;
  guard.Use([&] {
    if (nng_socket_get_ms(socket, option, &d) != 0) d = NNG_DURATION_INFINITE;
  });
  return d < 0 ? NNG_DURATION_INFINITE : d;
}

// One send on a lent aio, started by `start(aio)` under `guard`. Takes
// `msg` in every case.
template <typename Start>
int SendOnLentAio(const CloseGuard& guard, nng_msg* msg, nng_duration timeout, Start&& start) {
  LentAio lent;
  nng_aio* aio = lent.get();
  if (aio == nullptr) {
    nng_msg_free(msg);
    return NNG_ENOMEM;
  }
  nng_aio_set_msg(aio, msg);
  int rv = RunAio(guard, aio, timeout, {}, start);
  // On failure the message is still ours (also when the start was refused).
  if (rv != 0) nng_msg_free(nng_aio_get_msg(aio));
  nng_aio_set_msg(aio, nullptr);
  return rv;
}

// One receive on a lent aio, likewise; hands over the message on success,
// which is also a failed receive that left one (TakeReceived).
template <typename Start>
int RecvOnLentAio(const CloseGuard& guard, nng_msg** msg, nng_duration timeout, Start&& start) {
  LentAio lent;
  nng_aio* aio = lent.get();
  if (aio == nullptr) return NNG_ENOMEM;
  int rv = RunAio(guard, aio, timeout, {}, start);
  nng_msg* got = TakeReceived(aio);
  if (rv != 0 && got == nullptr) return rv;
  *msg = got;
  return 0;
}

}  // namespace

int SendMsg(const CloseGuard& guard, nng_socket socket, nng_msg* msg) {
  nng_duration timeout = SocketDeadline(guard, socket, NNG_OPT_SENDTIMEO);
  return SendOnLentAio(guard, msg, timeout, [&](nng_aio* aio) { nng_send_aio(socket, aio); });
}

int RecvMsg(const CloseGuard& guard, nng_socket socket, nng_msg** msg) {
  nng_duration timeout = SocketDeadline(guard, socket, NNG_OPT_RECVTIMEO);
  return RecvOnLentAio(guard, msg, timeout, [&](nng_aio* aio) { nng_recv_aio(socket, aio); });
}

int CtxSendMsg(const NngSocket& socket, nng_ctx ctx, nng_msg* msg, nng_duration timeout) {
  return SendOnLentAio(socket.guard(), msg, timeout, [&](nng_aio* aio) { nng_ctx_send(ctx, aio); });
}

int CtxRecvMsg(const NngSocket& socket, nng_ctx ctx, nng_msg** msg, nng_duration timeout) {
  return RecvOnLentAio(socket.guard(), msg, timeout, [&](nng_aio* aio) { nng_ctx_recv(ctx, aio); });
}

core::Result<std::string> NngSocket::Recv() {
  nng_msg* msg = nullptr;
  int rv = RecvMsg(guard_, socket_, &msg);
  if (rv != 0) return core::Unexpected(FromNng(rv, NngOp::kRecv));
  return TakeText(msg);
}

core::Error NngSocket::Send(std::string_view message) {
  nng_msg* msg = nullptr;
  int rv = nng_msg_alloc(&msg, message.size());
  if (rv != 0) return FromNng(rv, NngOp::kSend);
  std::copy(message.begin(), message.end(), static_cast<char*>(nng_msg_body(msg)));
  return SendMessage(msg);
}

core::Error NngSocket::SendMessage(nng_msg* msg) {
  return FromNng(SendMsg(guard_, socket_, msg), NngOp::kSend);
}

core::Error NngSocket::SetMs(const char* option, nng_duration value) {
  int rv = NNG_ECLOSED;
  guard_.Use([&] { rv = nng_socket_set_ms(socket_, option, value); });
  return FromNng(rv);
}

core::Error NngSocket::SetInt(const char* option, int value) {
  int rv = NNG_ECLOSED;
  guard_.Use([&] { rv = nng_socket_set_int(socket_, option, value); });
  return FromNng(rv);
}

core::Error NngSocket::SetRecvDeadline(std::chrono::nanoseconds d) {
  return SetMs(NNG_OPT_RECVTIMEO, ToNngDuration(d));
}

core::Error NngSocket::SetSendDeadline(std::chrono::nanoseconds d) {
  return SetMs(NNG_OPT_SENDTIMEO, ToNngDuration(d));
}

core::Error NngSocket::Close() {
  int rv = 0;
  guard_.Close([&] { rv = nng_close(socket_); });
  return FromNng(rv);
}

core::Error NngSocket::Dial(const std::string& address) {
  int rv = NNG_ECLOSED;
  guard_.Use([&] { rv = nng_dial(socket_, address.c_str(), nullptr, 0); });
  return FromNng(rv);
}

core::Error NngSocket::Subscribe(std::string_view prefix) {
  int rv = NNG_ECLOSED;
  guard_.Use(
      [&] { rv = nng_socket_set(socket_, NNG_OPT_SUB_SUBSCRIBE, prefix.data(), prefix.size()); });
  return FromNng(rv);
}

core::Error NngSocket::Unsubscribe(std::string_view prefix) {
  int rv = NNG_ECLOSED;
  guard_.Use(
      [&] { rv = nng_socket_set(socket_, NNG_OPT_SUB_UNSUBSCRIBE, prefix.data(), prefix.size()); });
  return FromNng(rv);
}

core::Result<std::unique_ptr<NngSocket>> OpenRequestSocket(std::chrono::nanoseconds timeout) {
  nng_socket raw;
  int rv = nng_req0_open(&raw);
  if (rv != 0) return core::Unexpected(core::Wrap(FromNng(rv), "failed to create REQ socket"));
  auto socket = std::make_unique<NngSocket>(raw);
  if (auto err = socket->SetMs(NNG_OPT_REQ_RESENDTIME, NNG_DURATION_INFINITE)) {
    return core::Unexpected(core::Wrap(err, "failed to create REQ socket"));
  }
  if (auto err = socket->SetSendDeadline(timeout))
    return core::Unexpected(core::Wrap(err, "failed to set send deadline"));
  if (auto err = socket->SetRecvDeadline(timeout)) {
    return core::Unexpected(core::Wrap(err, "failed to set receive deadline"));
  }
  return socket;
}

}  // namespace kelmoria::bus::v1
