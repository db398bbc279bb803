#include "gateway/beat_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"

namespace kelmoria::gateway {
namespace {

using namespace std::chrono_literals;

TEST(BeatSchedulerTest, BeatsOfSeveralPeriodsShareOneTaskInTimeOrder) {
  core::FakeClock clock;
  auto scheduler = BeatScheduler::For(&clock);
  EXPECT_EQ(BeatScheduler::For(&clock), scheduler);
  core::Channel<std::string> beats(16);
  const core::Clock::MonoTime start = clock.SteadyNow();
  ASSERT_TRUE(scheduler->Add(10s, [&] { beats.TrySend("a"); }));
  ASSERT_TRUE(scheduler->Add(25s, [&] { beats.TrySend("b"); }));
  // Each step: advance to the next due time, then the beat that fired.
  const struct {
    std::chrono::seconds at;
    const char* beat;
  } steps[] = {{10s, "a"}, {20s, "a"}, {25s, "b"}, {30s, "a"}, {40s, "a"}, {50s, "a"}, {50s, "b"}};
  for (const auto& s : steps) {
    if (clock.SteadyNow() < start + s.at) {
      ASSERT_TRUE(clock.WaitForSleeperUntil(start + s.at)) << s.at.count();
      clock.Advance(start + s.at - clock.SteadyNow());
    }
    auto got = beats.RecvFor(10s);
    ASSERT_TRUE(got.has_value()) << s.at.count();
    EXPECT_EQ(*got, s.beat) << s.at.count();
  }
}

TEST(BeatSchedulerTest, MissedTicksAreSkippedAndRemovedBeatsStop) {
  core::FakeClock clock;
  auto scheduler = BeatScheduler::For(&clock);
  std::atomic<int> runs{0};
  const core::Clock::MonoTime start = clock.SteadyNow();
  uint64_t id = *scheduler->Add(10s, [&] { ++runs; });
  ASSERT_TRUE(clock.WaitForSleeperUntil(start + 10s));
  // Far past several ticks: one beat, then the next a full period later.
  clock.Advance(35s);
  ASSERT_TRUE(clock.WaitForSleeperUntil(start + 45s));
  EXPECT_EQ(runs.load(), 1);
  scheduler->Remove(id, /*wait=*/true);
  clock.Advance(10s);
  // Nothing is due: the task waits without sleeping on the clock.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (clock.Sleepers() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(clock.Sleepers(), 0);
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace kelmoria::gateway
