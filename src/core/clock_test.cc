/*
 * Tests a clock that moves only when a test advances it, and the early end of a real sleep on a
 * stop request. Where a fake-clock test has a sleeping thread, it first waits until the clock
 * reports that thread asleep and only then advances or stops it. This order makes the results
 * independent of how the threads are scheduled.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/thread_name.h"

namespace kelmoria::core {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, SleepEndsOnlyWhenAdvancedPast) {
  FakeClock clock;
  auto start = clock.Now();
  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.SleepFor(60s));
    woke = true;
  });
  // Without this wait both advances could run before the sleep began; its 60 s would then count
  // from the later time and the join below would hang.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(59s);
  EXPECT_FALSE(woke);
  // 59 s + 1 s lands exactly on the wake-up time, so reaching it is enough.
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Now() - start, 60s);
}

TEST(FakeClockTest, SleepUntilWakesAtItsTargetWhenTheClockMovedBeforeTheSleep) {
  FakeClock clock;
  auto target = clock.SteadyNow() + 10s;
  clock.Advance(4s);  // between reading the clock and sleeping
  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.SleepUntil(target));
    woke = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // 4 s + 5 s leaves the clock at 9 s, one short of the target. A sleep counted from its own start
  // would last until 14 s and hang the join.
  clock.Advance(5s);
  EXPECT_FALSE(woke);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(clock.SleepUntil(target - 1s));  // already passed: at once
}

TEST(FakeClockTest, WaitForSleeperUntilFindsTheSleeperByItsWakeUp) {
  FakeClock clock;
  const auto t0 = clock.SteadyNow();
  std::jthread ticker([&](std::stop_token st) { clock.SleepFor(1s, st); });
  ASSERT_TRUE(clock.WaitForSleeperUntil(t0 + 1s));
  // Another sleeper being there is not the one asked for.
  EXPECT_FALSE(clock.WaitForSleeperUntil(t0 + 10s, 0ms));
  std::atomic<bool> woke{false};
  std::jthread timer([&] {
    EXPECT_TRUE(clock.SleepFor(10s));
    woke = true;
  });
  ASSERT_TRUE(clock.WaitForSleeperUntil(t0 + 10s));
  // Passes the ticker's wake-up at 1 s and reaches the timer's at 10 s, so both threads end.
  clock.Advance(10s);
  timer.join();
  EXPECT_TRUE(woke);
  // A sleeper that woke is no longer found.
  EXPECT_FALSE(clock.WaitForSleeperUntil(t0 + 10s, 0ms));
  std::jthread until([&] { EXPECT_TRUE(clock.SleepUntil(t0 + 15s)); });
  ASSERT_TRUE(clock.WaitForSleeperUntil(t0 + 15s));
  clock.Advance(5s);
}

// Two tasks due at the same moment: the one asked for by its thread's name
// is found only once it sleeps, whatever the other does.
TEST(FakeClockTest, WaitForSleeperUntilTellsSleepersAtOneMomentApartByThread) {
  FakeClock clock;
  const auto t0 = clock.SteadyNow();
  std::jthread other =
      StartNamedThread("clk-other", [&](std::stop_token st) { clock.SleepFor(10s, st); });
  ASSERT_TRUE(clock.WaitForSleeperUntil(t0 + 10s));
  // The zero timeout makes this a check of the present state: a thread does sleep until that
  // moment, but under another name.
  EXPECT_FALSE(clock.WaitForSleeperUntil(t0 + 10s, 0ms, "clk-wanted"));
  std::jthread wanted =
      StartNamedThread("clk-wanted", [&](std::stop_token st) { clock.SleepFor(10s, st); });
  ASSERT_TRUE(clock.WaitForSleeperUntil(t0 + 10s, 10s, "clk-wanted"));
  // Here the name matches and the moment does not; both must.
  EXPECT_FALSE(clock.WaitForSleeperUntil(t0 + 9s, 0ms, "clk-wanted"));
  clock.Advance(10s);
  wanted.join();
  other.join();
  EXPECT_FALSE(clock.WaitForSleeperUntil(t0 + 10s, 0ms, "clk-wanted"));
}

TEST(FakeClockTest, StopEndsSleep) {
  FakeClock clock;
  std::jthread sleeper([&](std::stop_token st) { EXPECT_FALSE(clock.SleepFor(1h, st)); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Nothing advances this clock, so the stop request is the one way out of the hour's sleep.
  sleeper.request_stop();
}

TEST(FakeClockTest, JumpWakesRunAfterEachAdvanceUntilTheirHandleIsGone) {
  FakeClock clock;
  std::vector<Clock::MonoTime> seen;
  auto wake = clock.OnJump([&] { seen.push_back(clock.SteadyNow()); });
  ASSERT_NE(wake, nullptr);
  const auto start = clock.SteadyNow();
  clock.Advance(1s);
  clock.Advance(2s);
  // Dropping the handle ends the registration, so the later advance to 7 s adds nothing to the 1 s
  // and 3 s entries.
  wake.reset();
  clock.Advance(4s);
  EXPECT_EQ(seen, (std::vector<Clock::MonoTime>{start + 1s, start + 3s}));
  EXPECT_EQ(RealClock().OnJump([] {}), nullptr);
}

TEST(RealClockTest, StopEndsSleepEarly) {
  std::stop_source src;
  std::jthread t([&] {
    std::this_thread::sleep_for(5ms);
    src.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(RealClock().SleepFor(1h, src.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1h);
}

}  // namespace
}  // namespace kelmoria::core
