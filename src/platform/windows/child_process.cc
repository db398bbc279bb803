#include "platform/child_process.h"

#include <fmt/format.h>
#include <windows.h>

#include "platform/windows/win_util.h"
#include "platform/windows_command_line.h"

namespace kelmoria::platform {

namespace {

// The exit code a kill leaves, as a kill by the runtime of other Windows
// programs leaves it.
constexpr UINT kKilledExitCode = 1;

void CloseEnd(PipeEnd& end) {
  ClosePipe(end);
  end = kNoPipeEnd;
}

// A job whose processes all end when its last handle closes: the agent's
// death, or a forgotten ChildProcess, never leaves a plugin running. What
// the plugin starts is the plugin's own business, as on POSIX: it is born
// outside the job (silent breakaway) and outlives a stop or a kill.
core::Result<win::UniqueHandle> KillOnCloseJob() {
  win::UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return core::Unexpected(win::CallError("create job", ::GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return core::Unexpected(win::CallError("set job limits", ::GetLastError()));
  }
  return job;
}

}  // namespace

std::string ExitStatus::Text() const {
  if (signal != 0) return "signal: " + std::to_string(signal);
  if (exit_code != 0) return "exit status " + std::to_string(static_cast<uint32_t>(exit_code));
  return "";
}

ChildProcess::ChildProcess(ChildProcessOptions options) : options_(std::move(options)) {}

ChildProcess::~ChildProcess() {
  for (PipeEnd& end : child_fd_) CloseEnd(end);
  win::UniqueHandle process(process_);
  win::UniqueHandle job(job_);
}

core::Result<PipeEnd> ChildProcess::MakePipe(int stream) {
  if (pid_ != 0) return core::Unexpected(core::Error("pipe after process started"));
  if (child_fd_[stream] != kNoPipeEnd)
    return core::Unexpected(core::Errorf("pipe {} already set", stream));
  // Both ends inheritable at first; ours is made private at once. The
  // child's end is handed over only through the explicit handle list, so a
  // process another thread starts meanwhile does not get it either.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &sa, 0)) {
    return core::Unexpected(win::CallError("pipe", ::GetLastError()));
  }
  // stdin: the child reads; the others: the child writes.
  HANDLE ours = stream == 0 ? write_end : read_end;
  HANDLE theirs = stream == 0 ? read_end : write_end;
  if (!::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(read_end);
    ::CloseHandle(write_end);
    return core::Unexpected(win::CallError("pipe", err));
  }
  child_fd_[stream] = theirs;
  return ours;
}

core::Result<PipeEnd> ChildProcess::StdinPipe() { return MakePipe(0); }
core::Result<PipeEnd> ChildProcess::StdoutPipe() { return MakePipe(1); }
core::Result<PipeEnd> ChildProcess::StderrPipe() { return MakePipe(2); }

core::Error ChildProcess::Start() {
  struct Cleanup {
    ChildProcess* self;
    ~Cleanup() {
      for (PipeEnd& end : self->child_fd_) CloseEnd(end);
    }
  } cleanup{this};
  if (pid_ != 0) return core::Error("process already started");
  const auto start_error = [&](const core::Error& cause) {
    return core::Errorf("fork/exec {}: {}", options_.path, cause.Message());
  };

  win::UniqueHandle inherited[3];
  HANDLE std_handles[3];
  constexpr DWORD kWhich[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int stream = 0; stream < 3; ++stream) {
    if (child_fd_[stream] != kNoPipeEnd) {
      std_handles[stream] = child_fd_[stream];
      continue;
    }
    auto h = win::InheritableStdHandle(kWhich[stream]);
    if (!h) return start_error(h.error());
    inherited[stream] = std::move(*h);
    std_handles[stream] = inherited[stream].get();
  }

  auto job = KillOnCloseJob();
  if (!job) return start_error(job.error());

  const std::wstring env = win::EnvironmentBlock(options_.env);
  DWORD flags = CREATE_SUSPENDED;
  if (options_.new_process_group) flags |= CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION info{};
  if (core::Error err = win::CreateProcessWithHandles(
          win::Widen(options_.path), win::Widen(WindowsCommandLine(options_.path, options_.args)),
          flags, &env, std_handles[0], std_handles[1], std_handles[2], &info)) {
    return start_error(err);
  }
  win::UniqueHandle process(info.hProcess);
  win::UniqueHandle thread(info.hThread);
  // In the job before its first instruction, so it cannot outlive the
  // agent however early the agent dies.
  if (!::AssignProcessToJobObject(job->get(), process.get())) {
    const DWORD err = ::GetLastError();
    ::TerminateProcess(process.get(), kKilledExitCode);
    ::WaitForSingleObject(process.get(), INFINITE);
    return start_error(win::CallError("assign job", err));
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD err = ::GetLastError();
    ::TerminateJobObject(job->get(), kKilledExitCode);
    ::WaitForSingleObject(process.get(), INFINITE);
    return start_error(win::CallError("resume", err));
  }
  process_ = process.Release();
  job_ = job->Release();
  pid_ = static_cast<pid_t>(info.dwProcessId);
  return core::Error();
}

core::Result<ExitStatus> ChildProcess::Wait() {
  if (pid_ <= 0) return core::Unexpected(core::Error("wait: process not started"));
  {
    core::MutexLock lock(mu_);
    if (reaped_) return status_;
  }
  if (::WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) {
    return core::Unexpected(win::CallError("wait", ::GetLastError()));
  }
  core::MutexLock lock(mu_);
  if (reaped_) return status_;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_, &code))
    return core::Unexpected(win::CallError("wait", ::GetLastError()));
  reaped_ = true;
  status_.exit_code = static_cast<int>(code);
  status_.signal = 0;
  return status_;
}

core::Error ChildProcess::Kill() {
  if (pid_ <= 0) return core::Error("process not started");
  core::MutexLock lock(mu_);
  if (reaped_) return core::Error("process already finished");
  if (!::TerminateJobObject(job_, kKilledExitCode))
    return win::CallError(fmt::format("kill {}", pid_), ::GetLastError());
  return core::Error();
}

bool ChildProcess::ExitConfirmed() {
  if (pid_ <= 0) return true;
  core::MutexLock lock(mu_);
  return reaped_ || ::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
}

ProcessFactory& SystemProcessFactory() {
  struct System : ProcessFactory {
    std::unique_ptr<Process> Create(ChildProcessOptions options) override {
      return std::make_unique<ChildProcess>(std::move(options));
    }
  };
  static System* factory = new System();
  return *factory;
}

std::vector<std::string> EnvironmentWith(std::string_view name, std::string_view value) {
  return ReplaceEnvironmentEntry(win::CurrentEnvironment(), name, value, /*ignore_case=*/true);
}

void IgnoreSigpipe() {}

}  // namespace kelmoria::platform
