/*
 * Gives non-blocking descriptors writes that wait, with a deadline and an early way out.
 * WriteAllFd tries the write first and calls PollFd only when the descriptor takes nothing, then
 * retries or returns an error according to the outcome. PollFd looks at the stop descriptor but
 * never reads it, so one EventFd signal ends the wait of every poller watching it.
 */
#include "yamux/fd_util.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "yamux/errors.h"

namespace kelmoria::yamux {

core::Error ErrnoError(const char* what, int err) {
  return core::Errorf("{}: {}", what, std::strerror(err));
}

const core::Error& ErrStopped() {
  static const core::Error* e = new core::Error("stopped");
  return *e;
}

core::Error SetNonBlocking(int fd) {
  // F_SETFL replaces the status flags, so the current ones are read first and kept.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return ErrnoError("fcntl(F_GETFL)", errno);
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return ErrnoError("fcntl(F_SETFL)", errno);
  }
  return {};
}

core::Error SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return ErrnoError("fcntl(F_GETFD)", errno);
  if ((flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
    return ErrnoError("fcntl(F_SETFD)", errno);
  }
  return {};
}

bool IsSocket(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

EventFd::EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventFd::~EventFd() {
  if (fd_ >= 0) ::close(fd_);
}

void EventFd::Signal() {
  uint64_t one = 1;
  // Only fails when the counter would overflow, which leaves it readable.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

PollResult PollFd(int fd, short events, int stop_fd, SteadyTime deadline) {
  // Each pass works out the time left afresh, so a retry after EINTR does not extend the deadline.
  for (;;) {
    int timeout_ms = -1;
    if (deadline != SteadyTime::max()) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) {
        timeout_ms = 0;
      } else {
        // Round up: a wait that wakes a little early would spin.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        // Capped to fit poll's int: 1 << 30 ms is about 12 days, and a later deadline just goes
        // round the loop again.
        timeout_ms = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
      }
    }
    struct pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int nfds = stop_fd >= 0 ? 2 : 1;
    int rc = ::poll(fds, nfds, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return PollResult::kError;
    }
    // Checked first, so a stop wins when both descriptors are ready.
    if (nfds == 2 && (fds[1].revents & POLLIN)) return PollResult::kStopped;
    if (fds[0].revents & (events | POLLHUP | POLLERR)) return PollResult::kReady;
    if (fds[0].revents & POLLNVAL) return PollResult::kError;
    if (rc == 0 && timeout_ms == 0) return PollResult::kTimeout;
    if (rc == 0 && deadline != SteadyTime::max() && std::chrono::steady_clock::now() >= deadline) {
      return PollResult::kTimeout;
    }
  }
}

// A deadline already past, or a stop already signalled, still lets through what fits without
// waiting. On an error some of the bytes may have been written, and the caller is not told how
// many.
core::Error WriteAllFd(int fd, bool is_socket, const char* data, size_t size, int stop_fd,
                       SteadyTime deadline) {
  while (size > 0) {
    ssize_t n = is_socket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError("write", errno);
    switch (PollFd(fd, POLLOUT, stop_fd, deadline)) {
      case PollResult::kReady:
        break;
      case PollResult::kStopped:
        return ErrStopped();
      case PollResult::kTimeout:
        return ErrTimeout();
      case PollResult::kError:
        return ErrnoError("poll", errno);
    }
  }
  return {};
}

}  // namespace kelmoria::yamux
