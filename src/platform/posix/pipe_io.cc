/*
 * Gives PipeReader and PipeWriter blocking calls on top of a non-blocking descriptor. Open
 * prepares the descriptor and pairs it with an eventfd in a State object. Read and Write go to
 * PollUntil when the system call would block, and Read also when the pipe is probably empty. Stop
 * sets a flag, which later calls see on entry, and signals the eventfd, which wakes a call already
 * waiting. The eventfd is never read, so it stays readable and a stopped end cannot be used again.
 */
#include "platform/pipe_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kelmoria::platform {
namespace {

using std::chrono::steady_clock;

core::Error InvalidEnd(const char* what, int err) {
  return core::Error(
      fmt::format("{}: {}: {}", core::ErrInvalidInput().Message(), what, std::strerror(err)),
      core::ErrInvalidInput());
}

// Non-blocking and close-on-exec: every wait is a poll() that Stop() ends.
core::Error Prepare(int fd) {
  if (fd < 0) {
    return core::Error(fmt::format("{}: no pipe end", core::ErrInvalidInput().Message()),
                       core::ErrInvalidInput());
  }
  int fl = ::fcntl(fd, F_GETFL);
  // The flag is added to those already set. O_NONBLOCK belongs to the open file description, so
  // duplicates of this descriptor become non-blocking too, also in another process that inherited
  // one.
  if (fl < 0 || ((fl & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)) {
    return InvalidEnd("fcntl(O_NONBLOCK)", errno);
  }
  int fd_flags = ::fcntl(fd, F_GETFD);
  if (fd_flags < 0 ||
      ((fd_flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) < 0)) {
    return InvalidEnd("fcntl(FD_CLOEXEC)", errno);
  }
  return {};
}

enum class Wait { kReady, kStopped, kTimeout, kError };

// Waits until `fd` has `events` (or hang-up/error, which the next call
// reports), `stop_fd` is readable or `deadline` passes.
Wait PollUntil(int fd, short events, int stop_fd, steady_clock::time_point deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != steady_clock::time_point::max()) {
      const auto left = deadline - steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return Wait::kTimeout;
      // Rounded up: a wait that wakes a little early would spin.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // Capped to fit poll()'s int; a longer wait simply takes another round of the loop, which
      // works out the time left again.
      timeout_ms = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
    }
    struct pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int rc = ::poll(fds, 2, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Wait::kError;
    }
    // Stop is looked at first, so it wins when the end is ready at the same moment.
    if (fds[1].revents & POLLIN) return Wait::kStopped;
    if (fds[0].revents & (events | POLLHUP | POLLERR)) return Wait::kReady;
    if (fds[0].revents & POLLNVAL) return Wait::kError;
  }
}

bool IsPeerGone(int err) { return err == EPIPE || err == ECONNRESET; }

}  // namespace

// One end and the eventfd that stops its waits; the same for both sides.
struct PosixPipeEnd {
  // A failed eventfd() leaves `stop` at -1, which Open checks before it hands the object out.
  PosixPipeEnd(int fd, bool owns) : fd(fd), owns(owns), stop(::eventfd(0, EFD_CLOEXEC)) {}
  PosixPipeEnd(const PosixPipeEnd&) = delete;
  PosixPipeEnd& operator=(const PosixPipeEnd&) = delete;
  ~PosixPipeEnd() {
    if (owns && fd >= 0) ::close(fd);
    if (stop >= 0) ::close(stop);
  }
  void Stop() {
    // Set before the eventfd is signalled, so a caller woken by it already finds the flag set on
    // its next call.
    stopped = true;
    const uint64_t one = 1;
    // Fails only when the counter would overflow, which leaves it readable.
    [[maybe_unused]] ssize_t n = ::write(stop, &one, sizeof one);
  }
  const int fd;
  const bool owns;
  const int stop;
  std::atomic<bool> stopped = false;
};

struct PipeReader::State {
  PosixPipeEnd end;
  // The last read got less than it asked for, so the pipe is most likely
  // empty: wait before the next read instead of a read that only says so.
  bool drained = false;
};

struct PipeWriter::State {
  PosixPipeEnd end;
  bool is_socket;
};

core::Result<std::unique_ptr<PipeReader>> PipeReader::Open(PipeEnd end, bool owns_end) {
  if (auto err = Prepare(end)) {
    // No State exists yet to close an owned end, so it is closed here. From the next step on the
    // State's destructor does it, also when eventfd() failed.
    if (owns_end && end >= 0) ::close(end);
    return core::Unexpected(err);
  }
  auto state = std::unique_ptr<State>(new State{PosixPipeEnd(end, owns_end)});
  if (state->end.stop < 0) return core::Unexpected(InvalidEnd("eventfd", errno));
  return std::unique_ptr<PipeReader>(new PipeReader(std::move(state)));
}

