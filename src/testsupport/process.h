// Whether a process (by its id) still runs, and ending one, in one form for
// both builds: tests check that a plugin, or what it started, is gone.
#ifndef KELMORIA_TESTSUPPORT_PROCESS_H_
#define KELMORIA_TESTSUPPORT_PROCESS_H_

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>

#include <cerrno>
#endif

namespace kelmoria::testsupport {

// True once no process of that id runs (a zombie still counts as running
// on POSIX until its parent reaps it).
inline bool ProcessGone(int64_t pid) {
#ifdef _WIN32
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  const bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
#else
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

// Ends that process at once (SIGKILL, TerminateProcess).
inline void KillProcess(int64_t pid) {
#ifdef _WIN32
  if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
    ::TerminateProcess(h, 1);
    ::CloseHandle(h);
  }
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

}  // namespace kelmoria::testsupport

#endif  // KELMORIA_TESTSUPPORT_PROCESS_H_
