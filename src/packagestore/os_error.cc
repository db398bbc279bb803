/*
 * Reads, writes and creates files and folders for the package store and turns system failures into
 * errors of the form "open <path>: <reason>". On Windows, Win32 error codes are first mapped to
 * errno values, so both platforms share one way of building these texts. Paths are UTF-8
 * throughout and are widened just before a Windows call. Because the reason comes from an error
 * number passed in, each caller must capture that number before any clean-up call can overwrite
 * it.
 */
#include "packagestore/os_error.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/open_flags.h"
#include "packagestore/version.h"
#include "platform/durable_file.h"

namespace kelmoria::packagestore {

// Lowers the first letter of the system's text, so "No such file or directory" reads "no such file
// or directory" after the path. Only ENOENT also carries ErrNotExist, which lets callers recognise
// a missing file without comparing texts.
core::Error OsError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text = fmt::format("{} {}: {}", op, path, reason);
  if (err == ENOENT) return core::Error(std::move(text), ErrNotExist());
  return core::Error(std::move(text));
}

#ifdef _WIN32
std::wstring WidePath(std::string_view utf8) {
  // A zero length makes MultiByteToWideChar fail, so the empty path is answered here.
  if (utf8.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // The first call only measured: "C:\é" is 5 bytes but 4 wide characters. As the length was
  // passed explicitly, n counts no terminator; the wstring supplies its own.
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// A malformed name maps to ENOENT, so OsError marks it as not existing, like a missing file. Codes
// not listed become EIO.
int ErrnoOf(unsigned long windows_error) {
  switch (windows_error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

namespace {

int OpenFile(const std::string& path, int flags, int mode = _S_IREAD | _S_IWRITE) {
  int fd = -1;
  const errno_t rc =
      ::_wsopen_s(&fd, WidePath(path).c_str(), flags | core::kOpenPrivate, _SH_DENYNO, mode);
  // _wsopen_s returns its error; storing it in errno lets callers treat both platforms' OpenFile
  // alike.
  if (rc != 0) errno = rc;
  return rc == 0 ? fd : -1;
}

}  // namespace

// Looks at a link itself, not its target. Any failure, a denied access included, reads as "does
// not exist".
bool EntryExists(const std::string& path) {
  return ::GetFileAttributesW(WidePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}
#else
namespace {

int OpenFile(const std::string& path, int flags, mode_t mode = 0) {
  return ::open(path.c_str(), flags | core::kOpenPrivate, mode);
}

}  // namespace

bool EntryExists(const std::string& path) {
  struct stat st;
  // lstat does not follow a final link, so a dangling link still counts as an entry.
  return ::lstat(path.c_str(), &st) == 0;
}
#endif

// Counts bytes as they arrive instead of trusting a size read beforehand, so a file that grows
// meanwhile is still capped. Exactly max_bytes is accepted: with a limit of 5000, reads of 4096
// and 904 bytes pass, while 4096 and 905 fail before the second block is stored.
core::Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes) {
  int fd = OpenFile(path, O_RDONLY);
  if (fd < 0) return core::Unexpected(OsError("open", path, errno));
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      return core::Unexpected(OsError("read", path, e));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return core::Unexpected(core::Errorf("read {}: file too large", path));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Rewrites the file in place, so a failure after opening can leave it empty or partly written. On
// POSIX, `mode` counts only when the file is created; an existing file keeps its permissions.
core::Error WriteWholeFile(const std::string& path, std::string_view data, mode_t mode) {
#ifdef _WIN32
  // A symbolic link or junction (a reparse point) goes first; the file then
  // opens without following one, and anything but a plain file is refused.
  (void)mode;
  const std::wstring wide = WidePath(path);
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link to a folder is removed with RemoveDirectoryW, one to a file with DeleteFileW; both
    // leave the target alone. Their results can be ignored because a link still in place is
    // refused below with ELOOP.
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
      ::RemoveDirectoryW(wide.c_str());
    } else {
      ::DeleteFileW(wide.c_str());
    }
  }
  // OPEN_ALWAYS keeps existing content, so nothing is cut until the opened handle has been
  // checked.
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return OsError("open", path, ErrnoOf(::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(h);
    return OsError("open", path, ELOOP);
  }
  // A new handle is positioned at offset 0, so this empties the file.
  if (!::SetEndOfFile(h)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    return OsError("open", path, ErrnoOf(err));
  }
  // On success the descriptor owns the handle and closing it closes both; on failure the handle
  // must still be closed here.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return OsError("open", path, EMFILE);
  }
#else
  if (struct stat st; ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    ::unlink(path.c_str());
  }
  // O_NOFOLLOW fails with ELOOP if a link reappears after the unlink. It covers only the last part
  // of the path; links among the parent folders are followed.
  int fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
#endif
  if (fd < 0) return OsError("open", path, errno);
  size_t done = 0;
  // A write may take only part of the data, so the loop resumes at `done`. Empty data skips it and
  // leaves an empty file.
  while (done < data.size()) {
#ifdef _WIN32
    // _write returns an int, so chunks stop at 1 GiB: 2.5 GiB goes out as 1, 1 and 0.5.
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size() - done, 1u << 30));
    const int n = ::_write(fd, data.data() + done, chunk);
#else
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return OsError("write", path, e);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts.
  if (::close(fd) != 0) return OsError("close", path, errno);
  return core::Error();
}

// Climbs to the nearest existing folder, then creates downwards as the calls return: with only /a
// present, /a/b/c makes /a/b and then /a/b/c. Folders that already exist keep their mode.
core::Error MkdirAll(const std::string& path, mode_t mode) {
#ifdef _WIN32
  const DWORD attrs = ::GetFileAttributesW(WidePath(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return core::Error();
    return OsError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of("/\\");
  // "C:\\x" stops at the drive's root.
  if (slash != std::string::npos && slash > 0 && !(slash == 2 && path[1] == ':')) {
    if (core::Error err = MkdirAll(path.substr(0, slash), mode)) return err;
  }
  // A mode that grants others nothing asks for the owner-only access list;
  // otherwise the folder takes the access its parent hands down.
  if ((mode & 07) == 0) {
    // Only the last three bits decide: 0700 and 0750 both come here, while 0755 leaves 5 and takes
    // the other branch.
    if (core::Error err = platform::CreatePrivateFolder(path, mode)) return err;
  } else if (!::CreateDirectoryW(WidePath(path).c_str(), nullptr) &&
             ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return OsError("mkdir", path, ErrnoOf(::GetLastError()));
  }
#else
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return core::Error();
    return OsError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (core::Error err = MkdirAll(path.substr(0, slash), mode)) return err;
  }
  // EEXIST is accepted because another process may create the folder after the stat above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return OsError("mkdir", path, errno);
#endif
  return core::Error();
}

}  // namespace kelmoria::packagestore
