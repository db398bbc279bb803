// Test support shared by the bus packages' tests: a log capture installed
// as the process default logger, and small stand-ins for settings and time.
#ifndef KELMORIA_BUS_TESTING_BUS_TEST_SUPPORT_H_
#define KELMORIA_BUS_TESTING_BUS_TEST_SUPPORT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "logging/logger.h"
#include "testsupport/log_capture.h"
#include "testsupport/static_agent_config.h"

namespace kelmoria::bus::testing {

struct CapturedRecord {
  explicit CapturedRecord(const logging::Record& r) : level(r.level), message(r.message) {
    for (const auto& a : r.attrs) attrs.emplace(a.key, a.value);
  }

  logging::Level level;
  std::string message;
  std::map<std::string, logging::Value> attrs;

  std::string Text(const std::string& key) const {
    auto it = attrs.find(key);
    if (it == attrs.end()) return "<absent>";
    return testsupport::ScalarText(it->second).value_or("<other>");
  }
  bool Has(const std::string& key) const { return attrs.contains(key); }
};

// Every record at every level, kept in order.
using CaptureHandler = testsupport::LogRecorder<CapturedRecord>;

// Installs a CaptureHandler as the default logger for its lifetime.
using ScopedLogCapture = testsupport::ScopedLogCapture<CaptureHandler>;

using StaticConfig = testsupport::StaticAgentConfig;

// Real wall time; SleepFor records the asked duration and returns at once.
class RecordingClock : public core::Clock {
 public:
  WallTime Now() const override { return core::RealClock().Now(); }
  MonoTime SteadyNow() const override { return core::RealClock().SteadyNow(); }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    return !stop.stop_requested();
  }
  std::vector<std::chrono::nanoseconds> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// A count that tests wait on with a deadline.
class Counter {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    value_ += n;
    cv_.notify_all();
  }
  int Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // True once the value reached `n` within `timeout`.
  bool WaitFor(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return value_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int value_ = 0;
};

// A unique inproc prefix per call, so buses of different tests never share
// process-wide names.
inline std::string UniquePrefix() {
  static std::atomic<int> n{0};
  return "inproc://bus-test-" + std::to_string(n.fetch_add(1)) + "/";
}

}  // namespace kelmoria::bus::testing

#endif  // KELMORIA_BUS_TESTING_BUS_TEST_SUPPORT_H_
