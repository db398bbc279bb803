/*
 * Supplies the process-wide real clock and a fake one whose sleepers come due through Advance. A
 * fake sleeper files its wake-up time and thread name in wakes_, then waits on cv_ until elapsed_
 * reaches that time or a stop is requested. A test waits for the expected entry before advancing,
 * since a SleepFor begun afterwards counts from the later time.
 */
#include "core/clock.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "core/thread_name.h"

namespace kelmoria::core {

namespace {

class SystemClock : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    if (d <= std::chrono::nanoseconds::zero()) return !stop.stop_requested();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies this local condition variable: the time-out or the stop token ends the
    // wait, and the constant false carries it through spurious wake-ups.
    bool stopped = cv.wait_for(lock, stop, d, [] { return false; });
    (void)stopped;
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock* clock = new SystemClock();
  return *clock;
}

namespace {

// Where the fake steady clock starts: a day after the steady epoch. SteadyNow
// and its inverse, ElapsedAt, share it.
constexpr Clock::MonoTime kFakeSteadyStart = Clock::MonoTime() + std::chrono::hours(24);

}  // namespace

FakeClock::FakeClock(WallTime start) : wall_(start) {}

std::chrono::nanoseconds FakeClock::ElapsedAt(MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t - kFakeSteadyStart);
}

Clock::WallTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Clock::MonoTime FakeClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return kFakeSteadyStart + std::chrono::duration_cast<MonoTime::duration>(elapsed_);
}

bool FakeClock::SleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // elapsed_ is read under the lock, so no Advance can come between computing the wake-up time and
  // filing it.
  return SleepUntilElapsedLocked(lock, elapsed_ + d, std::move(stop));
}

bool FakeClock::SleepUntil(MonoTime t, std::stop_token stop) {
  std::unique_lock lock(mu_);
  return SleepUntilElapsedLocked(lock, ElapsedAt(t), std::move(stop));
}

// With elapsed_ at 10 s, SleepFor(5 s) files 15 s; Advance(4 s) leaves it asleep at 14 s, and one
// more second releases it. A time already reached does not wait, and a requested stop gives false
// even when the time has come.
bool FakeClock::SleepUntilElapsedLocked(std::unique_lock<std::mutex>& lock,
                                        std::chrono::nanoseconds wake, std::stop_token stop) {
  auto at = wakes_.emplace(wake, CurrentThreadName());
  cv_.notify_all();
  cv_.wait(lock, stop, [&] { return elapsed_ >= wake; });
  // Erased by iterator, since another sleeper may have the same time and thread name.
  wakes_.erase(at);
  cv_.notify_all();
  return !stop.stop_requested();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    elapsed_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    cv_.notify_all();
  }
  // After mu_ is released: a wake-up's owner reads the clock next.
  std::lock_guard lock(jump_mu_);
  // Runs under jump_mu_ in order of registration, so a wake-up that registers or destroys a handle
  // here would deadlock.
  for (auto& [id, wake] : jump_wakes_) wake();
}

class FakeClock::Registration : public Clock::JumpWake {
 public:
  Registration(FakeClock* clock, uint64_t id) : clock_(clock), id_(id) {}
  ~Registration() override {
    std::lock_guard lock(clock_->jump_mu_);
    clock_->jump_wakes_.erase(id_);
  }

 private:
  FakeClock* const clock_;
  const uint64_t id_;
};

std::unique_ptr<Clock::JumpWake> FakeClock::OnJump(std::function<void()> wake) {
  std::lock_guard lock(jump_mu_);
  const uint64_t id = next_jump_wake_++;
  jump_wakes_.emplace(id, std::move(wake));
  return std::make_unique<Registration>(this, id);
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard lock(mu_);
  // elapsed_ stays as it is, so no sleeper comes due and no jump wake-up runs.
  wall_ = t;
  cv_.notify_all();
}

bool FakeClock::WaitForSleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  return cv_.wait_until(lock, deadline, [&] { return static_cast<int>(wakes_.size()) >= n; });
}

bool FakeClock::WaitForSleeperUntil(MonoTime wake, std::chrono::milliseconds timeout) {
  const std::chrono::nanoseconds at = ElapsedAt(wake);
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return wakes_.contains(at); });
}

bool FakeClock::WaitForSleeperUntil(MonoTime wake, std::chrono::milliseconds timeout,
                                    std::string_view thread_name) {
  const std::chrono::nanoseconds at = ElapsedAt(wake);
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    auto [first, last] = wakes_.equal_range(at);
    return std::any_of(first, last, [&](const auto& w) { return w.second == thread_name; });
  });
}

// A sleeper released by Advance still counts until its thread has retaken mu_ and erased its
// entry.
int FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(wakes_.size());
}

}  // namespace kelmoria::core
