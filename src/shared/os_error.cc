/*
 * Wraps POSIX file calls so that a failure comes back as a core::Error naming the operation, the
 * path and the system's reason. The read, write and directory helpers pass their errno values to
 * OsError, which also marks a missing file. Both file loops retry when a signal interrupts them,
 * and close the descriptor on every way out.
 */
#include "shared/os_error.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "shared/version.h"

namespace kelmoria::shared {

// Gives texts such as "open /a/b: no such file or directory". ENOENT alone also carries
// ErrNotExist, which sets a missing file apart from other failures.
core::Error OsError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text = fmt::format("{} {}: {}", op, path, reason);
  if (err == ENOENT) return core::Error(std::move(text), ErrNotExist());
  return core::Error(std::move(text));
}

core::Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Unexpected(OsError("open", path, errno));
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return core::Unexpected(OsError("read", path, e));
    }
    if (n == 0) break;
    // Tested before the append, so out never outgrows the limit: with max_bytes 5000, a file of
    // 5000 bytes passes and one of 5001 is refused.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return core::Unexpected(core::Errorf("read {}: file too large", path));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

core::Error WriteWholeFile(const std::string& path, std::string_view data, mode_t mode) {
  struct stat st;
  // Removes a link instead of writing through it; O_NOFOLLOW then fails the open if another link
  // has appeared in between.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return OsError("open", path, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return OsError("write", path, e);
    }
    // write may take fewer bytes than asked, so the next pass resumes after them.
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return OsError("close", path, errno);
  return core::Error();
}

// Climbs to the nearest existing ancestor, then creates downwards: with only "a" present, "a/b/c"
// makes "a/b" first.
core::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return core::Error();
    return OsError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (core::Error err = MkdirAll(path.substr(0, slash), mode)) return err;
  }
  // EEXIST passes because someone else may create the directory after the stat above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return OsError("mkdir", path, errno);
  return core::Error();
}

}  // namespace kelmoria::shared
