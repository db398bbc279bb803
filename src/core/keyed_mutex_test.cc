#include "core/keyed_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace kelmoria::core {
namespace {

using namespace std::chrono_literals;

// Waits (real time, bounded) until `key` has `n` users.
bool WaitForUsers(const KeyedMutex& m, const std::string& key, int n) {
  for (auto end = std::chrono::steady_clock::now() + 10s; m.Users(key) != n;) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(KeyedMutexTest, OneHolderPerKeyAndNoneAcrossKeys) {
  KeyedMutex m;
  auto held = std::make_unique<KeyedMutex::Guard>(m.Lock("a"));
  // Another key is free while "a" is held.
  { KeyedMutex::Guard b = m.Lock("b"); }
  EXPECT_EQ(m.Users("b"), 0) << "an unused key leaves no entry";
  std::atomic<bool> second_has_it{false};
  std::jthread second([&] {
    KeyedMutex::Guard g = m.Lock("a");
    second_has_it = true;
  });
  ASSERT_TRUE(WaitForUsers(m, "a", 2)) << "the second waits for the key";
  EXPECT_FALSE(second_has_it);
  KeyedMutex::Guard moved = std::move(*held);  // a moved guard still holds it
  held.reset();
  EXPECT_FALSE(second_has_it);
  { KeyedMutex::Guard release = std::move(moved); }
  second.join();
  EXPECT_TRUE(second_has_it);
  EXPECT_EQ(m.Users("a"), 0);
}

// Concurrent callers of one key share the run in progress and its result,
// a failure as much as a success; once it ended, the next caller runs again.
TEST(KeyedMutexTest, ShareRunsOnceForEveryoneWhoAskedMeanwhile) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    KeyedMutex m;
    std::atomic<int> runs{0};
    Signal release;
    auto fn = [&]() -> Error {
      ++runs;
      release.Wait();  // held until every caller has asked
      return fails ? Error("no plugin versions found for monitoring") : Error();
    };
    std::vector<std::future<Error>> callers;
    for (int i = 0; i < 10; ++i) {
      callers.push_back(std::async(std::launch::async, [&] { return m.Share("monitoring", fn); }));
    }
    ASSERT_TRUE(WaitForUsers(m, "monitoring", 10));
    release.Close();
    for (auto& c : callers) {
      ASSERT_EQ(c.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(c.get().Message(), fails ? "no plugin versions found for monitoring" : "");
    }
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(m.Users("monitoring"), 0);
    EXPECT_EQ(m.Share("monitoring", [] { return Error(); }).Message(), "");
    EXPECT_EQ(runs.load(), 1) << "the next run is its own";
  }
}

// A shared run that takes the key's lock waits for its holder; whoever
// asks meanwhile still shares that one run.
TEST(KeyedMutexTest, ShareBesideTheKeysLock) {
  KeyedMutex m;
  auto holder = std::make_unique<KeyedMutex::Guard>(m.Lock("p"));
  std::atomic<int> runs{0};
  auto fn = [&]() -> Error {
    ++runs;
    KeyedMutex::Guard g = m.Lock("p");
    return Error("started after the holder");
  };
  auto first = std::async(std::launch::async, [&] { return m.Share("p", fn); });
  ASSERT_TRUE(WaitForUsers(m, "p", 3)) << "the holder, the sharer and its lock";
  auto second = std::async(std::launch::async, [&] { return m.Share("p", fn); });
  ASSERT_TRUE(WaitForUsers(m, "p", 4));
  holder.reset();
  EXPECT_EQ(first.get().Message(), "started after the holder");
  EXPECT_EQ(second.get().Message(), "started after the holder");
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace kelmoria::core
