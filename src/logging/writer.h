// Byte sinks of the log outputs. A Writer takes one whole line per Write
// and serialises concurrent writes itself, so lines never interleave.
#ifndef KELMORIA_LOGGING_WRITER_H_
#define KELMORIA_LOGGING_WRITER_H_

#include <memory>
#include <string_view>

#include "core/error.h"
#include "core/mutex.h"

namespace kelmoria::logging {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or returns the error; a partial write is not
  // repeated by the caller. Safe for concurrent use.
  virtual core::Error Write(std::string_view data) = 0;
};

// Writes to a file descriptor it does not own (standard streams).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  core::Error Write(std::string_view data) override;

 private:
  const int fd_;
  core::Mutex mu_;  // one whole line per write, even past PIPE_BUF
};

// Process-wide writers of the standard streams, shared so every output on
// the same stream takes the same lock.
std::shared_ptr<Writer> StderrWriter();
std::shared_ptr<Writer> StdoutWriter();

}  // namespace kelmoria::logging

#endif  // KELMORIA_LOGGING_WRITER_H_
