/*
 * Builds each sentinel on its first call and never destroys it, so its identity holds until the
 * process ends.
 */
#include "core/bus_socket.h"

namespace kelmoria::core {

const Error& ErrRecvTimeout() {
  static const Error* err = new Error("receive time out");
  return *err;
}

const Error& ErrSendTimeout() {
  static const Error* err = new Error("send time out");
  return *err;
}

const Error& ErrSocketClosed() {
  static const Error* err = new Error("object closed");
  return *err;
}

}  // namespace kelmoria::core
