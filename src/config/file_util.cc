#include "config/file_util.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/random.h"

namespace kelmoria::config {

core::Error OsError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return core::Errorf("{} {}: {}", op, path, reason);
}

core::Result<std::string> AbsolutePath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return core::Unexpected(core::Error(ec.message()));
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

core::Result<FileStatus> StatFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileStatus{};
    return core::Unexpected(OsError("stat", path, errno));
  }
  return FileStatus{.exists = true, .permissions = st.st_mode & 07777};
}

core::Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Unexpected(OsError("open", path, errno));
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
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return OsError("mkdir", path, ENOTDIR);
  }
  const std::string parent = DirName(path);
  if (parent != path) {
    if (core::Error err = MakeDirs(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return OsError("mkdir", path, errno);
  return {};
}

namespace {

// WriteFileWithExactMode, telling apart a name that is taken (*taken, the
// file is not ours) from a failure after the create (*created, the partial
// file is ours).
core::Error WriteExclusive(const std::string& path, std::string_view data, mode_t mode, bool* taken,
                           bool* created) {
  *taken = false;
  *created = false;
  // Owner-only until the content is complete; the final mode comes after.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *taken = errno == EEXIST;
    return OsError("open", path, errno);
  }
  *created = true;
  auto fail = [&](std::string_view op) {
    const int err = errno;
    ::close(fd);
    return OsError(op, path, err);
  };
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) return OsError("close", path, errno);
  return {};
}

}  // namespace

core::Error WriteFileWithExactMode(const std::string& path, std::string_view data, mode_t mode) {
  bool taken, created;
  return WriteExclusive(path, data, mode, &taken, &created);
}

core::Result<std::string> WriteTempFile(const std::string& target, std::string_view data,
                                        mode_t mode) {
  std::string name = fmt::format("{}.tmp.{}", target, ::getpid());
  // A name left by an earlier run with this process id is removed only
  // when it is a plain file of ours; anything else (a link, someone else's
  // file) is left alone and a fresh name is used.
  struct stat st;
  if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    ::unlink(name.c_str());
  }
  core::Error last;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (attempt > 0) {
      auto suffix = core::SecureRandomString(8, "abcdefghijklmnopqrstuvwxyz0123456789");
      if (!suffix) return core::Unexpected(suffix.error());
      name = fmt::format("{}.tmp.{}.{}", target, ::getpid(), *suffix);
    }
    bool taken = false, created = false;
    last = WriteExclusive(name, data, mode, &taken, &created);
    if (!last) return name;
    if (created) ::unlink(name.c_str());
    if (!taken) return core::Unexpected(last);
  }
  return core::Unexpected(last);
}

core::Error SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OsError("open", dir, errno);
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return OsError("sync", dir, err);
  }
  ::close(fd);
  return {};
}

core::Result<std::string> FollowLinks(const std::string& path) {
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
}

}  // namespace kelmoria::config
