/*
 * Pushes each log line to a file descriptor under the writer's own lock, and hands out one shared
 * writer per standard stream.
 */
#include "logging/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelmoria::logging {

core::Error FdWriter::Write(std::string_view data) {
  core::MutexLock lock(mu_);
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Errorf("write {}: {}",
                          fd_ == 2   ? "stderr"
                          : fd_ == 1 ? "stdout"
                                     : "log",
                          std::strerror(errno));
    }
    // After a short write, say 60 of 100 bytes, the loop sends the remaining 40.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return core::Error();
}

std::shared_ptr<Writer> StderrWriter() {
  // Never deleted, so logging during process exit still has a writer.
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(2));
  return *w;
}

std::shared_ptr<Writer> StdoutWriter() {
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(1));
  return *w;
}

}  // namespace kelmoria::logging
