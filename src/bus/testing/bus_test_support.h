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

#include "core/agent_config_interface.h"
#include "core/clock.h"
#include "logging/logger.h"

namespace kelmoria::bus::testing {

struct CapturedRecord {
  logging::Level level;
  std::string message;
  std::map<std::string, logging::Value> attrs;

  std::string Text(const std::string& key) const {
    auto it = attrs.find(key);
    if (it == attrs.end()) return "<absent>";
    logging::Value v = it->second.Resolve();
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
        return "<other>";
    }
  }
  bool Has(const std::string& key) const { return attrs.contains(key); }
};

// Every record at every level, kept in order.
class CaptureHandler : public logging::Handler {
 public:
  bool Enabled(logging::Level) const override { return true; }
  core::Error Handle(const logging::Record& r) override {
    CapturedRecord c{r.level, r.message, {}};
    for (const auto& a : r.attrs) c.attrs.emplace(a.key, a.value);
    std::lock_guard lock(mu_);
    records_.push_back(std::move(c));
    return core::Error();
  }
  logging::HandlerPtr WithAttrs(const std::vector<logging::Attr>&) override {
    return shared_from_this();
  }
  logging::HandlerPtr WithGroup(const std::string&) override { return shared_from_this(); }

  std::vector<CapturedRecord> Find(const std::string& message) const {
    std::lock_guard lock(mu_);
    std::vector<CapturedRecord> out;
    for (const auto& r : records_) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  std::vector<CapturedRecord> AtLeast(logging::Level level) const {
    std::lock_guard lock(mu_);
    std::vector<CapturedRecord> out;
    for (const auto& r : records_) {
      if (r.level >= level) out.push_back(r);
    }
    return out;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return records_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<CapturedRecord> records_;
};

// Installs a CaptureHandler as the default logger for its lifetime.
class ScopedLogCapture {
 public:
  ScopedLogCapture()
      : previous_(logging::DefaultLogger()), handler_(std::make_shared<CaptureHandler>()) {
    logging::SetDefaultLogger(logging::Logger(handler_));
  }
  ~ScopedLogCapture() { logging::SetDefaultLogger(previous_); }
  CaptureHandler& operator*() const { return *handler_; }
  CaptureHandler* operator->() const { return handler_.get(); }

 private:
  logging::Logger previous_;
  std::shared_ptr<CaptureHandler> handler_;
};

class StaticConfig : public core::AgentConfigInterface {
 public:
  explicit StaticConfig(int rpc_timeout_seconds) : rpc_timeout_seconds_(rpc_timeout_seconds) {}
  std::string GetConfigFilePath() const override { return ""; }
  int GetHeartbeatIntervalSeconds() const override { return 30; }
  std::string GetPluginDir() const override { return ""; }
  int GetPluginStartTimeoutSeconds() const override { return 60; }
  std::vector<std::string> GetPlugins() const override { return {}; }
  int GetRpcDefaultTimeoutSeconds() const override { return rpc_timeout_seconds_; }

 private:
  int rpc_timeout_seconds_;
};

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
