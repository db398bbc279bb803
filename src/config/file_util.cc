#include "config/file_util.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <share.h>
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include "core/open_flags.h"
#include "core/random.h"
#include "platform/durable_file.h"

namespace kelmoria::config {

core::Error OsError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return core::Errorf("{} {}: {}", op, path, reason);
}

namespace {

#ifdef _WIN32
constexpr std::string_view kSeparators = "/\\";

// Paths are UTF-8; the wide calls take them without the code page's losses.
std::wstring Native(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
}

int OpenFile(const std::string& path, int flags) {
  int fd = -1;
  const errno_t rc = ::_wsopen_s(&fd, Native(path).c_str(), flags | core::kOpenPrivate, _SH_DENYNO,
                                 _S_IREAD | _S_IWRITE);
  if (rc != 0) errno = rc;
  return rc == 0 ? fd : -1;
}
#else
constexpr std::string_view kSeparators = "/";

int OpenFile(const std::string& path, int flags) {
  return ::open(path.c_str(), flags | core::kOpenPrivate);
}
#endif

bool IsSeparator(char c) { return kSeparators.find(c) != std::string_view::npos; }

}  // namespace

core::Result<std::string> AbsolutePath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return core::Unexpected(core::Error(ec.message()));
  std::string out = p.lexically_normal().string();
  // The root keeps its separator: "/" here, "C:\\" on Windows.
  const size_t root = p.root_path().string().size();
  while (out.size() > std::max<size_t>(root, 1) && IsSeparator(out.back())) out.pop_back();
  return out;
}

std::string DirName(std::string_view path) {
  const size_t slash = path.find_last_of(kSeparators);
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return std::string(path.substr(0, 1));
  // "C:\\x" lives in "C:\\", not in the drive's current folder "C:".
  if (slash == 2 && path[1] == ':' && kSeparators.size() > 1) return std::string(path.substr(0, 3));
  return std::string(path.substr(0, slash));
}

core::Result<FileStatus> StatFile(const std::string& path) {
#ifdef _WIN32
  struct _stat64 st;
  if (::_wstat64(Native(path).c_str(), &st) != 0) {
#else
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
#endif
    if (errno == ENOENT) return FileStatus{};
    return core::Unexpected(OsError("stat", path, errno));
  }
  return FileStatus{.exists = true, .permissions = static_cast<mode_t>(st.st_mode & 07777)};
}

const core::Error& ErrOpenFailed() {
  static const core::Error* err = new core::Error("the file could not be opened");
  return *err;
}

