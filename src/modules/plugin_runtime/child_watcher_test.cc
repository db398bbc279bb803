#include "modules/plugin_runtime/child_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;

// The watcher's task is a named task of a group: a destructor kept waiting
// by posted work that does not end names it once the stop report's bound
// has passed on the report's clock, and still waits for the work.
TEST(ChildWatcherTest, ADestructorKeptWaitingByACallbackNamesTheTask) {
  core::FakeClock report_clock;
  std::mutex mu;
  std::condition_variable reported;
  std::vector<std::vector<std::string>> reports;
  core::TaskGroup::StopReport report{
      .bound = 10s, .clock = &report_clock, .late = [&](const auto& late) {
        std::lock_guard lock(mu);
        reports.push_back(late);
        reported.notify_all();
      }};
  auto watcher = std::make_unique<ChildWatcher>("rt-watch", report);
  std::promise<void> entered;
  std::latch release(1);
  watcher->Post([&] {
    entered.set_value();
    release.wait();
  });
  ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
  std::jthread destroying([&] { watcher.reset(); });
  ASSERT_TRUE(report_clock.WaitForSleepers(1));  // the destructor waits out the bound
  report_clock.Advance(10s);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(reported.wait_for(lock, 20s, [&] { return !reports.empty(); }));
    EXPECT_EQ(reports[0], std::vector<std::string>{"rt-watch"});
  }
  release.count_down();
  destroying.join();
  EXPECT_EQ(watcher, nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(reports.size(), 1u);
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
