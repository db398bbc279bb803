/*
 * Wraps the POSIX calls needed to replace a file so that it survives a crash, and to let one
 * writer at a time do it. To replace a file, use CreateNewFile, SyncFile, RenameOver and
 * SyncFolder in that order, so that the final name does not refer to contents that were not yet
 * flushed. WriterLock keeps other holders out through a separate lock file. Failures carry the
 * operation, the path and the system's reason.
 */
#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kelmoria::platform {

namespace {

core::Error OsError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return core::Errorf("{} {}: {}", op, path, reason);
}

}  // namespace

// O_EXCL makes an existing name fail instead of being reused, and `taken` lets the caller tell
// that case from other failures.
core::Result<int> CreateNewFile(const std::string& path, bool /*owner_only*/, bool* taken) {
  *taken = false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *taken = errno == EEXIST;
    return core::Unexpected(OsError("open", path, errno));
  }
  return fd;
}

core::Error CreatePrivateFolder(const std::string& path, unsigned posix_mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(posix_mode)) != 0 && errno != EEXIST) {
    return OsError("create folder", path, errno);
  }
  return core::Error();
}

core::Error RestrictFolder(const std::string& path, unsigned posix_mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return OsError("restrict folder", path, errno);
  // Only bits beyond posix_mode call for a change. With 0700, a folder at 0755 has the extra bits
  // 055 and is set to 0700, while one at 0500 has none and stays as it is.
  if ((st.st_mode & 07777 & ~posix_mode) != 0 &&
      ::chmod(path.c_str(), static_cast<mode_t>(posix_mode)) != 0) {
    return OsError("restrict folder", path, errno);
  }
  return core::Error();
}

core::Result<int> OpenForAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return core::Unexpected(OsError("open", path, errno));
  return fd;
}

core::Error SyncFile(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return OsError("sync", path, errno);
  return core::Error();
}

core::Error RenameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return OsError("rename", from + " " + to, errno);
  return core::Error();
}

core::Error SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OsError("open", folder, errno);
  core::Error err;
  // The message is built before close(), which may change errno.
  if (::fsync(fd) != 0) err = OsError("sync", folder, errno);
  ::close(fd);
  return err;
}

const core::Error& ErrLockHeld() {
  static const core::Error* err = new core::Error("the lock is held by another holder");
  return *err;
}

namespace {

// flock locks belong to the open file, not to the process: a second open
// in this process contends like another process does.
core::Result<int> LockFile(const std::string& name, bool wait) {
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::Unexpected(OsError("open", name, errno));
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    // Reached only without `wait`. ErrLockHeld() goes along so that callers can tell a busy lock
    // from a failed call.
    if (err == EWOULDBLOCK)
      return core::Unexpected(core::Error(OsError("lock", name, err).Message(), ErrLockHeld()));
    return core::Unexpected(OsError("lock", name, err));
  }
  return fd;
}

}  // namespace

// The lock is on target.lock and not on the target, because RenameOver puts a new file in the
// target's place and a lock on the old one would no longer keep anyone out.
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
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the only descriptor of the lock file releases the lock.
WriterLock::~WriterLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelmoria::platform
