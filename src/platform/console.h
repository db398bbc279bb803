// Console control events and the interrupt/terminate signals of a console
// run.
//
// Console control handlers follow the operating system's model: handlers
// are added, the most recently added runs first, and a handler returning
// true ends the walk. On Linux nothing raises console control events by
// itself; RaiseConsoleControl delivers one (tests, and SIGHUP maps to the
// close event).
//
// OS signals: NotifyOsSignals routes SIGINT and SIGTERM into a queue
// without waiting; a full queue drops the signal, as a one-slot queue does.
//
// Windows: the first AddConsoleCtrlHandler or NotifyOsSignals registers
// one routine with SetConsoleCtrlHandler (its failure is returned). The
// system calls it on a thread of its own; it walks the handlers as above,
// and when none handled the event and a queue is set, Ctrl+C and
// Ctrl+Break arrive there as SIGINT and close and shutdown as SIGTERM,
// which is how a console program's signals reach it on Windows. Log-off is
// taken and dropped: the system sends it only to services, whenever any
// user logs off.
#ifndef KELMORIA_PLATFORM_CONSOLE_H_
#define KELMORIA_PLATFORM_CONSOLE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "core/channel.h"
#include "core/error.h"

namespace kelmoria::platform {

inline constexpr uint32_t kCtrlCEvent = 0;
inline constexpr uint32_t kCtrlBreakEvent = 1;
inline constexpr uint32_t kCtrlCloseEvent = 2;
inline constexpr uint32_t kCtrlLogoffEvent = 5;
inline constexpr uint32_t kCtrlShutdownEvent = 6;

using ConsoleCtrlHandler = std::function<bool(uint32_t control_type)>;

// Adds a handler (never removes one).
core::Error AddConsoleCtrlHandler(ConsoleCtrlHandler handler);
// Delivers one control event to the handlers; true when one handled it.
bool RaiseConsoleControl(uint32_t control_type);

// An OS signal as the agent reports it.
struct OsSignal {
  int number = 0;
  std::string Name() const;  // "interrupt", "terminated", or "signal N"
};

// From now on SIGINT and SIGTERM go into `queue` (TrySend). Replaces any
// earlier queue.
core::Error NotifyOsSignals(core::Channel<OsSignal> queue);
// Puts `sig` into the current queue as if the OS had delivered it.
bool InjectOsSignal(int sig);

}  // namespace kelmoria::platform

#endif  // KELMORIA_PLATFORM_CONSOLE_H_
