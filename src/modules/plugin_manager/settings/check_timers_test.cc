#include "modules/plugin_manager/settings/check_timers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/log_capture.h"

namespace kelmoria::modules::plugin_manager {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Draws the given values in turn, from the start again after the last.
class ScriptedRandom : public core::Random {
 public:
  explicit ScriptedRandom(std::vector<uint64_t> draws) : draws_(std::move(draws)) {}
  uint64_t Uint64() override {
    std::lock_guard lock(mu_);
    return draws_[next_++ % draws_.size()];
  }

 private:
  std::mutex mu_;
  std::vector<uint64_t> draws_;
  size_t next_ = 0;
};

constexpr uint64_t kLowest = 0;           // moves a wait down by the whole quarter
constexpr uint64_t kMiddle = 1ULL << 63;  // leaves a wait as it is

// A fake clock that also keeps every wait asked of it, in order. A wait is
// kept just before it begins: advance only once the sleeper is counted.
class RecordingClock : public core::FakeClock {
 public:
  bool SleepFor(nanoseconds d, std::stop_token stop = {}) override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    }
    cv_.notify_all();
    return FakeClock::SleepFor(d, std::move(stop));
  }
  // The waits asked so far, once there are at least `n` (or when 10 s pass).
  std::vector<nanoseconds> Waits(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return waits_.size() >= n; });
    return waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nanoseconds> waits_;
};

// The passes run, by trigger, with the fake time at which each ran.
class Passes {
 public:
  explicit Passes(core::Clock& clock) : clock_(clock) {}
  CheckTimers::Pass Fn() {
    return [this](const std::string& trigger) {
      std::lock_guard lock(mu_);
      runs_.push_back({trigger, clock_.SteadyNow()});
      cv_.notify_all();
    };
  }
  struct Run {
    std::string trigger;
    core::Clock::MonoTime at;
  };
  std::vector<Run> Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return runs_.size() >= n; });
    return runs_;
  }

 private:
  core::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Run> runs_;
};

logging::Logger Log() { return logging::NewModuleLogger("agent-core:plugin-manager"); }

TEST(CheckTimersTest, PeriodicWaitIsDrawnAnewForEveryRound) {
  testsupport::ScopedLogCapture<> logs;
  RecordingClock clock;
  ScriptedRandom random({kLowest, kMiddle});
  Passes passes(clock);
  const auto start = clock.SteadyNow();
  CheckTimers timers(clock, random, Log());
  timers.Start(24h, 0s, passes.Fn());

  // The first pass comes one jittered interval after start.
  EXPECT_EQ(clock.Waits(1), std::vector<nanoseconds>{18h});
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(18h);
  auto runs = passes.Wait(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].trigger, "periodic upgrade check");
  EXPECT_EQ(runs[0].at - start, 18h);

  EXPECT_EQ(clock.Waits(2), (std::vector<nanoseconds>{18h, 24h}));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(24h);
  runs = passes.Wait(2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].at - start, 42h);
  ASSERT_EQ(clock.Waits(3).size(), 3u);

  timers.Stop();
  EXPECT_EQ(passes.Wait(0).size(), 2u);
  EXPECT_EQ(logs->Count("starting periodic upgrade checker"), 1u);
  EXPECT_EQ(logs->Count("stopping periodic upgrade checker"), 1u);
  EXPECT_EQ(logs->Count("delayed upgrade check scheduled"), 0u);
}

TEST(CheckTimersTest, DelayedCheckRunsOnceOrIsCancelled) {
  for (bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "stopped while waiting" : "delay passes");
    testsupport::ScopedLogCapture<> logs;
    RecordingClock clock;
    ScriptedRandom random({kLowest});
    Passes passes(clock);
    CheckTimers timers(clock, random, Log());
    timers.Start(0s, 300s, passes.Fn());
    EXPECT_EQ(clock.Waits(1), std::vector<nanoseconds>{225s});
    ASSERT_TRUE(clock.WaitForSleepers(1));
    if (!stop_first) {
      clock.Advance(225s);
      auto runs = passes.Wait(1);
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0].trigger, "delayed upgrade check");
    }
    timers.Stop();
    // The task has ended: no second wait, no further pass.
    EXPECT_EQ(clock.Sleepers(), 0);
    clock.Advance(24h);
    EXPECT_EQ(clock.Waits(0).size(), 1u);
    EXPECT_EQ(passes.Wait(0).size(), stop_first ? 0u : 1u);
    EXPECT_EQ(logs->Count("delayed upgrade check cancelled"), stop_first ? 1u : 0u);
    EXPECT_EQ(logs->Count("starting periodic upgrade checker"), 0u);
    auto scheduled = logs->Find("delayed upgrade check scheduled");
    ASSERT_EQ(scheduled.size(), 1u);
    ASSERT_EQ(scheduled[0].attrs.front().key, "delay");
    EXPECT_EQ(scheduled[0].attrs.front().value.Resolve().AsDuration(), 225s);
  }
}

TEST(CheckTimersTest, BothCheckersShareOneClockAndZeroStartsNeither) {
  {
    RecordingClock clock;
    ScriptedRandom random({kMiddle});
    Passes passes(clock);
    CheckTimers timers(clock, random, Log());
    timers.Start(24h, 300s, passes.Fn());
    ASSERT_TRUE(clock.WaitForSleepers(2));
    clock.Advance(300s);
    auto runs = passes.Wait(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].trigger, "delayed upgrade check");
    clock.Advance(24h - 300s);
    runs = passes.Wait(2);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].trigger, "periodic upgrade check");
  }
  testsupport::ScopedLogCapture<> logs;
  RecordingClock clock;
  ScriptedRandom random({kMiddle});
  CheckTimers timers(clock, random, Log());
  timers.Start(0s, 0s, [](const std::string&) { ADD_FAILURE() << "no checker may run"; });
  timers.Stop();
  EXPECT_TRUE(clock.Waits(0).empty());
  EXPECT_EQ(logs->Count(), 0u);
}

}  // namespace
}  // namespace kelmoria::modules::plugin_manager
