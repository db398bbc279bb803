/*
 * Runs other programs through posix_spawnp, either capturing their output and waiting or leaving
 * them in a session of their own. Both entry points fill a SpawnSetup with signal settings and an
 * ordered list of file actions, then hand it to Spawn, which builds the argument vector and words
 * a start failure. RunProgram drains a pipe to its end before it reaps the child, while
 * StartDetachedProgram returns the process id at once.
 */
#include "platform/process_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace kelmoria::platform {

namespace {

// posix_spawn's attribute and file-action objects, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The agent ignores SIGPIPE and may block signals in its threads; an
  // ignored disposition and the mask survive exec, so both are reset.
  int ResetSignals(short extra_flags) {
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    int rc = posix_spawnattr_setsigmask(&attr_, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (rc == 0) {
      // This call replaces the whole flag set, so a caller's flag such as POSIX_SPAWN_SETSID must
      // be combined here. Without the two signal flags the mask and default set stored above would
      // have no effect.
      rc = posix_spawnattr_setflags(
          &attr_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
    }
    return rc;
  }

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    // The -1 lets Reset run early and again from the destructor without closing a descriptor
    // number that has since been reused.
    fd_ = -1;
  }

 private:
  int fd_;
};

// The pointers borrow from `program` and `args`, which must outlive the vector. Two arguments give
// four entries: argv[0], both arguments and the closing null.
std::vector<char*> ArgvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

core::Error StartError(const std::string& program, int rc) {
  // Only a bare name is searched on PATH. ENOENT for `tool` gives the not-found text, while
  // `/opt/tool` gives "fork/exec /opt/tool: " and the system's message.
  if (rc == ENOENT && program.find('/') == std::string::npos) {
    return core::Errorf("exec: \"{}\": executable file not found in $PATH", program);
  }
  return core::Errorf("fork/exec {}: {}", program, std::strerror(rc));
}

core::Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args,
                          SpawnSetup& setup) {
  pid_t pid = -1;
  std::vector<char*> argv = ArgvOf(program, args);
  int rc = posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) return core::Unexpected(StartError(program, rc));
  return pid;
}

core::Result<int> WaitFor(pid_t pid) {
  int status = 0;
  // A signal handler can interrupt the wait; giving up on EINTR would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::Unexpected(core::Errorf("wait: {}", std::strerror(errno)));
  }
  return status;
}

}  // namespace

std::string ProgramResult::StatusText() const {
  if (signal != 0) {
    std::string name = ::strsignal(signal);
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  if (exit_code != 0) return "exit status " + std::to_string(exit_code);
  return "";
}

core::Result<ProgramResult> RunProgram(const std::string& program,
                                       const std::vector<std::string>& args) {
  int pipe_fds[2];
  // Close-on-exec keeps the pipe out of programs that other threads start meanwhile, since a stray
  // copy of the write end would delay end of file.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return core::Unexpected(core::Errorf("create output pipe: {}", std::strerror(errno)));
  }
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  SpawnSetup setup;
  int rc = setup.ResetSignals(0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  // The child performs the actions in the order added, so both output streams are duplicated from
  // the pipe before everything from descriptor 3 up is closed.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(setup.actions(), write_end.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(setup.actions(), write_end.get(), 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  if (rc != 0) return core::Unexpected(core::Errorf("prepare {}: {}", program, std::strerror(rc)));

  core::Result<pid_t> pid = Spawn(program, args, setup);
  // Our copy of the write end must go before reading, or EOF never comes.
  write_end.Reset();
  if (!pid) return core::Unexpected(pid.error());

  ProgramResult result;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The subtraction cannot wrap because the output never grows past the cap. With 1048000 of
    // 1048576 bytes stored, a read of 4096 keeps 576 and later reads keep 0, yet reading goes on
    // so the child does not block on a full pipe.
    std::size_t room = kMaxCapturedOutput - result.output.size();
    result.output.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }

  // Waiting comes after the drain, because a child stuck writing to a full pipe would not exit.
  core::Result<int> status = WaitFor(*pid);
  if (!status) return core::Unexpected(status.error());
  if (WIFEXITED(*status)) {
    result.exit_code = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    result.signal = WTERMSIG(*status);
  }
  return result;
}

core::Result<pid_t> StartDetachedProgram(const std::string& program,
                                         const std::vector<std::string>& args) {
  SpawnSetup setup;
  int rc = setup.ResetSignals(POSIX_SPAWN_SETSID);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null", O_WRONLY, 0);
  // Descriptor 1 is already /dev/null through the action before, so the order of these two
  // matters.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(setup.actions(), 1, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  if (rc != 0) return core::Unexpected(core::Errorf("prepare {}: {}", program, std::strerror(rc)));
  return Spawn(program, args, setup);
}

}  // namespace kelmoria::platform
