// Helpers shared by the logging tests only.
#ifndef KELMORIA_LOGGING_TESTING_TEST_UTIL_H_
#define KELMORIA_LOGGING_TESTING_TEST_UTIL_H_

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log_forwarder.h"
#include "core/open_flags.h"
#include "logging/record.h"
#include "logging/writer.h"

namespace kelmoria::logging::testing {

// Keeps every write, in order.
class MemoryWriter : public Writer {
 public:
  core::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
    return core::Error();
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can look through it without the lock while other threads go on
    // writing.
    return writes_;
  }
  std::string All() const {
    std::string all;
    // Goes through Writes(), which takes the lock itself; holding mu_ here as well would deadlock,
    // since std::mutex is not recursive.
    for (const auto& w : Writes()) all += w;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// Records every batch it is given; `on_forward` runs first, inside the call.
class RecordingForwarder : public core::LogForwarder {
 public:
  // Read without the lock, so set it before other threads can call ForwardLogBatch.
  std::function<void(const std::string&)> on_forward;

  core::Error ForwardLogBatch(const std::string& batch) override {
    // Runs outside the lock, so the hook may call Batches() without a deadlock; the current batch
    // is not in it yet.
    if (on_forward) on_forward(batch);
    {
      std::lock_guard lock(mu_);
      batches_.push_back(batch);
    }
    cv_.notify_all();
    return core::Error();
  }
  // Waits until at least `n` batches arrived; false at the deadline.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // The condition is tested before the first wait, so batches that arrived before the call count
    // too.
    return cv_.wait_for(lock, timeout, [&] { return batches_.size() >= n; });
  }
  std::vector<std::string> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> batches_;
};

// Sets TZ for the test's lifetime.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied before Set, because setenv may invalidate the pointer from getenv.
    // had_ tells an unset TZ from an empty one, so the destructor can unset it again.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    Set(tz);
  }
  ~ScopedTimeZone() { Set(had_ ? old_.c_str() : nullptr); }

 private:
  // Changes the environment of the whole process, then calls tzset so that local time conversions
  // pick up the new zone at once.
  static void Set(const char* tz) {
#ifdef _WIN32
    ::_putenv_s("TZ", tz ? tz : "");
    ::_tzset();
#else
    if (tz) {
      ::setenv("TZ", tz, 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
#endif
  }

  std::string old_;
  bool had_ = false;
};

// Sends a standard stream to a temporary file while alive.
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    // The process id separates test processes running side by side, and the counter separates
    // captures within one process.
    path_ = std::filesystem::temp_directory_path() /
            ("kelmoria-capture-" + std::to_string(::getpid()) + "-" + std::to_string(fd) + "-" +
             std::to_string(counter_++));
    int file =
        ::open(path_.string().c_str(), O_RDWR | O_CREAT | O_TRUNC | core::kOpenPrivate, 0600);
    // This duplicate keeps the original stream open while fd_ points to the file, and Restore
    // copies it back.
    saved_ = ::dup(fd_);
    ::dup2(file, fd_);
    ::close(file);
  }
  ~CaptureFd() {
    Restore();
    std::filesystem::remove(path_);
  }
  void Restore() {
    // saved_ is -1 once restored, so a test can call Restore early and the call in the destructor
    // then does nothing.
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  std::string Read() const {
    // Opened again by path, so reading starts at the beginning whatever the write position of fd_
    // is.
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  static inline int counter_ = 0;
  int fd_;
  int saved_ = -1;
  std::filesystem::path path_;
};

// Bytes are returned unchanged, without line end conversion. A file that cannot be opened gives an
// empty string, just like an empty file.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 2025-03-01T09:15:30Z, plus `ms` milliseconds.
inline std::chrono::system_clock::time_point FixedTime(int ms = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1740820530)) +
         std::chrono::milliseconds(ms);
}

// The fixed time makes whole lines predictable once ScopedTimeZone has set the zone.
inline Record MakeRecord(Level level, std::string msg, std::vector<Attr> attrs = {}) {
  return Record{FixedTime(), level, std::move(msg), std::move(attrs), {}};
}

}  // namespace kelmoria::logging::testing

#endif  // KELMORIA_LOGGING_TESTING_TEST_UTIL_H_
