#include "core/thread_name.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace kelmoria::core {

namespace {

// The longest prefix of `s` of at most `max` bytes that does not end inside
// a UTF-8 sequence.
std::string_view CutUtf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

#ifdef _WIN32
// SetThreadDescription exists from Windows 10 1607 on and is missing from
// older import libraries, so it is looked up at run time.
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// FARPROC goes through the generic function pointer type, which GCC accepts
// as a cast to any other function type.
template <typename Fn>
Fn Kernel32Proc(const char* proc) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(kernel32, proc)));
}
#endif

}  // namespace

void SetCurrentThreadName(std::string_view name) {
  const std::string cut(CutUtf8(name, kMaxThreadNameBytes));
#ifdef _WIN32
  static const auto set = Kernel32Proc<SetThreadDescriptionFn>("SetThreadDescription");
  if (set == nullptr) return;
  wchar_t wide[kMaxThreadNameBytes + 1] = {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, cut.data(), static_cast<int>(cut.size()), wide,
                                    static_cast<int>(kMaxThreadNameBytes));
  if (n == 0 && !cut.empty()) return;
  wide[n] = L'\0';
  set(GetCurrentThread(), wide);
#else
  pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

std::string CurrentThreadName() {
#ifdef _WIN32
  static const auto get = Kernel32Proc<GetThreadDescriptionFn>("GetThreadDescription");
  if (get == nullptr) return {};
  PWSTR wide = nullptr;
  if (FAILED(get(GetCurrentThread(), &wide)) || wide == nullptr) return {};
  std::string out;
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n > 1) {
    out.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
  }
  LocalFree(wide);
  return out;
#else
  char buf[kMaxThreadNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
#endif
}

std::string ThreadName(std::string_view prefix, std::string_view tag) {
  std::string out(CutUtf8(prefix, kMaxThreadNameBytes));
  if (tag.empty() || out.size() + 1 >= kMaxThreadNameBytes) return out;
  out += '-';
  out += CutUtf8(tag, kMaxThreadNameBytes - out.size());
  return out;
}

std::string_view InstanceTag(std::string_view instance_id) {
  const size_t dot = instance_id.rfind('.');
  return dot == std::string_view::npos ? instance_id : instance_id.substr(dot + 1);
}

}  // namespace kelmoria::core
