/*
 * Reads and deletes registry values behind the platform's registry interfaces. Opening a path
 * yields a key object that owns the system handle, and the access asked for at that point decides
 * which later calls succeed. Text crosses between UTF-16 and narrow strings at this boundary, and
 * system status codes become shared errors that callers can compare. Once a key is closed, its
 * methods return the invalid-handle error.
 */
#include "platform/registry.h"

#include <windows.h>

#include <algorithm>

#include "platform/windows/win_util.h"

namespace kelmoria::platform {

namespace {

// Three codes map to errors callers test with Is; any other carries just the system's message.
core::Error RegistryError(LSTATUS status) {
  switch (status) {
    case ERROR_FILE_NOT_FOUND:
      return ErrRegistryNotFound();
    case ERROR_ACCESS_DENIED:
      return ErrRegistryAccessDenied();
    case ERROR_INVALID_HANDLE:
      return ErrRegistryInvalidHandle();
    default:
      return core::Error(win::ErrorText(static_cast<DWORD>(status)));
  }
}

class WindowsKey : public RegistryKey {
 public:
  explicit WindowsKey(HKEY key) : key_(key) {}
  ~WindowsKey() override {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }

  core::Result<std::vector<std::string>> SubKeyNames() override {
    if (key_ == nullptr) return core::Unexpected(ErrRegistryInvalidHandle());
    DWORD count = 0;
    DWORD longest = 0;
    LSTATUS st = ::RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &count, &longest, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr);
    if (st != ERROR_SUCCESS) return core::Unexpected(RegistryError(st));
    std::vector<std::string> names;
    std::wstring name;
    for (DWORD i = 0;; ++i) {
      // Subkeys may be added between the query and the walk: grow on demand.
      name.resize(static_cast<size_t>(longest) + 1);
      // Reset on each pass, because the call takes the capacity with the terminator and overwrites
      // it with the name's length without one.
      DWORD len = static_cast<DWORD>(name.size());
      st = ::RegEnumKeyExW(key_, i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
      if (st == ERROR_NO_MORE_ITEMS) break;
      if (st == ERROR_MORE_DATA) {
        // Grows even from zero: 0 becomes 64, and 10 becomes 84.
        longest = longest * 2 + 64;
        // Cancels the loop's increment so the same index is retried. At index 0 the unsigned value
        // wraps and the increment brings it back to 0.
        --i;
        continue;
      }
      if (st != ERROR_SUCCESS) return core::Unexpected(RegistryError(st));
      names.push_back(win::Narrow(std::wstring_view(name.data(), len)));
    }
    // The system promises no order for subkeys, so sorting gives callers a stable one.
    std::sort(names.begin(), names.end());
    return names;
  }

  core::Result<std::string> GetStringValue(std::string_view name) override {
    if (key_ == nullptr) return core::Unexpected(ErrRegistryInvalidHandle());
    const std::wstring value_name = win::Widen(name);
    // Both text types are accepted, and RRF_NOEXPAND leaves references such as %ProgramFiles% as
    // stored. A value of another type fails with an error distinct from not found.
    constexpr DWORD kFlags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
    std::wstring data;
    DWORD size = 0;
    // The first pass has no buffer and only learns the size. A size of 12 bytes then gives 12 / 2
    // + 2 = 8 characters, offered as 16 bytes. The extra 2 keep the buffer non-empty even for size
    // 0, so a later success ends the loop.
    for (;;) {
      LSTATUS st = ::RegGetValueW(key_, nullptr, value_name.c_str(), kFlags, nullptr,
                                  data.empty() ? nullptr : data.data(), &size);
      if (st == ERROR_SUCCESS && !data.empty()) break;
      if (st != ERROR_SUCCESS && st != ERROR_MORE_DATA) return core::Unexpected(RegistryError(st));
      // A size query, or the value grew since it: make room and read again.
      data.assign(size / sizeof(wchar_t) + 2, L'\0');
      size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    }
    // The size counts the terminator the call always writes.
    data.resize(size / sizeof(wchar_t));
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    return win::Narrow(data);
  }

  core::Error DeleteValue(std::string_view name) override {
    if (key_ == nullptr) return ErrRegistryInvalidHandle();
    LSTATUS st = ::RegDeleteValueW(key_, win::Widen(name).c_str());
    return st == ERROR_SUCCESS ? core::Error() : RegistryError(st);
  }

  core::Error Close() override {
    if (key_ == nullptr) return ErrRegistryInvalidHandle();
    LSTATUS st = ::RegCloseKey(key_);
    // Cleared even when closing failed, so the destructor can't close the handle a second time.
    key_ = nullptr;
    return st == ERROR_SUCCESS ? core::Error() : RegistryError(st);
  }

 private:
  HKEY key_;  // null once closed
};

class WindowsRegistry : public Registry {
 public:
  core::Result<std::unique_ptr<RegistryKey>> OpenKey(RegistryRoot root, std::string_view path,
                                                     uint32_t access) override {
    HKEY base = nullptr;
    switch (root) {
      case RegistryRoot::kLocalMachine:
        base = HKEY_LOCAL_MACHINE;
        break;
    }
    HKEY key = nullptr;
    // The access mask goes to the system unchanged, so callers pass the system's own bits.
    LSTATUS st = ::RegOpenKeyExW(base, win::Widen(path).c_str(), 0, access, &key);
    if (st != ERROR_SUCCESS) return core::Unexpected(RegistryError(st));
    return std::unique_ptr<RegistryKey>(std::make_unique<WindowsKey>(key));
  }
};

}  // namespace

std::unique_ptr<Registry> NewWindowsRegistry() { return std::make_unique<WindowsRegistry>(); }

std::unique_ptr<Registry> HostRegistry() { return NewWindowsRegistry(); }

}  // namespace kelmoria::platform
