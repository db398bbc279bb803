#include "platform/process_arguments.h"

// <windows.h> first: shellapi.h relies on it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "platform/windows/win_util.h"

namespace kelmoria::platform {

std::vector<std::string> ProcessArguments() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return {};
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(win::Narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

}  // namespace kelmoria::platform
