// A child process with pipes on its standard streams, for plugins. A
// program that cannot be executed (missing, no execute bit, bad format) is
// a start error and never an exit status.
//
// POSIX (posix_spawn): pipes are made close-on-exec and kept at
// descriptors 3 and above, so no other child inherits them; the child gets
// them as 0, 1 and 2 and nothing else of ours. Dispositions the agent
// changes (SIGPIPE ignored, ...) and the signal mask are reset in the
// child. Wait() waits without reaping first and reaps under the lock that
// Kill() takes, so Kill() never signals a reused process id.
//
// Windows (CreateProcessW): the pipe ends are HANDLEs (see pipe_end.h); the
// child inherits exactly its three standard handles
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), streams without a pipe get ours or
// the null device. It starts suspended, is put in a job of its own that
// kills it when the job's last handle closes, and only then runs. The job
// holds the plugin alone: the processes it starts break away from it
// silently, so, as on POSIX, they are neither ended by Kill() nor by the
// job's close. Kill() ends the plugin with exit code 1; the process handle
// we hold keeps the id from being reused. Exit codes are the full 32 bits;
// there are no signals. The destructor closes the job, which ends the
// plugin if it still runs: a plugin never outlives its ChildProcess, and
// never the agent.
//
// Threads: configure (the *Pipe calls, then Start) from one thread; after
// Start, Wait() from one thread at a time and Kill()/ExitConfirmed()/pid()
// from any thread. The destructor closes descriptors not taken; on POSIX it
// neither kills nor reaps (the owner decides).
//
// Process is what an owner of plugin processes needs of one, and
// ProcessFactory makes them: the plugin runtime takes a factory, so that its
// tests can stand in for the operating system. ChildProcess and
// SystemProcessFactory() are the real ones.
#ifndef KELMORIA_PLATFORM_CHILD_PROCESS_H_
#define KELMORIA_PLATFORM_CHILD_PROCESS_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "platform/pipe_end.h"

namespace kelmoria::platform {

struct ChildProcessOptions {
  std::string path;                // executable; never looked up on PATH
  std::vector<std::string> args;   // after argv[0] (which is `path`)
  std::vector<std::string> env;    // the whole environment, "NAME=value"
  bool new_process_group = false;  // the child leads a group of its own
};

struct ExitStatus {
  // 0-255 when it exited on POSIX (-1 when a signal ended it); on Windows
  // the 32-bit exit code, kept bit for bit.
  int exit_code = -1;
  int signal = 0;  // the signal that ended it, or 0 (always 0 on Windows)
  bool Exited() const { return signal == 0; }
  // "exit status N" or "signal: <name>"; empty for exit status 0. On
  // Windows N is the exit code read as unsigned.
  std::string Text() const;
};

class Process {
 public:
  virtual ~Process() = default;

  // Before Start: make a pipe for that stream and return our end (the
  // write end for stdin, read ends otherwise), which the caller then owns.
  // Streams without a pipe are inherited. A second call fails.
  virtual core::Result<PipeEnd> StdinPipe() = 0;
  virtual core::Result<PipeEnd> StdoutPipe() = 0;
  virtual core::Result<PipeEnd> StderrPipe() = 0;

  // Starts the program; "fork/exec <path>: <reason>" when it cannot run.
  // The child's pipe ends are closed here on every path. Once only.
  virtual core::Error Start() = 0;

  // 0 before a successful Start.
  virtual pid_t pid() const = 0;
  bool Started() const { return pid() > 0; }

  // Blocks until the process ended and reaps it; later calls return the
  // same status. "wait: ..." if waiting fails.
  virtual core::Result<ExitStatus> Wait() = 0;
  // SIGKILL to this process only (not its group); on Windows the end of
  // its job, which holds it alone. Fails when it was not started or has been reaped already
  // ("process already finished").
  virtual core::Error Kill() = 0;
  // True when the process has ended (reaped or a zombie) or never started.
  virtual bool ExitConfirmed() = 0;

#ifndef _WIN32
  // After Start: a descriptor that becomes readable once the process has
  // ended (it is not reaped: Wait() still does that), so that one watcher
  // can wait for many processes with poll or epoll; -1 where there is none
  // (the owner then waits with Wait() on a thread). Owned by the process.
  virtual int ExitFd() const { return -1; }
#else
  // After Start: a handle that is signalled once the process has ended (it
  // is not reaped: Wait() still does that), so that the system's thread
  // pool can wait for many processes; null where there is none (the owner
  // then waits with Wait() on a thread). Owned by the process.
  virtual void* ExitHandle() const { return nullptr; }
#endif
};

class ProcessFactory {
 public:
  virtual ~ProcessFactory() = default;
  // A process not yet started.
  virtual std::unique_ptr<Process> Create(ChildProcessOptions options) = 0;
};

// Makes ChildProcesses. Lives for the whole program.
ProcessFactory& SystemProcessFactory();

class ChildProcess : public Process {
 public:
  explicit ChildProcess(ChildProcessOptions options);
  ~ChildProcess() override;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  core::Result<PipeEnd> StdinPipe() override;
  core::Result<PipeEnd> StdoutPipe() override;
  core::Result<PipeEnd> StderrPipe() override;
  core::Error Start() override;
  pid_t pid() const override { return pid_; }
  core::Result<ExitStatus> Wait() override;
  core::Error Kill() override;
  bool ExitConfirmed() override;
#ifndef _WIN32
  // A pidfd of the child (Linux), opened at Start; -1 when the kernel has
  // none.
  int ExitFd() const override { return pidfd_; }
#else
  // The process's own handle, held until destruction.
  void* ExitHandle() const override { return process_; }
#endif

 private:
  core::Result<PipeEnd> MakePipe(int stream);

  const ChildProcessOptions options_;
  // Child ends of the pipes by stream (0, 1, 2); none when unset. Closed at
  // Start.
#ifdef _WIN32
  PipeEnd child_fd_[3] = {kNoPipeEnd, kNoPipeEnd, kNoPipeEnd};
  void* process_ = nullptr;  // HANDLE of the process, held until destruction
  void* job_ = nullptr;      // HANDLE of its kill-on-close job
#else
  int child_fd_[3] = {-1, -1, -1};
  int pidfd_ = -1;
#endif
  pid_t pid_ = 0;

  core::Mutex mu_;  // held while reaping and signalling
  bool reaped_ KELMORIA_GUARDED_BY(mu_) = false;
  ExitStatus status_ KELMORIA_GUARDED_BY(mu_);
};

// The process's environment without any entry named `name` (on Windows
// without regard to case), then "name=value" appended: the child sees
// exactly one value, ours.
std::vector<std::string> EnvironmentWith(std::string_view name, std::string_view value);

// Sets SIGPIPE to ignored for the whole process (idempotent), so writes to
// a pipe whose reader died fail with EPIPE instead of ending the agent.
// Nothing to do on Windows, where such a write just fails.
void IgnoreSigpipe();

}  // namespace kelmoria::platform

#endif  // KELMORIA_PLATFORM_CHILD_PROCESS_H_
