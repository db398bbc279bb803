#include "platform/durable_file.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <optional>
#include <utility>

#include "platform/windows/win_util.h"

namespace kelmoria::platform {

namespace {

HANDLE OsHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

core::Error FileError(std::string_view op, std::string_view path, DWORD code) {
  return core::Errorf("{} {}: {}", op, path, win::ErrorText(code));
}

// The whole file: a lock on every byte that exists or ever will.
void WholeFile(OVERLAPPED* ov) { *ov = OVERLAPPED{}; }

// Full access for the owner, SYSTEM and the Administrators, nothing
// inherited from the folder: what mode 0600 is to a POSIX file.
constexpr wchar_t kOwnerOnly[] = L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)";
// The same for a folder, handed down to the files and folders made inside.
constexpr wchar_t kOwnerOnlyFolder[] = L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// A security descriptor made from SDDL text, freed with the object.
class Descriptor {
 public:
  static core::Result<Descriptor> FromText(const wchar_t* sddl, std::string_view op,
                                           std::string_view path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd,
                                                                nullptr)) {
      return core::Unexpected(FileError(op, path, ::GetLastError()));
    }
    return Descriptor(sd);
  }
  Descriptor(Descriptor&& o) noexcept : sd_(std::exchange(o.sd_, nullptr)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  explicit Descriptor(PSECURITY_DESCRIPTOR sd) : sd_(sd) {}
  PSECURITY_DESCRIPTOR sd_;
};

}  // namespace

core::Result<int> CreateNewFile(const std::string& path, bool owner_only, bool* taken) {
  *taken = false;
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.bInheritHandle = FALSE;
  std::optional<Descriptor> sd;
  if (owner_only) {
    auto made = Descriptor::FromText(kOwnerOnly, "open", path);
    if (!made) return core::Unexpected(made.error());
    sd.emplace(std::move(*made));
    sa.lpSecurityDescriptor = sd->get();
  }
  // CREATE_NEW fails on any existing entry, a link or a junction included,
  // and never follows one.
  HANDLE h = ::CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD err = ::GetLastError();
  if (h == INVALID_HANDLE_VALUE) {
    *taken = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS;
    return core::Unexpected(FileError("open", path, err));
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return core::Unexpected(FileError("open", path, ERROR_TOO_MANY_OPEN_FILES));
  }
  return fd;
}

core::Error CreatePrivateFolder(const std::string& path, unsigned) {
  auto sd = Descriptor::FromText(kOwnerOnlyFolder, "create folder", path);
  if (!sd) return sd.error();
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  if (!::CreateDirectoryW(win::Widen(path).c_str(), &sa) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return FileError("create folder", path, ::GetLastError());
  }
  return core::Error();
}

core::Error RestrictFolder(const std::string& path, unsigned) {
  auto sd = Descriptor::FromText(kOwnerOnlyFolder, "restrict folder", path);
  if (!sd) return sd.error();
  // The descriptor's protection mark stops the parent's list from being
  // inherited any longer. Set on the folder alone: what is inside keeps
  // its own list.
  if (!::SetFileSecurityW(win::Widen(path).c_str(), DACL_SECURITY_INFORMATION, sd->get())) {
    return FileError("restrict folder", path, ::GetLastError());
  }
  return core::Error();
}

core::Result<int> OpenForAppend(const std::string& path) {
  // Opened as the entry it is (a reparse point is not followed), then
  // refused when it is a link, a junction or a folder.
  HANDLE h = ::CreateFileW(win::Widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::Unexpected(FileError("open", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    return core::Unexpected(FileError("open", path, err));
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(h);
    return core::Unexpected(FileError("open", path, ERROR_CANT_ACCESS_FILE));
  }
  const int fd =
      ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return core::Unexpected(FileError("open", path, ERROR_TOO_MANY_OPEN_FILES));
  }
  return fd;
}

core::Error SyncFile(int fd, const std::string& path) {
  HANDLE h = OsHandle(fd);
  if (h == INVALID_HANDLE_VALUE) return FileError("sync", path, ERROR_INVALID_HANDLE);
  if (!::FlushFileBuffers(h)) return FileError("sync", path, ::GetLastError());
  return core::Error();
}

core::Error RenameOver(const std::string& from, const std::string& to) {
  // Write-through: the call returns once the rename is on disk, which is
  // what syncing the folder achieves on POSIX.
  if (!::MoveFileExW(win::Widen(from).c_str(), win::Widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return FileError("rename", from + " " + to, ::GetLastError());
  }
  return core::Error();
}

core::Error SyncFolder(const std::string&) { return core::Error(); }

const core::Error& ErrLockHeld() {
  static const core::Error* err = new core::Error("the lock is held by another holder");
  return *err;
}

namespace {

// LockFileEx locks belong to the handle: a second open in this process
// contends like another process does.
core::Result<int> LockFile(const std::string& name, bool wait) {
  int fd = -1;
  // Shared for reading and writing: the lock, not the sharing mode, is what
  // makes the second writer wait.
  const errno_t rc =
      ::_wsopen_s(&fd, win::Widen(name).c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                  _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (rc != 0 || fd < 0) return core::Unexpected(FileError("open", name, ::GetLastError()));
  OVERLAPPED ov;
  WholeFile(&ov);
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (!::LockFileEx(OsHandle(fd), flags, 0, MAXDWORD, MAXDWORD, &ov)) {
    const DWORD err = ::GetLastError();
    ::_close(fd);
    if (err == ERROR_LOCK_VIOLATION)
      return core::Unexpected(core::Error(FileError("lock", name, err).Message(), ErrLockHeld()));
    return core::Unexpected(FileError("lock", name, err));
  }
  return fd;
}

}  // namespace

core::Result<WriterLock> WriterLock::Acquire(const std::string& target) {
  auto fd = LockFile(target + ".lock", true);
  if (!fd) return core::Unexpected(fd.error());
  return WriterLock(*fd);
}

core::Result<WriterLock> WriterLock::TryAcquire(const std::string& target) {
  auto fd = LockFile(target + ".lock", false);
  if (!fd) return core::Unexpected(fd.error());
  return WriterLock(*fd);
}

WriterLock::WriterLock(WriterLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
  if (this != &other) {
    WriterLock gone(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Unlocked before the close: the system releases a closed handle's locks
// only when it gets round to it, and the next writer should not wait for that.
WriterLock::~WriterLock() {
  if (fd_ < 0) return;
  OVERLAPPED ov;
  WholeFile(&ov);
  ::UnlockFileEx(OsHandle(fd_), 0, MAXDWORD, MAXDWORD, &ov);
  ::_close(fd_);
}

}  // namespace kelmoria::platform
