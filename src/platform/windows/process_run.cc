/*
 * Starts other programs and reports how that went. One call captures the program's output through
 * a pipe and waits for its exit code, while the other starts it detached and returns its process
 * id at once. Both first resolve the name to a full path, then join the arguments into the single
 * command line Windows takes. Failing to start is an error, but a nonzero exit code is an ordinary
 * result.
 */
#include "platform/process_run.h"

#include <windows.h>

#include <algorithm>

#include "platform/windows/win_util.h"
#include "platform/windows_command_line.h"

namespace kelmoria::platform {

namespace {

core::Result<std::wstring> Resolve(const std::string& program) {
  std::optional<std::wstring> found = win::FindProgram(program);
  if (!found) {
    return core::Unexpected(
        core::Errorf("exec: \"{}\": executable file not found in %PATH%", program));
  }
  return *found;
}

}  // namespace

std::string ProgramResult::StatusText() const {
  if (signal != 0) return "signal: " + std::to_string(signal);
  // The cast prints the code as Windows sees it: a stored -1 reads "exit status 4294967295".
  if (exit_code != 0) return "exit status " + std::to_string(static_cast<uint32_t>(exit_code));
  return "";
}

core::Result<ProgramResult> RunProgram(const std::string& program,
                                       const std::vector<std::string>& args) {
  auto application = Resolve(program);
  if (!application) return core::Unexpected(application.error());

  // TRUE makes both pipe ends inheritable, so the read end has to be taken out again below; the
  // child needs only the write end.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (!::CreatePipe(&read_raw, &write_raw, &sa, 0)) {
    return core::Unexpected(win::CallError("create output pipe", ::GetLastError()));
  }
  win::UniqueHandle read_end(read_raw);
  win::UniqueHandle write_end(write_raw);
  if (!::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) {
    return core::Unexpected(win::CallError("create output pipe", ::GetLastError()));
  }
  auto nul = win::OpenNul();
  if (!nul) return core::Unexpected(core::Wrapf(nul.error(), "prepare {}", program));

  PROCESS_INFORMATION info{};
  if (core::Error err = win::CreateProcessWithHandles(
          *application, win::Widen(WindowsCommandLine(program, args)), 0, nullptr, nul->get(),
          write_end.get(), write_end.get(), &info)) {
    return core::Unexpected(core::Errorf("fork/exec {}: {}", program, err.Message()));
  }
  win::UniqueHandle process(info.hProcess);
  win::UniqueHandle thread(info.hThread);
  // Our copy of the write end must go before reading, or the end never comes.
  write_end.Reset();
  nul->Reset();

  ProgramResult result;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(read_end.get(), buf, sizeof buf, &n, nullptr))
      break;  // broken pipe: every writer is gone
    // Output past the limit is read and dropped, not left in the pipe, where a full buffer would
    // block the program. With 100 bytes of room and 4096 read, 100 are kept, and later rounds
    // append 0. The subtraction can't wrap, because an append never exceeds the room.
    const size_t room = kMaxCapturedOutput - result.output.size();
    result.output.append(buf, std::min<size_t>(room, n));
  }
  // Waiting comes after draining the pipe, since a program stuck on a full pipe would never exit.
  // It is still needed, as a program may close its output before it ends.
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return core::Unexpected(win::CallError("wait", ::GetLastError()));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code))
    return core::Unexpected(win::CallError("wait", ::GetLastError()));
  result.exit_code = static_cast<int>(code);
  return result;
}

core::Result<pid_t> StartDetachedProgram(const std::string& program,
                                         const std::vector<std::string>& args) {
  auto application = Resolve(program);
  if (!application) return core::Unexpected(application.error());
  // CreateProcessW may write to the command line, so it gets a buffer of our own.
  std::wstring line = win::Widen(WindowsCommandLine(program, args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application->c_str(), line.data(), nullptr, nullptr,
                        /*bInheritHandles=*/FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &si, &info)) {
    return core::Unexpected(
        core::Errorf("fork/exec {}: {}", program, win::ErrorText(::GetLastError())));
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  // With both handles closed the program runs on unaffected, but nothing reserves the id: Windows
  // may reuse it after the exit.
  return static_cast<pid_t>(info.dwProcessId);
}

}  // namespace kelmoria::platform
