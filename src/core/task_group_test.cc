#include "core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/testing/spawn_fault.h"
#include "testsupport/latch.h"

namespace kelmoria::core {
namespace {

using namespace std::chrono_literals;

// A group that spawns nothing more must not keep every finished thread (and
// its stack) until the next Spawn: each task joins the ones that left before
// it, so at most the last one to finish stays unjoined.
TEST(TaskGroupTest, FinishedTasksAreJoinedWithoutAFurtherSpawn) {
  TaskGroup group;
  testsupport::Latch go(1);
  constexpr int kTasks = 8;
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_FALSE(group.Spawn("tg-test", [&](std::stop_token) { go.Wait(); }));
  }
  EXPECT_EQ(group.Size(), static_cast<size_t>(kTasks));
  go.CountDown();
  auto until = std::chrono::steady_clock::now() + 20s;
  while (group.Size() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(group.Size(), 1u);
}

// A spawn the system refuses returns its error and drops the task unrun;
// the group and later spawns are unaffected.
TEST(TaskGroupTest, ARefusedSpawnReturnsItsErrorAndTheGroupGoesOn) {
  TaskGroup group;
  std::atomic<int> ran{0};
  {
    testing::ScopedSpawnFault fault([](std::string_view name) { return name == "tg-refused"; });
    Error err = group.Spawn("tg-refused", [&](std::stop_token) { ran++; });
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("cannot start task tg-refused"), std::string::npos)
        << err.Message();
    EXPECT_FALSE(group.Spawn("tg-other", [&](std::stop_token) { ran++; }));
  }
  EXPECT_FALSE(group.Spawn("tg-refused", [&](std::stop_token) { ran++; }));
  group.JoinAll();
  EXPECT_EQ(ran.load(), 2);
}

// JoinAll asks every task to stop and waits for it, also for tasks that
// spawn others on their way out.
TEST(TaskGroupTest, JoinAllStopsAndJoinsTasksAndTheirChildren) {
  TaskGroup group;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(group.Spawn("tg-parent", [&](std::stop_token stop) {
      std::condition_variable_any cv;
      std::mutex mu;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      EXPECT_FALSE(group.Spawn("tg-child", [&](std::stop_token) { ended++; }));
      ended++;
    }));
  }
  group.JoinAll();
  EXPECT_EQ(ended.load(), 8);
  EXPECT_EQ(group.Size(), 0u);
}

// A stop that outlasts its bound names the tasks still running, once and
// in their spawn order, when the bound passes on the group's clock (not
// before), and still waits for them: no thread is left behind.
TEST(TaskGroupTest, AStopPastItsBoundNamesTheTasksStillRunning) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable reported;
  std::vector<std::vector<std::string>> reports;
  TaskGroup::StopReport report{.bound = 10s, .clock = &clock, .late = [&](const auto& late) {
                                 std::lock_guard lock(mu);
                                 reports.push_back(late);
                                 reported.notify_all();
                               }};
  TaskGroup group(report);
  testsupport::Latch release(1);
  std::atomic<int> ended{0};
  for (const char* name : {"tg-stuck-a", "tg-stuck-b"}) {
    EXPECT_FALSE(group.Spawn(name, [&](std::stop_token) {
      release.Wait();
      ended++;
    }));
  }
  std::jthread stopper([&] { group.JoinAll(); });
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the stop waits out its bound
  clock.Advance(9s);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(reports.empty());
  }
  clock.Advance(1s);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(reported.wait_for(lock, 20s, [&] { return !reports.empty(); }));
    EXPECT_EQ(reports[0], (std::vector<std::string>{"tg-stuck-a", "tg-stuck-b"}));
  }
  EXPECT_EQ(ended.load(), 0);
  release.CountDown();
  stopper.join();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(group.Size(), 0u);
  std::lock_guard lock(mu);
  EXPECT_EQ(reports.size(), 1u);
}

// Tasks that end on the stop request end the stop without a report, and
// the clock need not move for it.
TEST(TaskGroupTest, AStopWithinItsBoundReportsNothing) {
  FakeClock clock;
  std::atomic<int> reports{0};
  TaskGroup group(
      {.bound = 10s, .clock = &clock, .late = [&](const std::vector<std::string>&) { reports++; }});
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(group.Spawn("tg-obeys", [](std::stop_token stop) {
      std::condition_variable_any cv;
      std::mutex mu;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
    }));
  }
  group.JoinAll();
  EXPECT_EQ(group.Size(), 0u);
  EXPECT_EQ(reports.load(), 0);
}

}  // namespace
}  // namespace kelmoria::core
