#include "bus/v1/socket.h"

#include <nng/protocol/pubsub0/sub.h>
#include <nng/protocol/reqrep0/req.h>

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

core::Result<std::string> NngSocket::Recv() {
  nng_msg* msg = nullptr;
  int rv = nng_recvmsg(socket_, &msg, 0);
  if (rv != 0) return core::Unexpected(FromNng(rv, NngOp::kRecv));
  std::string out(static_cast<const char*>(nng_msg_body(msg)), nng_msg_len(msg));
  nng_msg_free(msg);
  return out;
}

core::Error NngSocket::Send(std::string_view message) {
  // nng_send copies the bytes; the const_cast only satisfies its signature.
  int rv = nng_send(socket_, const_cast<char*>(message.data()), message.size(), 0);
  return FromNng(rv, NngOp::kSend);
}

core::Error NngSocket::SetRecvDeadline(std::chrono::nanoseconds d) {
  return FromNng(nng_socket_set_ms(socket_, NNG_OPT_RECVTIMEO, ToNngDuration(d)));
}

core::Error NngSocket::SetSendDeadline(std::chrono::nanoseconds d) {
  return FromNng(nng_socket_set_ms(socket_, NNG_OPT_SENDTIMEO, ToNngDuration(d)));
}

core::Error NngSocket::Close() {
  if (closed_.exchange(true)) return core::Error();
  return FromNng(nng_close(socket_));
}

core::Error NngSocket::Subscribe(std::string_view prefix) {
  return FromNng(nng_socket_set(socket_, NNG_OPT_SUB_SUBSCRIBE, prefix.data(), prefix.size()));
}

core::Error NngSocket::Unsubscribe(std::string_view prefix) {
  return FromNng(nng_socket_set(socket_, NNG_OPT_SUB_UNSUBSCRIBE, prefix.data(), prefix.size()));
}

core::Result<std::unique_ptr<NngSocket>> OpenRequestSocket(std::chrono::nanoseconds timeout) {
  nng_socket raw;
  int rv = nng_req0_open(&raw);
  if (rv != 0) return core::Unexpected(core::Wrap(FromNng(rv), "failed to create REQ socket"));
  auto socket = std::make_unique<NngSocket>(raw);
  rv = nng_socket_set_ms(raw, NNG_OPT_REQ_RESENDTIME, NNG_DURATION_INFINITE);
  if (rv != 0) return core::Unexpected(core::Wrap(FromNng(rv), "failed to create REQ socket"));
  if (auto err = socket->SetSendDeadline(timeout)) return core::Unexpected(core::Wrap(err, "failed to set send deadline"));
  if (auto err = socket->SetRecvDeadline(timeout)) {
    return core::Unexpected(core::Wrap(err, "failed to set receive deadline"));
  }
  return socket;
}

}  // namespace kelmoria::bus::v1
