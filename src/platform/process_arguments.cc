#include "platform/process_arguments.h"

#include <fstream>
#include <iterator>

namespace kelmoria::platform {

std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> args;
  size_t start = 0;
  // Every argument ends with a NUL, the last one included.
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(text.substr(start, end - start));
  }
  return args;
}

}  // namespace kelmoria::platform
