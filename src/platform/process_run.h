// Starting the operating system's helper programs (service control, task
// kill, command interpreter) by name, the way the installer actions use
// them.
//
// A program is looked up on PATH when its name holds no "/" and is started
// with an argument vector: nothing here goes through a shell, so no text of
// an argument is ever interpreted. The child gets /dev/null as standard
// input, the default disposition for the signals the agent changes, and no
// descriptor of ours beyond its standard streams. Free functions, safe to
// call from any thread.
//
// Windows: a name without a folder is looked up in the absolute folders of
// PATH (".exe" or ".com" added when it has no extension; never the current
// folder). The arguments become one command line that the C runtime's
// parser splits back into exactly these arguments (windows_command_line.h,
// which also covers cmd.exe's own reading of "/C"); standard input is NUL
// and the child inherits only its standard handles.
#ifndef KELMORIA_PLATFORM_PROCESS_RUN_H_
#define KELMORIA_PLATFORM_PROCESS_RUN_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/error.h"

namespace kelmoria::platform {

struct ProgramResult {
  // The exit status (0-255) when the program exited; -1 when a signal
  // ended it. On Windows the 32-bit exit code.
  int exit_code = -1;
  // The signal that ended it, or 0.
  int signal = 0;
  // Standard output and standard error as they interleaved, cut after
  // kMaxCapturedOutput bytes (the rest is read and dropped).
  std::string output;

  bool Succeeded() const { return signal == 0 && exit_code == 0; }
  // "exit status N" or "signal: <name>"; empty on success.
  std::string StatusText() const;
};

inline constexpr std::size_t kMaxCapturedOutput = 1 << 20;

// Runs `program` with `args` (argv[0] is `program` itself), captures its
// combined output and waits for it. Fails only when the program cannot be
// started ("exec: \"<program>\": executable file not found in $PATH" when
// the lookup finds nothing; "%PATH%" on Windows) or waited for; a non-zero
// exit is a result.
core::Result<ProgramResult> RunProgram(const std::string& program,
                                       const std::vector<std::string>& args);

// Starts `program` with `args` in a session of its own with its standard
// streams on /dev/null and does not wait for it. Returns its process id; the
// caller may reap it with waitpid, and a caller that exits leaves it to the
// system. Windows: a detached process (DETACHED_PROCESS, no console) in a
// process group of its own that inherits no handle of ours; there is
// nothing to reap.
core::Result<pid_t> StartDetachedProgram(const std::string& program,
                                         const std::vector<std::string>& args);

}  // namespace kelmoria::platform

#endif  // KELMORIA_PLATFORM_PROCESS_RUN_H_
