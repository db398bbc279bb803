// The arguments this process was started with, read from the system rather
// than handed down from main, so that whatever runs the agent can log them.
// Stateless; thread-safe.
#ifndef KELMORIA_PLATFORM_PROCESS_ARGUMENTS_H_
#define KELMORIA_PLATFORM_PROCESS_ARGUMENTS_H_

#include <string>
#include <vector>

namespace kelmoria::platform {

// The program as started, then each argument. Linux: /proc/self/cmdline.
// Windows: the process's own command line (GetCommandLineW) split as the C
// runtime splits it. Empty when the system cannot say.
std::vector<std::string> ProcessArguments();

}  // namespace kelmoria::platform

#endif  // KELMORIA_PLATFORM_PROCESS_ARGUMENTS_H_
