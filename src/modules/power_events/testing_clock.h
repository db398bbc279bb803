// Test equipment of the power-events tests: a fake clock that knows when
// its sleepers wake. Not for production code.
#ifndef KELMORIA_MODULES_POWER_EVENTS_TESTING_CLOCK_H_
#define KELMORIA_MODULES_POWER_EVENTS_TESTING_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

#include "core/clock.h"

namespace kelmoria::modules::power_events::testing {

// A fake clock that knows when its sleepers wake: Step moves it to the
// earliest wake-up and returns once that sleeper is awake, so a driven
// operation sees exactly the times it asked for.
class SteppingClock : public core::Clock {
 public:
  WallTime Now() const override { return fake_.Now(); }
  MonoTime SteadyNow() const override { return fake_.SteadyNow(); }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    return SleepUntil(SteadyNow() + d, stop);
  }
  bool SleepUntil(MonoTime t, std::stop_token stop) override {
    {
      std::lock_guard lock(mu_);
      wakes_.insert(t);
      cv_.notify_all();
    }
    const bool slept = fake_.SleepUntil(t, stop);
    std::lock_guard lock(mu_);
    wakes_.erase(wakes_.find(t));
    cv_.notify_all();
    return slept;
  }

  void Advance(std::chrono::nanoseconds d) { fake_.Advance(d); }
  void SetWall(WallTime t) { fake_.SetWall(t); }
  // Blocks (real time, bounded) until at least `n` callers sleep.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return wakes_.size() >= n; });
  }
  // Waits up to `timeout` for a sleeper; then wakes the earliest one.
  void Step(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !wakes_.empty(); })) return;
    const MonoTime t = *wakes_.begin();
    const size_t waiting = wakes_.count(t);
    lock.unlock();
    if (t > SteadyNow()) fake_.Advance(t - SteadyNow());
    lock.lock();
    cv_.wait(lock, [&] { return wakes_.count(t) < waiting; });
  }

 private:
  core::FakeClock fake_;
  std::mutex mu_;  // guards wakes_
  std::condition_variable cv_;
  std::multiset<MonoTime> wakes_;
};

}  // namespace kelmoria::modules::power_events::testing

#endif  // KELMORIA_MODULES_POWER_EVENTS_TESTING_CLOCK_H_
