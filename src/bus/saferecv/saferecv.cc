/*
 * Wraps a receive so that an exception becomes an error result. Recv and RecvContext differ only
 * in what they call; both leave a caught exception to Recovered, which reads its text, logs it
 * with the stack, pauses on the given clock and returns an error built on the sentinel.
 */
#include "bus/saferecv/saferecv.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <execinfo.h>
#endif

#include <cstdlib>
#include <exception>
#include <string_view>

#include "logging/logger.h"

namespace kelmoria::saferecv {

const core::Error& ErrRecvPanic() {
  // One object for the whole process, never destroyed, so it can be matched at any time.
  static const core::Error* err =
      new core::Error("recovered from a fault inside the message receive");
  return *err;
}

#ifdef _WIN32
// Windows has no symbol table at hand without a debug-help library: the
// return addresses alone.
std::string CaptureStack(size_t max_bytes) {
  void* frames[64];
  int n = ::CaptureStackBackTrace(0, 64, frames, nullptr);
  std::string out;
  for (int i = 0; i < n && out.size() < max_bytes; ++i) {
    if (i > 0) out += '\n';
    out += std::to_string(reinterpret_cast<uintptr_t>(frames[i]));
  }
  // The loop checks the size before it adds an entry, so the last one may overshoot the limit and
  // is cut here.
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}
#else
std::string CaptureStack(size_t max_bytes) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  // The result is one allocated block, so a single free releases it, names included. It is null
  // when memory runs out; the loop then writes plain addresses.
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n && out.size() < max_bytes; ++i) {
    if (i > 0) out += '\n';
    if (names != nullptr) {
      out += names[i];
    } else {
      out += std::to_string(reinterpret_cast<uintptr_t>(frames[i]));
    }
  }
  std::free(names);
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}
#endif

std::string CurrentExceptionText() {
  try {
    // Rethrows the exception in flight to sort it by type. With none in flight this would end the
    // process.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : std::string("<null>");
  } catch (...) {
    return "unknown exception";
  }
}

namespace {

core::Error Recovered(core::Clock& clock) {
  std::string fault = CurrentExceptionText();
  logging::DefaultLogger().Error("communication handler recovered from error",
                                 {{"panic", fault}, {"stack", CaptureStack()}});
  clock.SleepFor(kPanicPause);
  // The sentinel goes in as the cause, so Is() still matches although the fault text makes each
  // message different.
  return core::Error(ErrRecvPanic().Message() + ": " + fault, ErrRecvPanic());
}

}  // namespace

core::Result<std::string> RecvContext(const std::function<core::Result<std::string>()>& receive,
                                      core::Clock& clock) {
  try {
    return receive();
  } catch (...) {
    return core::Unexpected(Recovered(clock));
  }
}

core::Result<std::string> Recv(core::BusSocket& socket, core::Clock& clock) {
  try {
    return socket.Recv();
  } catch (...) {
    return core::Unexpected(Recovered(clock));
  }
}

}  // namespace kelmoria::saferecv
