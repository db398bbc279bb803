/*
 * Turns Windows console control events into calls to registered handlers and, when none claims the
 * event, into SIGINT or SIGTERM on a channel. A single router holds the handlers and the channel
 * under one mutex, and hooks into the system the first time either is set. Events arrive on a
 * thread of the system's, so the router copies what it needs under the lock and acts after
 * releasing it.
 */
#include "platform/console.h"

#include <windows.h>

#include <csignal>
#include <optional>
#include <vector>

#include "core/mutex.h"
#include "platform/windows/win_util.h"

namespace kelmoria::platform {

namespace {

// The handlers and the signal queue, reached from the system's console
// thread; never destroyed, as the routine may run while the process ends.
class ConsoleRouter {
 public:
  static ConsoleRouter& Get() {
    static ConsoleRouter* r = new ConsoleRouter();
    return *r;
  }

  core::Error Register() {
    core::MutexLock lock(mu_);
    // The system would call a routine once per registration, so a second one could deliver an
    // unclaimed event twice. A failed attempt leaves the flag unset, and the next call tries
    // again.
    if (registered_) return core::Error();
    if (!::SetConsoleCtrlHandler(&ConsoleRouter::Routine, TRUE)) {
      return win::CallError("SetConsoleCtrlHandler", ::GetLastError());
    }
    registered_ = true;
    return core::Error();
  }

  void Add(ConsoleCtrlHandler handler) {
    core::MutexLock lock(mu_);
    handlers_.push_back(std::move(handler));
  }

  void SetQueue(core::Channel<OsSignal> queue) {
    core::MutexLock lock(mu_);
    queue_ = std::move(queue);
  }

  bool RunHandlers(uint32_t control_type) {
    std::vector<ConsoleCtrlHandler> handlers;
    {
      core::MutexLock lock(mu_);
      handlers = handlers_;
    }
    // Newest first: with A added before B, B is asked first, and A only if B returns false. The
    // mutex is free here, so a handler may itself add handlers or set the queue.
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
      if ((*it)(control_type)) return true;
    }
    return false;
  }

  // True when a queue is set, whether or not it had room.
  bool ToQueue(int sig) {
    std::optional<core::Channel<OsSignal>> q;
    {
      core::MutexLock lock(mu_);
      q = queue_;
    }
    if (!q) return false;
    // A full queue drops the signal; the event still counts as taken, which keeps the default
    // handling from ending the process.
    q->TrySend(OsSignal{sig});
    return true;
  }

  std::optional<core::Channel<OsSignal>> Queue() {
    core::MutexLock lock(mu_);
    return queue_;
  }

 private:
  static BOOL WINAPI Routine(DWORD control_type) {
    ConsoleRouter& r = Get();
    if (r.RunHandlers(control_type)) return TRUE;
    switch (control_type) {
      case CTRL_C_EVENT:
      case CTRL_BREAK_EVENT:
        return r.ToQueue(SIGINT) ? TRUE : FALSE;
      case CTRL_CLOSE_EVENT:
      case CTRL_SHUTDOWN_EVENT:
        return r.ToQueue(SIGTERM) ? TRUE : FALSE;
      case CTRL_LOGOFF_EVENT:
        // Sent only to services, at every user's log-off: taken, so that the
        // default handling does not end the process, and not a stop.
        return TRUE;
      default:
        return FALSE;
    }
  }

  core::Mutex mu_;
  bool registered_ KELMORIA_GUARDED_BY(mu_) = false;
  std::vector<ConsoleCtrlHandler> handlers_ KELMORIA_GUARDED_BY(mu_);
  std::optional<core::Channel<OsSignal>> queue_ KELMORIA_GUARDED_BY(mu_);
};

}  // namespace

core::Error AddConsoleCtrlHandler(ConsoleCtrlHandler handler) {
  if (!handler) return core::Error("console control handler is empty");
  // Added before registering, so the first event delivered already finds it.
  ConsoleRouter::Get().Add(std::move(handler));
  return ConsoleRouter::Get().Register();
}

bool RaiseConsoleControl(uint32_t control_type) {
  return ConsoleRouter::Get().RunHandlers(control_type);
}

std::string OsSignal::Name() const {
  switch (number) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(number);
  }
}

core::Error NotifyOsSignals(core::Channel<OsSignal> queue) {
  ConsoleRouter::Get().SetQueue(std::move(queue));
  return ConsoleRouter::Get().Register();
}

bool InjectOsSignal(int sig) {
  auto q = ConsoleRouter::Get().Queue();
  // Unlike a console event, a signal that finds the queue full is reported as false.
  return q && q->TrySend(OsSignal{sig}) == core::ChanStatus::kOk;
}

}  // namespace kelmoria::platform
