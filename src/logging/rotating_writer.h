// RotatingFileWriter: appends to one log file; when a write would take it
// past the size limit, the file is renamed with its rotation time in UTC
// before the extension (agent.log -> agent-2025-03-01T10-15-30.123.log)
// and a new file is started. Rotated files beyond the count limit or older
// than the age limit are removed, and the rest gzip-compressed (".gz"),
// on a maintenance thread the writer owns, so a write never waits for
// compression. Thread-safe: writes are serialised under the writer's lock.
#ifndef KELMORIA_LOGGING_ROTATING_WRITER_H_
#define KELMORIA_LOGGING_ROTATING_WRITER_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "logging/writer.h"

namespace kelmoria::logging {

struct RotatingFileOptions {
  std::string path;               // empty: no file, every write fails
  int64_t max_size_bytes = 0;     // 0 or less: 100 MiB
  std::chrono::hours max_age{0};  // 0: no age limit
  int64_t max_files = 0;          // rotated files kept; 0: no limit
  bool compress = false;
  core::Clock* clock = nullptr;  // rotation names and ages; the real clock when null
};

class RotatingFileWriter : public Writer {
 public:
  explicit RotatingFileWriter(RotatingFileOptions opts);
  ~RotatingFileWriter() override;  // stops maintenance, closes the file
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Opens the file now, as the first write does otherwise; the error names
  // the file and why it cannot be opened. A failed open is tried again at
  // the next write.
  core::Error Open();

  // A line longer than the size limit still goes whole into a new file.
  core::Error Write(std::string_view data) override;

  // Blocks until the removal and compression requested by every rotation
  // so far has run.
  void WaitForMaintenance();

  const std::string& path() const { return path_; }

 private:
  core::Error OpenLocked(size_t incoming) KELMORIA_REQUIRES(mu_);
  core::Error RotateLocked() KELMORIA_REQUIRES(mu_);
  void RequestMaintenance() KELMORIA_EXCLUDES(mill_mu_);
  void MaintenanceLoop(std::stop_token stop);
  void Maintain();

  const RotatingFileOptions opts_;
  const std::string path_;
  const int64_t max_size_;  // bytes
  core::Clock& clock_;

  // Held across each whole write; a rotation asks for maintenance under it.
  core::Mutex mu_ KELMORIA_ACQUIRED_BEFORE(mill_mu_);
  int fd_ KELMORIA_GUARDED_BY(mu_) = -1;
  int64_t size_ KELMORIA_GUARDED_BY(mu_) = 0;

  core::Mutex mill_mu_;
  core::CondVar mill_cv_;                                 // a round was asked for or served
  uint64_t requested_ KELMORIA_GUARDED_BY(mill_mu_) = 0;  // maintenance rounds asked for
  uint64_t done_ KELMORIA_GUARDED_BY(mill_mu_) = 0;       // rounds whose request has been served
  std::jthread mill_;  // last: starts after every field above exists
};

}  // namespace kelmoria::logging

#endif  // KELMORIA_LOGGING_ROTATING_WRITER_H_
