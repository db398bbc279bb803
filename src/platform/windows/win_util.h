// Small pieces every Windows file of the platform layer shares: text
// conversion between UTF-8 and the UTF-16 the wide API takes, the system's
// text for an error number, an owned HANDLE, and the null device. Internal
// to src/platform; stateless and thread-safe.
#ifndef KELMORIA_PLATFORM_WINDOWS_WIN_UTIL_H_
#define KELMORIA_PLATFORM_WINDOWS_WIN_UTIL_H_

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace kelmoria::platform::win {

// Invalid sequences become U+FFFD either way.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's message for `code` without the line break it ends with, as
// "The system cannot find the file specified."; "Windows error N" when the
// system has none.
std::string ErrorText(DWORD code);
// "<what>: <ErrorText(code)>".
core::Error CallError(std::string_view what, DWORD code);

// Owns one HANDLE (null and INVALID_HANDLE_VALUE both mean none).
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() { return std::exchange(h_, nullptr); }
  void Reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// The null device, inheritable (for a child's unused standard streams).
core::Result<UniqueHandle> OpenNul();

// An inheritable duplicate of one of our standard handles, or the null
// device when we have none (a service has none).
core::Result<UniqueHandle> InheritableStdHandle(DWORD which);

// A program named without a folder, looked up as Windows users expect: in
// each absolute folder of PATH, as given when it has an extension,
// otherwise with ".exe" and then ".com". The current folder is never
// searched, so a file planted there is never run. A name with a folder is
// returned as it is.
std::optional<std::wstring> FindProgram(std::string_view name);

// Runs CreateProcessW so that the child inherits exactly `inherit` (made
// inheritable by the caller) through PROC_THREAD_ATTRIBUTE_HANDLE_LIST and
// nothing else of ours, even while other threads start processes. `flags`
// gets EXTENDED_STARTUPINFO_PRESENT and CREATE_UNICODE_ENVIRONMENT added;
// `env` is a UTF-16 block or null for ours.
core::Error CreateProcessWithHandles(const std::wstring& application, std::wstring command_line,
                                     DWORD flags, const std::wstring* env, HANDLE std_in,
                                     HANDLE std_out, HANDLE std_err, PROCESS_INFORMATION* info);

// The UTF-16 environment block of "NAME=value" entries.
std::wstring EnvironmentBlock(const std::vector<std::string>& env);
// This process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

}  // namespace kelmoria::platform::win

#endif  // KELMORIA_PLATFORM_WINDOWS_WIN_UTIL_H_
