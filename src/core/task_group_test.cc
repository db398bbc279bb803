#include "core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

namespace kelmoria::core {
namespace {

using namespace std::chrono_literals;

// A group that spawns nothing more must not keep every finished thread (and
// its stack) until the next Spawn: each task joins the ones that left before
// it, so at most the last one to finish stays unjoined.
TEST(TaskGroupTest, FinishedTasksAreJoinedWithoutAFurtherSpawn) {
  TaskGroup group;
  std::latch go(1);
  constexpr int kTasks = 8;
  for (int i = 0; i < kTasks; ++i) group.Spawn("tg-test", [&](std::stop_token) { go.wait(); });
  EXPECT_EQ(group.Size(), static_cast<size_t>(kTasks));
  go.count_down();
  auto until = std::chrono::steady_clock::now() + 20s;
  while (group.Size() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(group.Size(), 1u);
}

// JoinAll asks every task to stop and waits for it, also for tasks that
// spawn others on their way out.
TEST(TaskGroupTest, JoinAllStopsAndJoinsTasksAndTheirChildren) {
  TaskGroup group;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    group.Spawn("tg-parent", [&](std::stop_token stop) {
      std::condition_variable_any cv;
      std::mutex mu;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      group.Spawn("tg-child", [&](std::stop_token) { ended++; });
      ended++;
    });
  }
  group.JoinAll();
  EXPECT_EQ(ended.load(), 8);
  EXPECT_EQ(group.Size(), 0u);
}

}  // namespace
}  // namespace kelmoria::core
