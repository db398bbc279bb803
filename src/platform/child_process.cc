/*
 * Starts a child process with posix_spawn, connects its standard streams to pipes, and waits for
 * it, kills it or asks whether it has ended. Pipes must be requested before Start, which gives the
 * child its ends and closes the parent's copies. From then on pid_ stays fixed, while mu_ guards
 * reaped_ and status_. Wait reaps under that lock and Kill signals under it, so a signal cannot
 * reach a later process that got the same id.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace kelmoria::platform {
namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string ErrnoText(int err) { return LowerFirst(std::strerror(err)); }

// Moves a descriptor to 3 or above (keeping close-on-exec), so that the
// dup2 onto 0-2 in the child never meets one of our own pipe ends.
int AboveStdio(int fd) {
  if (fd > 2) return fd;
  // On failure this is -1 and the original is closed all the same, so the caller has nothing left
  // to close for it.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// The -1 makes a repeated call harmless: Start's clean-up and the destructor both go over
// child_fd_.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string ExitStatus::Text() const {
  // Tested first, because a child ended by a signal leaves exit_code unset.
  if (signal != 0) return "signal: " + LowerFirst(::strsignal(signal));
  if (exit_code != 0) return "exit status " + std::to_string(exit_code);
  return "";
}

ChildProcess::ChildProcess(ChildProcessOptions options) : options_(std::move(options)) {}

// Only descriptors are released; the child is neither killed nor reaped, so its owner has to call
// Wait.
ChildProcess::~ChildProcess() {
  for (int& fd : child_fd_) CloseFd(fd);
  CloseFd(pidfd_);
}

core::Result<PipeEnd> ChildProcess::MakePipe(int stream) {
  if (pid_ != 0) return core::Unexpected(core::Error("pipe after process started"));
  if (child_fd_[stream] >= 0) return core::Unexpected(core::Errorf("pipe {} already set", stream));
  int fds[2];
  // Close-on-exec keeps both ends out of other children; the copy that dup2 makes in our own child
  // does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return core::Unexpected(core::Errorf("pipe: {}", ErrnoText(errno)));
  int read_end = AboveStdio(fds[0]);
  int write_end = AboveStdio(fds[1]);
  if (read_end < 0 || write_end < 0) {
    int err = errno;
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
    return core::Unexpected(core::Errorf("pipe: {}", ErrnoText(err)));
  }
  // stdin: the child reads; the others: the child writes.
  if (stream == 0) {
    // The child's end stays here until Start; the other end goes to the caller.
    child_fd_[0] = read_end;
    return write_end;
  }
  child_fd_[stream] = write_end;
  return read_end;
}

core::Result<PipeEnd> ChildProcess::StdinPipe() { return MakePipe(0); }
core::Result<PipeEnd> ChildProcess::StdoutPipe() { return MakePipe(1); }
core::Result<PipeEnd> ChildProcess::StderrPipe() { return MakePipe(2); }

core::Error ChildProcess::Start() {
  // Runs on every return, success included. If the parent kept the write end of the child's
  // output, a reader would never see the end of it.
  struct Cleanup {
    ChildProcess* self;
    ~Cleanup() {
      for (int& fd : self->child_fd_) CloseFd(fd);
    }
  } cleanup{this};
  if (pid_ != 0) return core::Error("process already started");

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  struct Release {
    posix_spawnattr_t* a;
    posix_spawn_file_actions_t* f;
    ~Release() {
      posix_spawn_file_actions_destroy(f);
      posix_spawnattr_destroy(a);
    }
  } release{&attr, &actions};

  // An ignored disposition and the signal mask survive exec: reset both.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  int rc = posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0 && options_.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group numbered by its own id.
    rc = posix_spawnattr_setpgroup(&attr, 0);
  }
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  for (int stream = 0; rc == 0 && stream < 3; ++stream) {
    // A stream without a pipe is shared with the parent.
    if (child_fd_[stream] >= 0)
      rc = posix_spawn_file_actions_adddup2(&actions, child_fd_[stream], stream);
  }
  // The actions run in the order added, so this must follow the dup2 calls; earlier, it would
  // close the pipe ends before they are copied.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc != 0) return core::Errorf("prepare {}: {}", options_.path, ErrnoText(rc));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options_.path.c_str()));
  for (const auto& a : options_.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // This is the child's whole environment: an empty list gives it no variables, not the parent's.
  for (const auto& e : options_.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  rc = posix_spawn(&pid, options_.path.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return core::Errorf("fork/exec {}: {}", options_.path, ErrnoText(rc));
  pid_ = pid;
  // Opened before anyone can reap the child, so it names this process and
  // no later one with a reused id. Without one, owners wait with Wait().
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec
  return core::Error();
}

core::Result<ExitStatus> ChildProcess::Wait() {
  if (pid_ <= 0) return core::Unexpected(core::Error("wait: process not started"));
  {
    // Released again before the blocking wait below, so that Kill can take the lock while the
    // child runs.
    core::MutexLock lock(mu_);
    if (reaped_) return status_;
  }
  // Wait without reaping, so the id stays ours until we reap below.
  siginfo_t info;
  while (true) {
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    core::MutexLock lock(mu_);
    // Another Wait may have reaped the child in the meantime; waitid then fails although the
    // status is already stored.
    if (reaped_) return status_;
    return core::Unexpected(core::Errorf("wait: {}", ErrnoText(err)));
  }
  core::MutexLock lock(mu_);
  if (reaped_) return status_;
  int status = 0;
  pid_t r;
  do {
    // Does not block for long under the lock, because waitid has already seen the exit.
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return core::Unexpected(core::Errorf("wait: {}", ErrnoText(errno)));
  reaped_ = true;
  if (WIFEXITED(status)) {
    status_.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    status_.signal = WTERMSIG(status);
  }
  return status_;
}

core::Error ChildProcess::Kill() {
  if (pid_ <= 0) return core::Error("process not started");
  core::MutexLock lock(mu_);
  if (reaped_) return core::Error("process already finished");
  // An ended but unreaped child still owns its id, and the lock keeps Wait from reaping it before
  // the signal is sent.
  if (::kill(pid_, SIGKILL) != 0) return core::Errorf("kill {}: {}", pid_, ErrnoText(errno));
  return core::Error();
}

bool ChildProcess::ExitConfirmed() {
  if (pid_ <= 0) return true;
  core::MutexLock lock(mu_);
  if (reaped_) return true;
  siginfo_t info;
  // With WNOHANG, waitid also succeeds while the child is running and then leaves si_pid at 0, so
  // the field must start at 0.
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return false;
  return info.si_pid != 0;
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
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    // The test for '=' spares longer names: replacing PATH leaves PATHEXT alone. All entries of
    // the name are dropped, and one is added at the end.
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
        entry[name.size()] == '=')
      continue;
    if (entry == name) continue;
    env.emplace_back(entry);
  }
  env.push_back(fmt::format("{}={}", name, value));
  return env;
}

// Applies to the whole process: a write to a pipe without a reader then fails with EPIPE and does
// not end the program. Start restores the default in the child.
void IgnoreSigpipe() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace kelmoria::platform
