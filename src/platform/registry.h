// The part of the Windows registry the installer actions use: open a key,
// list its subkeys, read a text value, delete a value, close the key.
// Windows access masks are kept, so a caller states what it needs and a
// key opened for reading refuses a delete as Windows does.
//
// On Linux the registry is a folder tree (NewFileRegistry): under its root
// folder one folder per root key ("HKEY_LOCAL_MACHINE"), a key is a folder,
// a subkey a child folder, and a text value a regular file whose bytes are
// the value's data. Key and value names match without regard to ASCII case,
// as on Windows. HostRegistry() roots it at $KELMORIA_REGISTRY_ROOT; with
// the variable unset the host has no registry and every open fails with
// ErrRegistryNotFound.
//
// On Windows HostRegistry() is the system's registry (RegOpenKeyExW and
// friends, the 64-bit view); the file registry stays available for tests.
// Text values are REG_SZ or REG_EXPAND_SZ (returned unexpanded); a value of
// another type fails with the system's "unsupported type" error. Failures
// the system reports as file not found, access denied or invalid handle are
// the three errors below; others carry the system's text.
//
// A Registry may be shared between threads; a RegistryKey belongs to one
// caller at a time.
#ifndef KELMORIA_PLATFORM_REGISTRY_H_
#define KELMORIA_PLATFORM_REGISTRY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kelmoria::platform {

inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeySetValue = 0x0002;
inline constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr uint32_t kKeyRead = 0x20019;
inline constexpr uint32_t kKeyWrite = 0x20006;

enum class RegistryRoot { kLocalMachine };

// Failures, worded as Windows words them, matched by identity.
const core::Error& ErrRegistryNotFound();       // "The system cannot find the file specified."
const core::Error& ErrRegistryAccessDenied();   // "Access is denied."
const core::Error& ErrRegistryInvalidHandle();  // "The handle is invalid."

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // The names of the key's direct subkeys, sorted.
  virtual core::Result<std::vector<std::string>> SubKeyNames() = 0;
  // The data of a text value; ErrRegistryNotFound when there is none.
  virtual core::Result<std::string> GetStringValue(std::string_view name) = 0;
  virtual core::Error DeleteValue(std::string_view name) = 0;
  // Releases the key; every later call, Close included, fails with
  // ErrRegistryInvalidHandle.
  virtual core::Error Close() = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // `path` is a key path below `root` with "\" between names. The caller
  // owns the key and closes it.
  virtual core::Result<std::unique_ptr<RegistryKey>> OpenKey(RegistryRoot root,
                                                             std::string_view path,
                                                             uint32_t access) = 0;
};

enum class RegistryOp { kOpen, kEnumerate, kReadValue, kDeleteValue, kClose };

struct FileRegistryOptions {
  // Called before every operation with the key's path as opened (and the
  // value name, or empty); a non-empty error is returned instead of doing
  // the operation. Lets tests make any single step fail.
  std::function<core::Error(RegistryOp op, std::string_view key_path, std::string_view value)>
      inject_failure;
};

std::unique_ptr<Registry> NewFileRegistry(std::string root_folder,
                                          FileRegistryOptions options = {});

// The registry of this host (see the top of this file).
std::unique_ptr<Registry> HostRegistry();

#ifdef _WIN32
// The system's registry, whatever the environment says.
std::unique_ptr<Registry> NewWindowsRegistry();
#endif

}  // namespace kelmoria::platform

#endif  // KELMORIA_PLATFORM_REGISTRY_H_