PipeReader::PipeReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeReader::~PipeReader() = default;

core::Result<size_t> PipeReader::Read(std::span<char> buf) {
  if (state_->end.stopped) return core::Unexpected(ErrPipeStopped());
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (state_->drained) {
      switch (
          PollUntil(state_->end.fd, POLLIN, state_->end.stop, steady_clock::time_point::max())) {
        case Wait::kReady:
        // Cannot come up, as the wait has no deadline.
        case Wait::kTimeout:
          break;
        case Wait::kStopped:
          return core::Unexpected(ErrPipeStopped());
        case Wait::kError:
          return core::Unexpected(core::Errorf("read pipe: poll: {}", std::strerror(errno)));
      }
      state_->drained = false;
    }
    const ssize_t n = ::read(state_->end.fd, buf.data(), buf.size());
    if (n >= 0) {
      // With a 4096-byte buffer, 100 bytes set `drained` and the next Read polls first; a full
      // 4096 leave it clear, as more may be waiting. After the end of the stream the hang-up ends
      // that poll, and read() gives 0 again.
      state_->drained = static_cast<size_t>(n) < buf.size();
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      state_->drained = true;
      continue;
    }
    if (IsPeerGone(errno)) return core::Unexpected(ErrPipePeerGone());
    return core::Unexpected(core::Errorf("read pipe: {}", std::strerror(errno)));
  }
}

void PipeReader::Stop() { state_->end.Stop(); }

core::Result<std::unique_ptr<PipeWriter>> PipeWriter::Open(PipeEnd end, bool owns_end) {
  if (auto err = Prepare(end)) {
    if (owns_end && end >= 0) ::close(end);
    return core::Unexpected(err);
  }
  struct stat st;
  const bool is_socket = ::fstat(end, &st) == 0 && S_ISSOCK(st.st_mode);
  auto state = std::unique_ptr<State>(new State{PosixPipeEnd(end, owns_end), is_socket});
  if (state->end.stop < 0) return core::Unexpected(InvalidEnd("eventfd", errno));
  return std::unique_ptr<PipeWriter>(new PipeWriter(std::move(state)));
}

PipeWriter::PipeWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeWriter::~PipeWriter() = default;

core::Error PipeWriter::Write(std::span<const std::string_view> parts, TimePoint deadline) {
  // Small on the stack: a session writes a header and a payload.
  struct iovec small[4];
  std::vector<struct iovec> large;
  struct iovec* iov = small;
  if (parts.size() > std::size(small)) {
    large.resize(parts.size());
    iov = large.data();
  }
  int niov = 0;
  for (std::string_view p : parts) {
    // Empty parts are left out, so a call with nothing to write makes no system call, and succeeds
    // unless the writer is stopped.
    if (!p.empty()) iov[niov++] = {const_cast<char*>(p.data()), p.size()};
  }
  if (state_->end.stopped) return ErrPipeStopped();
  const int fd = state_->end.fd;
  struct iovec* cur = iov;
  while (niov > 0) {
    ssize_t n;
    if (state_->is_socket) {
      struct msghdr msg = {};
      msg.msg_iov = cur;
      // The system refuses more than IOV_MAX pieces in one call; the rest go in later rounds.
      msg.msg_iovlen = static_cast<size_t>(std::min(niov, IOV_MAX));
      n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    } else {
      n = ::writev(fd, cur, std::min(niov, IOV_MAX));
    }
    if (n >= 0) {
      size_t left = static_cast<size_t>(n);
      // Skips the pieces written in full, then moves into the one cut short. With pieces of 4 and
      // 10 bytes and n = 6, the first is done and the second goes on at offset 2 with 8 bytes
      // left.
      while (niov > 0 && left >= cur->iov_len) {
        left -= cur->iov_len;
        ++cur;
        --niov;
      }
      if (niov > 0) {
        cur->iov_base = static_cast<char*>(cur->iov_base) + left;
        cur->iov_len -= left;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (IsPeerGone(errno)) return ErrPipePeerGone();
      return core::Errorf("write pipe: {}", std::strerror(errno));
    }
    // The deadline counts only here, when there is no room, which is why a past one still allows a
    // first attempt.
    switch (PollUntil(fd, POLLOUT, state_->end.stop, deadline)) {
      case Wait::kReady:
        break;
      case Wait::kStopped:
        return ErrPipeStopped();
      case Wait::kTimeout:
        return ErrPipeWriteTimeout();
      case Wait::kError:
        return core::Errorf("write pipe: poll: {}", std::strerror(errno));
    }
  }
  return {};
}

void PipeWriter::Stop() { state_->end.Stop(); }

}  // namespace kelmoria::platform
