// Injectable time. Every timer, back-off and deadline of a module reads
// its clock through this interface, so tests run the long paths fast with
// FakeClock. Implementations are safe for concurrent use.
#ifndef KELMORIA_CORE_CLOCK_H_
#define KELMORIA_CORE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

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

  // Keeps a wake-up of OnJump registered; destroying it removes the wake-up
  // and waits for a call of it in progress.
  class JumpWake {
   public:
    virtual ~JumpWake() = default;
  };
  // For a waiter that sleeps on its own condition until a time of this
  // clock: `wake` is called after every jump of the clock's time (a fake
  // clock's Advance), on the thread that moved it, so the waiter reads the
  // clock again. Time that only flows never jumps: the default keeps nothing
  // and returns null. `wake` must not call back into the clock. The clock
  // must outlive the handle.
  virtual std::unique_ptr<JumpWake> OnJump(std::function<void()> wake) {
    (void)wake;
    return nullptr;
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

  // Moves the time on, then calls every OnJump wake-up.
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
  // As above, for a sleeper on the thread named `thread_name`
  // (core/thread_name.h): timers of other tasks may be due at the very same
  // moment, and one of them sleeping there says nothing of the task waited
  // for.
  bool WaitForSleeperUntil(MonoTime wake, std::chrono::milliseconds timeout,
                           std::string_view thread_name);
  int Sleepers() const;

  std::unique_ptr<JumpWake> OnJump(std::function<void()> wake) override;

 private:
  class Registration;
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
  // elapsed_ at which each sleeper wakes, with its thread's name.
  std::multimap<std::chrono::nanoseconds, std::string> wakes_;

  // Held while jump wake-ups run and while one is removed; never together
  // with mu_.
  std::mutex jump_mu_;
  std::map<uint64_t, std::function<void()>> jump_wakes_;  // guarded by jump_mu_
  uint64_t next_jump_wake_ = 0;                           // guarded by jump_mu_
};

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_CLOCK_H_
