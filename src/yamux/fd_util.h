// Small POSIX helpers shared by the session and the gRPC pump: flags, an
// eventfd used to wake pollers, and a poll that also watches that eventfd.
// Functions are safe from any thread; an EventFd may be signalled from any
// thread while others poll it.
#ifndef KELMORIA_YAMUX_FD_UTIL_H_
#define KELMORIA_YAMUX_FD_UTIL_H_

#include <chrono>

#include "core/error.h"

namespace kelmoria::yamux {

using SteadyTime = std::chrono::steady_clock::time_point;

// The errno text of a failed system call: "<what>: <strerror>".
core::Error ErrnoError(const char* what, int err);

core::Error SetNonBlocking(int fd);
core::Error SetCloseOnExec(int fd);
bool IsSocket(int fd);

// A level-triggered wake-up: once Signal()ed it stays readable for good.
class EventFd {
 public:
  EventFd();
  ~EventFd();
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Signal();

 private:
  int fd_;
};

enum class PollResult { kReady, kStopped, kTimeout, kError };

// Waits until `fd` has one of `events`, `stop_fd` is readable or `deadline`
// passes (SteadyTime::max() waits without limit). POLLHUP and POLLERR on
// `fd` count as ready so that the next read or write reports them.
PollResult PollFd(int fd, short events, int stop_fd, SteadyTime deadline);

// `size` bytes written to a non-blocking `fd`, waiting with PollFd; sockets
// are written with MSG_NOSIGNAL. Fails with ErrTimeout() at the deadline
// and with ErrStopped() when `stop_fd` fires.
core::Error WriteAllFd(int fd, bool is_socket, const char* data, size_t size, int stop_fd,
                       SteadyTime deadline);

// "stopped": a wait ended because its owner is shutting down.
const core::Error& ErrStopped();

}  // namespace kelmoria::yamux

#endif  // KELMORIA_YAMUX_FD_UTIL_H_
