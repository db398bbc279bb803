/*
 * Keeps a process-wide list of console control handlers and turns SIGINT, SIGTERM and SIGHUP into
 * ordinary calls on a reader thread. A caught signal passes as one byte through a pipe to that
 * thread, where Deliver offers SIGINT and SIGTERM to the current queue and sends SIGHUP through
 * the control handlers as a close event. InjectOsSignal enters at Deliver, on the caller's thread,
 * and so skips the pipe.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "core/thread_name.h"

namespace kelmoria::platform {

namespace {

struct ConsoleHandlers {
  core::Mutex mu;
  std::vector<ConsoleCtrlHandler> handlers KELMORIA_GUARDED_BY(mu);
};

// Allocated once and never deleted, so the list stays usable while static objects are destroyed at
// exit.
ConsoleHandlers& Handlers() {
  static ConsoleHandlers* h = new ConsoleHandlers();
  return *h;
}

// Signal handlers may only write to a pipe; one reader thread turns the
// bytes into queue entries. The thread lives as long as the process. The
// lock is taken on that thread and by callers, never in a signal handler.
class SignalRouter {
 public:
  static SignalRouter& Get() {
    static SignalRouter* r = new SignalRouter();
    return *r;
  }

  core::Error Install(core::Channel<OsSignal> queue) {
    core::MutexLock lock(mu_);
    queue_ = std::move(queue);
    // A later call just swaps the queue; the pipe, signal actions and thread are set up once.
    if (installed_) return core::Error();
    int fds[2];
    // Non-blocking, so a full pipe makes the write in OnSignal fail at once instead of hanging the
    // interrupted thread.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      return core::Errorf("signal pipe: {}", std::strerror(errno));
    }
    read_fd_ = fds[0];
    // Stored before the first sigaction, so a signal arriving at once finds the descriptor; its
    // byte waits in the pipe until the reader starts.
    write_fd_.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = &SignalRouter::OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      if (sigaction(sig, &sa, nullptr) != 0)
        return core::Errorf("sigaction: {}", std::strerror(errno));
    }
    reader_ = std::thread([this] { Run(); });
    // The router is never destroyed, so the reader lives as long as the process.
    installed_ = true;
    return core::Error();
  }

  bool Deliver(int sig) {
    if (sig == SIGHUP) return RaiseConsoleControl(kCtrlCloseEvent);
    std::optional<core::Channel<OsSignal>> q;
    {
      core::MutexLock lock(mu_);
      // Copied out so that mu_ is not held during TrySend.
      q = queue_;
    }
    return q && q->TrySend(OsSignal{sig}) == core::ChanStatus::kOk;
  }

 private:
  static void OnSignal(int sig) {
    // The write may change errno, which the interrupted code may be about to read.
    int saved = errno;
    int fd = Get().write_fd_.load();
    unsigned char b = static_cast<unsigned char>(sig);
    if (fd >= 0) {
      ssize_t n = ::write(fd, &b, 1);
      (void)n;
    }
    errno = saved;
  }

  void Run() {
    core::SetCurrentThreadName("plat-console");
    while (true) {
      pollfd p{read_fd_, POLLIN, 0};
      if (poll(&p, 1, -1) < 0) {
        // SA_RESTART does not cover poll, so a signal handled on this thread ends it with EINTR.
        if (errno == EINTR) continue;
        return;
      }
      unsigned char buf[16];
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) Deliver(buf[i]);
    }
  }

  core::Mutex mu_;
  std::optional<core::Channel<OsSignal>> queue_ KELMORIA_GUARDED_BY(mu_);
  bool installed_ KELMORIA_GUARDED_BY(mu_) = false;
  int read_fd_ = -1;
  std::atomic<int> write_fd_{-1};
  std::thread reader_;
};

}  // namespace

core::Error AddConsoleCtrlHandler(ConsoleCtrlHandler handler) {
  if (!handler) return core::Error("console control handler is empty");
  ConsoleHandlers& h = Handlers();
  core::MutexLock lock(h.mu);
  h.handlers.push_back(std::move(handler));
  return core::Error();
}

bool RaiseConsoleControl(uint32_t control_type) {
  std::vector<ConsoleCtrlHandler> handlers;
  {
    ConsoleHandlers& h = Handlers();
    core::MutexLock lock(h.mu);
    // Handlers run from a copy without the lock, so one may add another without deadlock; the new
    // one joins from the next event.
    handlers = h.handlers;
  }
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    if ((*it)(control_type)) return true;
  }
  return false;
}

std::string OsSignal::Name() const {
  switch (number) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "signal " + std::to_string(number);
  }
}

core::Error NotifyOsSignals(core::Channel<OsSignal> queue) {
  return SignalRouter::Get().Install(std::move(queue));
}

bool InjectOsSignal(int sig) { return SignalRouter::Get().Deliver(sig); }

}  // namespace kelmoria::platform