core::Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = OpenFile(path, O_RDONLY);
  if (fd < 0) {
    return core::Unexpected(core::Error(OsError("open", path, errno).Message(), ErrOpenFailed()));
  }
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return core::Unexpected(OsError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

core::Error MakeDirs(const std::string& path, mode_t mode) {
#ifdef _WIN32
  struct _stat64 st;
  if (::_wstat64(Native(path).c_str(), &st) == 0) {
#else
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
#endif
    if (S_ISDIR(st.st_mode)) return {};
    return OsError("mkdir", path, ENOTDIR);
  }
  const std::string parent = DirName(path);
  if (parent != path) {
    if (core::Error err = MakeDirs(parent, mode)) return err;
  }
#ifdef _WIN32
  // The folder takes the access its parent hands down.
  (void)mode;
  if (::_wmkdir(Native(path).c_str()) != 0 && errno != EEXIST) {
#else
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
#endif
    return OsError("mkdir", path, errno);
  }
  return {};
}

namespace {

// WriteFileWithExactMode, telling apart a name that is taken (*taken, the
// file is not ours) from a failure after the create (*created, the partial
// file is ours).
core::Error WriteExclusive(const std::string& path, std::string_view data, mode_t mode, bool* taken,
                           bool* created) {
  *created = false;
  // Owner-only until the content is complete; the final mode comes after.
  // Windows has no mode: a file meant for its owner alone keeps the
  // owner-only access it is created with.
  auto opened = platform::CreateNewFile(path, (mode & 077) == 0, taken);
  if (!opened) return opened.error();
  const int fd = *opened;
  *created = true;
  auto fail = [&](std::string_view op) {
    const int err = errno;
    ::close(fd);
    return OsError(op, path, err);
  };
  size_t done = 0;
  while (done < data.size()) {
#ifdef _WIN32
    const int chunk = static_cast<int>(std::min<size_t>(data.size() - done, 1u << 30));
    const int n = ::_write(fd, data.data() + done, static_cast<unsigned>(chunk));
#else
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
#ifndef _WIN32
  if (::fchmod(fd, mode) != 0) return fail("chmod");
#endif
  if (core::Error err = platform::SyncFile(fd, path)) {
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return OsError("close", path, errno);
  return {};
}

}  // namespace

core::Error WriteFileWithExactMode(const std::string& path, std::string_view data, mode_t mode) {
  bool created;
  return WriteFileWithExactMode(path, data, mode, &created);
}

core::Error WriteFileWithExactMode(const std::string& path, std::string_view data, mode_t mode,
                                   bool* created) {
  bool taken;
  return WriteExclusive(path, data, mode, &taken, created);
}

core::Result<std::string> WriteTempFile(const std::string& target, std::string_view data,
                                        mode_t mode) {
#ifdef _WIN32
  std::string name = fmt::format("{}.tmp.{}", target, ::_getpid());
  // A name that is taken gets a fresh one below: who owns a stale file is
  // not told as cheaply as on POSIX.
#else
  std::string name = fmt::format("{}.tmp.{}", target, ::getpid());
  // A name left by an earlier run with this process id is removed only
  // when it is a plain file of ours; anything else (a link, someone else's
  // file) is left alone and a fresh name is used.
  struct stat st;
  if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    ::unlink(name.c_str());
  }
#endif
  core::Error last;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (attempt > 0) {
      auto suffix = core::SecureRandomString(8, "abcdefghijklmnopqrstuvwxyz0123456789");
      if (!suffix) return core::Unexpected(suffix.error());
#ifdef _WIN32
      name = fmt::format("{}.tmp.{}.{}", target, ::_getpid(), *suffix);
#else
      name = fmt::format("{}.tmp.{}.{}", target, ::getpid(), *suffix);
#endif
    }
    bool taken = false, created = false;
    last = WriteExclusive(name, data, mode, &taken, &created);
    if (!last) return name;
    if (created) RemoveFile(name);
    if (!taken) return core::Unexpected(last);
  }
  return core::Unexpected(last);
}

namespace {

// Whether a process of that id may still run: only a clear "no such
// process" counts as ended, so that a file of a live writer is never taken.
bool ProcessEnded(uint64_t pid) {
#ifdef _WIN32
  if (pid > MAXDWORD) return true;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  const bool ended = ::GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
  ::CloseHandle(h);
  return ended;
#else
  if (pid == 0 || pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return true;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

// The writer's process id in a name "<pid>" or "<pid>.<suffix>" (the part
// after "<target>.tmp."), or nothing.
std::optional<uint64_t> TempFilePid(std::string_view rest) {
  const std::string_view digits = rest.substr(0, rest.find('.'));
  if (digits.empty() || (digits.size() < rest.size() && digits.size() + 1 == rest.size()))
    return std::nullopt;
  uint64_t pid = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

}  // namespace

void RemoveStaleTempFiles(const std::string& target) {
  namespace fs = std::filesystem;
  const std::string dir = DirName(target);
  const std::u8string u8 =
      fs::path(std::u8string(target.begin(), target.end())).filename().u8string();
  const std::string prefix = std::string(u8.begin(), u8.end()) + ".tmp.";
  std::error_code ec;
  fs::directory_iterator it(fs::path(std::u8string(dir.begin(), dir.end())), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::u8string name8 = it->path().filename().u8string();
    const std::string name(name8.begin(), name8.end());
    if (!name.starts_with(prefix)) continue;
    const std::optional<uint64_t> pid = TempFilePid(std::string_view(name).substr(prefix.size()));
    if (!pid || !ProcessEnded(*pid)) continue;
    const std::string path = dir + kPathSeparator + name;
#ifdef _WIN32
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
#else
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
#endif
    RemoveFile(path);
  }
}

void RemoveFile(const std::string& path) {
#ifdef _WIN32
  ::_wunlink(Native(path).c_str());
#else
  ::unlink(path.c_str());
#endif
}

core::Error SyncDir(const std::string& dir) { return platform::SyncFolder(dir); }

core::Result<std::string> FollowLinks(const std::string& path) {
#ifdef _WIN32
  // Symbolic links on Windows: the system follows them all when it opens the
  // file, and names the file it reached. Anything but a link, a missing file
  // or a link whose target is missing leaves `path` as it is.
  const DWORD attrs = ::GetFileAttributesW(Native(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return path;
  HANDLE h =
      ::CreateFileW(Native(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_CANT_RESOLVE_FILENAME)
      return core::Unexpected(OsError("resolve", path, ELOOP));
    return path;
  }
  std::wstring final(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()),
                                        VOLUME_NAME_DOS);
  if (n >= final.size()) {
    final.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()),
                                    VOLUME_NAME_DOS);
  }
  ::CloseHandle(h);
  if (n == 0 || n >= final.size()) return path;
  final.resize(n);
  // The system's form: \\?\C:\... for a drive, \\?\UNC\server\... for a share.
  if (final.starts_with(L"\\\\?\\UNC\\")) {
    final = L"\\\\" + final.substr(8);
  } else if (final.starts_with(L"\\\\?\\")) {
    final = final.substr(4);
  }
  const std::u8string out = std::filesystem::path(final).u8string();
  return std::string(out.begin(), out.end());
#else
  // The limit the kernel itself puts on links followed in one lookup.
  constexpr int kMaxLinks = 40;
  std::string current = path;
  for (int followed = 0; followed <= kMaxLinks; ++followed) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n;
    while ((n = ::readlink(current.c_str(), target.data(), target.size())) ==
           static_cast<ssize_t>(target.size())) {
      target.resize(target.size() * 2);  // the link grew since lstat
    }
    if (n <= 0) return current;
    target.resize(static_cast<size_t>(n));
    current = target[0] == '/' ? target : DirName(current) + "/" + target;
  }
  return core::Unexpected(OsError("resolve", path, ELOOP));
#endif
}

}  // namespace kelmoria::config
