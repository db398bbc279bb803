#include "bus/v1/socket.h"

#include <nng/protocol/pubsub0/sub.h>
#include <nng/protocol/reqrep0/req.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>

namespace kelmoria::bus::v1 {

const core::Error& NngError(int rv) {
  // Made once per code and never freed, so every failure with one code
  // shares one identity.
  static std::mutex* mu = new std::mutex();
  static auto* errors = new std::map<int, const core::Error*>();
  std::lock_guard lock(*mu);
  auto it = errors->find(rv);
  if (it == errors->end()) {
    it = errors->emplace(rv, new core::Error(nng_strerror(rv))).first;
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

namespace {

// One aio per thread and direction, freed when the thread ends.
class ThreadAio {
 public:
  ~ThreadAio() {
    if (aio_ != nullptr) nng_aio_free(aio_);
  }
  // nullptr when nng has no memory for one.
  nng_aio* Get() {
    if (aio_ == nullptr && nng_aio_alloc(&aio_, nullptr, nullptr) != 0) aio_ = nullptr;
    // nng replaces the default time-out with the socket's in place, so it
    // is reset before every use.
    if (aio_ != nullptr) nng_aio_set_timeout(aio_, NNG_DURATION_DEFAULT);
    return aio_;
  }

 private:
  nng_aio* aio_ = nullptr;
};

thread_local ThreadAio send_aio;
thread_local ThreadAio recv_aio;

}  // namespace

namespace {

// One send on the calling thread's aio: `start(aio)` starts it unless the
// socket is closed (then false). Takes `msg` in every case.
template <typename Start>
int SendOnThreadAio(nng_msg* msg, nng_duration timeout, Start&& start) {
  nng_aio* aio = send_aio.Get();
  if (aio == nullptr) {
    nng_msg_free(msg);
    return NNG_ENOMEM;
  }
  nng_aio_set_timeout(aio, timeout);
  nng_aio_set_msg(aio, msg);
  if (!start(aio)) {
    nng_aio_set_msg(aio, nullptr);
    nng_msg_free(msg);
    return NNG_ECLOSED;
  }
  nng_aio_wait(aio);
  int rv = nng_aio_result(aio);
  if (rv != 0) nng_msg_free(nng_aio_get_msg(aio));
  nng_aio_set_msg(aio, nullptr);
  return rv;
}

// One receive on the calling thread's aio, likewise; hands over the message
// on success.
template <typename Start>
int RecvOnThreadAio(nng_msg** msg, nng_duration timeout, Start&& start) {
  nng_aio* aio = recv_aio.Get();
  if (aio == nullptr) return NNG_ENOMEM;
  nng_aio_set_timeout(aio, timeout);
  if (!start(aio)) return NNG_ECLOSED;
  nng_aio_wait(aio);
  int rv = nng_aio_result(aio);
  if (rv == 0) {
    *msg = nng_aio_get_msg(aio);
    nng_aio_set_msg(aio, nullptr);
  }
  return rv;
}

}  // namespace

int SendMsg(const CloseGuard& guard, nng_socket socket, nng_msg* msg) {
  return SendOnThreadAio(msg, NNG_DURATION_DEFAULT, [&](nng_aio* aio) {
    return guard.Use([&] { nng_send_aio(socket, aio); });
  });
}

int RecvMsg(const CloseGuard& guard, nng_socket socket, nng_msg** msg) {
  return RecvOnThreadAio(msg, NNG_DURATION_DEFAULT, [&](nng_aio* aio) {
    return guard.Use([&] { nng_recv_aio(socket, aio); });
  });
}

int CtxSendMsg(const NngSocket& socket, nng_ctx ctx, nng_msg* msg, nng_duration timeout) {
  return SendOnThreadAio(msg, timeout, [&](nng_aio* aio) {
    return socket.Start([&](nng_socket) { nng_ctx_send(ctx, aio); });
  });
}

int CtxRecvMsg(const NngSocket& socket, nng_ctx ctx, nng_msg** msg, nng_duration timeout) {
  return RecvOnThreadAio(msg, timeout, [&](nng_aio* aio) {
    return socket.Start([&](nng_socket) { nng_ctx_recv(ctx, aio); });
  });
}

core::Result<std::string> NngSocket::Recv() {
  nng_msg* msg = nullptr;
  int rv = RecvMsg(guard_, socket_, &msg);
  if (rv != 0) return core::Unexpected(FromNng(rv, NngOp::kRecv));
  std::string out(static_cast<const char*>(nng_msg_body(msg)), nng_msg_len(msg));
  nng_msg_free(msg);
  return out;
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
