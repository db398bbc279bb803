// Log capture for tests. LogRecorder<Entry> is a handler that keeps one
// Entry per record, of every level, in arrival order; ScopedLogCapture
// installs one as the process default logger and puts the previous logger
// back when it goes (or at Restore()). A recorder may be written by any
// thread and read by any other; the scoped capture belongs to one test.
#ifndef KELMORIA_TESTSUPPORT_LOG_CAPTURE_H_
#define KELMORIA_TESTSUPPORT_LOG_CAPTURE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "logging/logger.h"
#include "logging/record.h"

namespace kelmoria::testsupport {

// The level, message and attributes of one record, as logged.
struct LogEntry {
  explicit LogEntry(const logging::Record& r)
      : level(r.level), message(r.message), attrs(r.attrs) {}

  logging::Level level;
  std::string message;
  std::vector<logging::Attr> attrs;
};

// The text of a string, error or integer value (resolved first);
// nullopt for any other kind, whose text each capture chooses.
inline std::optional<std::string> ScalarText(const logging::Value& raw) {
  logging::Value v = raw.Resolve();
  switch (v.kind()) {
    case logging::Value::Kind::kString:
      return v.AsString();
    case logging::Value::Kind::kError:
      return v.AsError().Message();
    case logging::Value::Kind::kInt64:
      return std::to_string(v.AsInt64());
    case logging::Value::Kind::kUint64:
      return std::to_string(v.AsUint64());
    default:
      return std::nullopt;
  }
}

// The level, message and attributes of one record, each attribute as the
// text ScalarText gives it ("<other>" for other kinds).
struct TextEntry {
  explicit TextEntry(const logging::Record& r) : level(r.level), message(r.message) {
    for (const auto& a : r.attrs) attrs[a.key] = ScalarText(a.value).value_or("<other>");
  }
  // The attribute's text; "<absent>" when the record has none of that key.
  std::string At(const std::string& key) const {
    auto it = attrs.find(key);
    return it == attrs.end() ? "<absent>" : it->second;
  }

  logging::Level level;
  std::string message;
  std::map<std::string, std::string> attrs;
};

// `Entry` is made from the record (`Entry(const logging::Record&)`) and has
// `level` and `message` members.
template <typename Entry = LogEntry>
class LogRecorder : public logging::Handler {
 public:
  bool Enabled(logging::Level) const override { return true; }
  core::Error Handle(const logging::Record& r) override {
    Entry entry(r);
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    cv_.notify_all();
    return core::Error();
  }
  logging::HandlerPtr WithAttrs(const std::vector<logging::Attr>&) override {
    return shared_from_this();
  }
  logging::HandlerPtr WithGroup(const std::string&) override { return shared_from_this(); }

  std::vector<Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Everything kept so far; the recorder starts empty again.
  std::vector<Entry> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }
  std::vector<Entry> Find(const std::string& message) const {
    std::lock_guard lock(mu_);
    std::vector<Entry> out;
    for (const auto& e : entries_) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  std::vector<Entry> AtLeast(logging::Level level) const {
    std::lock_guard lock(mu_);
    std::vector<Entry> out;
    for (const auto& e : entries_) {
      if (e.level >= level) out.push_back(e);
    }
    return out;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  size_t Count(const std::string& message) const {
    std::lock_guard lock(mu_);
    return CountLocked(message);
  }
  // True once `message` was logged at least `n` times within `timeout`.
  bool WaitFor(const std::string& message, size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return CountLocked(message) >= n; });
  }

 private:
  size_t CountLocked(const std::string& message) const {
    size_t seen = 0;
    for (const auto& e : entries_) seen += e.message == message;
    return seen;
  }

  mutable std::mutex mu_;  // guards entries_
  mutable std::condition_variable cv_;
  std::vector<Entry> entries_;
};

// Installs a `Recorder` (a LogRecorder or one built on it) as the process
// default logger for its lifetime. Make it before, and so end it after,
// everything in the test that runs threads which log (a fixture declares it
// first): a thread still logging while it puts the previous logger back
// would write its records into the next test's capture.
template <typename Recorder = LogRecorder<>>
class ScopedLogCapture {
 public:
  ScopedLogCapture()
      : previous_(logging::DefaultLogger()), recorder_(std::make_shared<Recorder>()) {
    logging::SetDefaultLogger(logging::Logger(recorder_));
  }
  ~ScopedLogCapture() { Restore(); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  // Puts the previous default logger back now; what was recorded stays
  // readable. Later calls do nothing.
  void Restore() {
    if (!previous_) return;
    logging::SetDefaultLogger(*previous_);
    previous_.reset();
  }
  Recorder* operator->() const { return recorder_.get(); }
  Recorder& operator*() const { return *recorder_; }

 private:
  std::optional<logging::Logger> previous_;
  std::shared_ptr<Recorder> recorder_;
};

}  // namespace kelmoria::testsupport

#endif  // KELMORIA_TESTSUPPORT_LOG_CAPTURE_H_
