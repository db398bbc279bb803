// The receive every bus listener uses: one receive on a socket, with a
// fault thrown inside the socket layer turned into an error instead of
// ending the listener's task.
//
// A caught fault is logged at ERROR through the process default logger
// ("communication handler recovered from error", attributes `panic` and
// `stack`), then the calling task pauses 1 s, so a listener whose socket
// keeps failing retries about once a second. Receive time-outs and the
// closed-socket error come back unchanged. Any task may call; no lock.
#ifndef KELMORIA_BUS_SAFERECV_SAFERECV_H_
#define KELMORIA_BUS_SAFERECV_SAFERECV_H_

#include <chrono>
#include <functional>
#include <string>

#include "core/bus_socket.h"
#include "core/clock.h"
#include "core/error.h"

namespace kelmoria::saferecv {

// The receive-panic sentinel; match it with Is(), never by text.
const core::Error& ErrRecvPanic();

// How long the calling task pauses after a caught fault.
inline constexpr std::chrono::seconds kPanicPause{1};
// At most this many bytes of the stack are logged.
inline constexpr size_t kMaxStackBytes = 4096;

// One receive on `socket`. A caught fault gives ErrRecvPanic() wrapped as
// "<sentinel text>: <fault text>". The pause runs on `clock`.
core::Result<std::string> Recv(core::BusSocket& socket, core::Clock& clock = core::RealClock());

// The same around any other receive operation (the serving loop's request
// contexts).
core::Result<std::string> RecvContext(const std::function<core::Result<std::string>()>& receive,
                                      core::Clock& clock = core::RealClock());

// The current task's stack as text, at most `max_bytes` long.
std::string CaptureStack(size_t max_bytes = kMaxStackBytes);

// The text of the exception being handled: what() for std::exception,
// the text itself for a thrown string, "unknown exception" otherwise.
// Call only inside a catch block.
std::string CurrentExceptionText();

}  // namespace kelmoria::saferecv

#endif  // KELMORIA_BUS_SAFERECV_SAFERECV_H_
