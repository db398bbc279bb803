// What the Windows platform tests share: the child program's path, reading
// a pipe to its end, and a folder of the test's own.
#ifndef KELMORIA_PLATFORM_WINDOWS_TEST_UTIL_H_
#define KELMORIA_PLATFORM_WINDOWS_TEST_UTIL_H_

#include <windows.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "platform/pipe_end.h"
#include "platform/windows/win_util.h"

namespace kelmoria::platform::testing {

// platform_windows_test_child.exe, which the build puts beside the test.
inline std::string ChildProgram() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::filesystem::path p(std::wstring(self, n));
  return win::Narrow((p.parent_path() / L"platform_windows_test_child.exe").wstring());
}

inline std::string ReadToEnd(PipeEnd end) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ReadPipe(end, buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

class TestFolder {
 public:
  TestFolder() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("kelmoria win " + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TestFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const {
    return win::Narrow((path_ / name).wstring());
  }
  std::string str() const { return win::Narrow(path_.wstring()); }

 private:
  std::filesystem::path path_;
};

}  // namespace kelmoria::platform::testing

#endif  // KELMORIA_PLATFORM_WINDOWS_TEST_UTIL_H_
