/*
 * Wraps the Win32 calls for text conversion, error messages, standard handles, program lookup and
 * process creation. Widen and Narrow carry text between UTF-8 and UTF-16 for the other functions.
 * To start a child, a caller can take streams from InheritableStdHandle or OpenNul, build a block
 * with EnvironmentBlock and pass them to CreateProcessWithHandles. No state is kept between calls.
 */
#include "platform/windows/win_util.h"

#include <algorithm>

namespace kelmoria::platform::win {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures, the second fills the buffer. With an explicit input length n
  // counts no terminator, and a failed measurement gives 0 and so an empty result.
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the text and stores its address in buf, hence the cast of &buf and the
  // LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are
  // passed for them.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf),
      0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = Narrow(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

core::Error CallError(std::string_view what, DWORD code) {
  return core::Errorf("{}: {}", what, ErrorText(code));
}

core::Result<UniqueHandle> OpenNul() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::Unexpected(CallError("open NUL", ::GetLastError()));
  return UniqueHandle(h);
}

core::Result<UniqueHandle> InheritableStdHandle(DWORD which) {
  HANDLE ours = ::GetStdHandle(which);
  if (ours == nullptr || ours == INVALID_HANDLE_VALUE) return OpenNul();
  // The copy belongs to the caller, who can close it without closing our own stream.
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    // A pseudo console handle of older systems cannot be duplicated; the
    // child then gets the null device rather than nothing.
    return OpenNul();
  }
  return UniqueHandle(copy);
}

std::optional<std::wstring> FindProgram(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // A colon counts as a folder too, so "C:tool" is returned unsearched; whether the file exists is
  // not checked here.
  if (name.find_first_of("\\/:") != std::string_view::npos) return Widen(name);
  std::vector<std::wstring> candidates;
  const std::wstring wide = Widen(name);
  if (name.find('.') != std::string_view::npos) {
    candidates.push_back(wide);
  } else {
    candidates.push_back(wide + L".exe");
    candidates.push_back(wide + L".com");
  }
  // This size includes the terminator, while the second call returns the length without it, so the
  // resize drops the extra unit.
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring path(n, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), n));
  size_t start = 0;
  // start moves past the separator before the continue below, so skipped entries still advance.
  // For "C:\a;D:\b" (length 9) end is 4, then 9, and start becomes 5, then 10, which ends the
  // loop.
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring folder = path.substr(start, end - start);
    start = end + 1;
    folder.erase(std::remove(folder.begin(), folder.end(), L'"'), folder.end());
    // Only absolute folders: "C:\..." or "\\server\...".
    const bool absolute =
        (folder.size() >= 3 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/')) ||
        (folder.size() >= 2 && folder[0] == L'\\' && folder[1] == L'\\');
    if (!absolute) continue;
    if (folder.back() != L'\\' && folder.back() != L'/') folder.push_back(L'\\');
    // Both extensions are tried in one folder before the next, so a ".com" in an earlier folder
    // wins over an ".exe" in a later one.
    for (const std::wstring& c : candidates) {
      const std::wstring full = folder + c;
      const DWORD attrs = ::GetFileAttributesW(full.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return full;
    }
  }
  return std::nullopt;
}

core::Error CreateProcessWithHandles(const std::wstring& application, std::wstring command_line,
                                     DWORD flags, const std::wstring* env, HANDLE std_in,
                                     HANDLE std_out, HANDLE std_err, PROCESS_INFORMATION* info) {
  // Output and error may share one handle; it is listed once, because CreateProcessW can refuse a
  // list with duplicates.
  std::vector<HANDLE> inherit;
  for (HANDLE h : {std_in, std_out, std_err}) {
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  // This call is expected to fail; it only reports the bytes a list with one attribute needs.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return CallError("InitializeProcThreadAttributeList", ::GetLastError());
  }
  // Declared after inherit and storage, so it is destroyed before them: the attribute list points
  // into the first and lives in the second.
  struct Delete {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~Delete() { ::DeleteProcThreadAttributeList(a); }
  } release{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return CallError("UpdateProcThreadAttribute", ::GetLastError());
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std_in;
  si.StartupInfo.hStdOutput = std_out;
  si.StartupInfo.hStdError = std_err;
  si.lpAttributeList = attrs;
  void* env_block = env == nullptr ? nullptr : const_cast<wchar_t*>(env->c_str());
  // CreateProcessW may write into the command line, so it gets our by-value copy. TRUE turns
  // inheritance on, and the handle list narrows it. On success the caller must close both handles
  // in info.
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                        env_block, nullptr, &si.StartupInfo, info)) {
    return core::Error(ErrorText(::GetLastError()));
  }
  return core::Error();
}

std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const std::string& entry : env) {
    // An empty entry would add a lone terminator, which reads as the end of the block and hides
    // later entries. {"A=1", "B=2"} becomes A=1, null, B=2, null, null.
    if (entry.empty()) continue;
    block += Widen(entry);
    block.push_back(L'\0');
  }
  // An empty block still needs its two terminators.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring_view entry(p);
    env.push_back(Narrow(entry));
    p += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

}  // namespace kelmoria::platform::win
