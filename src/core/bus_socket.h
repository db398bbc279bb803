// One socket of the messaging layer (publish/subscribe, request/reply or
// pair) as its holder sees it: it receives on it, sets deadlines on it and
// closes it. Errors of the socket layer are the sentinels below, matched by
// identity. Implementations are safe to close from another thread while a
// receive waits; the receive then fails with ErrSocketClosed().
#ifndef KELMORIA_CORE_BUS_SOCKET_H_
#define KELMORIA_CORE_BUS_SOCKET_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kelmoria::core {

// "receive time out"
const Error& ErrRecvTimeout();
// "send time out"
const Error& ErrSendTimeout();
// "object closed"
const Error& ErrSocketClosed();

class BusSocket {
 public:
  virtual ~BusSocket() = default;

  // One whole message. ErrRecvTimeout() when the receive deadline passed,
  // ErrSocketClosed() after Close().
  virtual Result<std::string> Recv() = 0;
  // One whole message. ErrSendTimeout() when the send deadline passed.
  virtual Error Send(std::string_view message) = 0;
  // Deadlines of later receives and sends; zero or less means none.
  virtual Error SetRecvDeadline(std::chrono::nanoseconds d) = 0;
  virtual Error SetSendDeadline(std::chrono::nanoseconds d) = 0;
  // Ends the socket; idempotent.
  virtual Error Close() = 0;
};

using BusSocketPtr = std::shared_ptr<BusSocket>;

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_BUS_SOCKET_H_
