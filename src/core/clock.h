// Injectable time. Every timer, back-off and deadline of a module reads
// its clock through this interface, so tests run the long paths fast with
// FakeClock. Implementations are safe for concurrent use.
#ifndef KELMORIA_CORE_CLOCK_H_
#define KELMORIA_CORE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

namespace kelmoria::core {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime SteadyNow() const = 0;
  // Sleeps for `d`, returning early with false when `stop` is requested.
  virtual bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) = 0;
  // Sleeps until SteadyNow() reaches `t` (at once when it has), returning
  // early with false when `stop` is requested. Tickers use it: the wake-up
  // time does not drift by the time spent between reading the clock and
  // starting to sleep.
  virtual bool SleepUntil(MonoTime t, std::stop_token stop = {}) {
    return SleepFor(t - SteadyNow(), stop);
  }
};

// The process's real clock.
Clock& RealClock();

// A clock that moves only when told to. SleepFor returns once Advance has
// moved the fake time past the sleeper's wake-up time.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1700000000)));

  WallTime Now() const override;
  MonoTime SteadyNow() const override;
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override;
  bool SleepUntil(MonoTime t, std::stop_token stop = {}) override;

  void Advance(std::chrono::nanoseconds d);
  void SetWall(WallTime t);
  // Blocks (real time, bounded by `timeout`) until at least `n` callers sleep.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Blocks (real time, bounded by `timeout`) until a caller sleeps with its
  // wake-up at exactly `wake`. A test that knows when a timer is due waits
  // for that very sleeper before advancing, instead of counting sleepers
  // that other tasks may add or take away meanwhile.
  bool WaitForSleeperUntil(MonoTime wake,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int Sleepers() const;

 private:
  // The elapsed fake time at which SteadyNow() reads `t`.
  static std::chrono::nanoseconds ElapsedAt(MonoTime t);
  // Sleeps, with `lock` on mu_ held, until the fake time has moved to
  // `wake` (elapsed since construction) or `stop` is requested.
  bool SleepUntilElapsedLocked(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds wake,
                               std::stop_token stop);

  mutable std::mutex mu_;  // guards every field below
  std::condition_variable_any cv_;
  WallTime wall_;
  std::chrono::nanoseconds elapsed_{0};
  std::multiset<std::chrono::nanoseconds> wakes_;  // elapsed_ at which each sleeper wakes
};

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_CLOCK_H_
