#include "core/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/signal.h"

namespace kelmoria::core {
namespace {

using namespace std::chrono_literals;

TEST(MutexTest, TryLockFailsWhileHeldAndMutexLockCanGiveItUpForAWhile) {
  Mutex mu;
  MutexLock lock(mu);
  mu.AssertHeld();
  auto try_from_other_thread = [&] {
    bool took = false;
    std::jthread([&] {
      if (mu.TryLock()) {
        took = true;
        mu.Unlock();
      }
    }).join();
    return took;
  };
  EXPECT_FALSE(try_from_other_thread());
  lock.Unlock();
  EXPECT_TRUE(try_from_other_thread());
  lock.Lock();
  EXPECT_FALSE(try_from_other_thread());
  mu.AssertHeld();
}

TEST(SharedMutexTest, TryLockSharedFailsOnlyForAWriter) {
  SharedMutex mu;
  // Readers on several threads at once, one of them holding the lock
  // throughout: no try may fail, since no writer is anywhere (the bus's
  // close guard takes a failed try for a close under way).
  mu.LockShared();
  std::atomic<int> failed = 0;
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        for (int i = 0; i < 50000; ++i) {
          if (!mu.TryLockShared()) {
            ++failed;
            continue;
          }
          mu.UnlockShared();
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  auto other_thread_takes = [&](bool shared) {
    bool took = false;
    std::jthread([&] {
      if (shared) {
        if (mu.TryLockShared()) {
          took = true;
          mu.UnlockShared();
        }
      } else if (mu.TryLock()) {
        took = true;
        mu.Unlock();
      }
    }).join();
    return took;
  };
  EXPECT_FALSE(other_thread_takes(false));
  mu.UnlockShared();
  mu.Lock();
  EXPECT_FALSE(other_thread_takes(true));
  mu.Unlock();
  EXPECT_TRUE(other_thread_takes(false));
  EXPECT_TRUE(other_thread_takes(true));
}

TEST(MutexDeathTest, AssertHeldDiesWithoutTheLock) {
  Mutex mu;
  EXPECT_DEATH(mu.AssertHeld(), "does not hold the lock");
  // Held by another thread is not held by this one.
  MutexLock lock(mu);
  EXPECT_DEATH(std::jthread([&] { mu.AssertHeld(); }).join(), "does not hold the lock");
}

// A waiter on a CondVar, with the lock and the flag it waits for.
struct Waited {
  Mutex mu;
  bool ready KELMORIA_GUARDED_BY(mu) = false;
  CondVar cv;

  void Set() {
    MutexLock lock(mu);
    ready = true;
    cv.NotifyAll();
  }
  auto Ready() {
    return [this] {
      mu.AssertHeld();
      return ready;
    };
  }
};

// Each way a wait ends, on the real clock and on a fake one: the predicate
// comes true (the result is true), the deadline passes or the stop is
// requested (false). On the fake clock only Advance moves the deadline
// closer, so the notify and stop cases would hang, not pass, if the wait
// ignored them.
TEST(CondVarTest, WaitsEndOnTheConditionTheDeadlineOrTheStop) {
  enum class End { kNotify, kDeadline, kStop };
  struct Case {
    const char* name;
    End end;
    bool fake_clock;
  };
  const Case cases[] = {
      {"real notify", End::kNotify, false},    {"real deadline", End::kDeadline, false},
      {"real stop", End::kStop, false},        {"fake notify", End::kNotify, true},
      {"fake deadline", End::kDeadline, true}, {"fake stop", End::kStop, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Waited w;
    FakeClock fake;
    Clock& clock = c.fake_clock ? static_cast<Clock&>(fake) : RealClock();
    // The real deadline is short when it is meant to pass, and long
    // enough never to pass on a busy machine when it is not.
    const auto wait = c.end == End::kDeadline && !c.fake_clock ? 1ms : 1h;
    std::stop_source stop;
    std::atomic<int> result{-1};
    std::jthread waiter([&] {
      MutexLock lock(w.mu);
      result = w.cv.WaitFor(lock, clock, wait, w.Ready(), stop.get_token());
      w.mu.AssertHeld();
    });
    if (c.fake_clock) {
      ASSERT_TRUE(fake.WaitForSleepers(1));
    }
    switch (c.end) {
      case End::kNotify:
        w.Set();
        break;
      case End::kDeadline:
        if (c.fake_clock) fake.Advance(1h);
        break;
      case End::kStop:
        stop.request_stop();
        break;
    }
    waiter.join();
    EXPECT_EQ(result, c.end == End::kNotify ? 1 : 0);
  }
}

// A notify that wakes a waiter already woken is lost to the others: with
// two waiters on a fake clock that never advances, two NotifyOne calls must
// wake both.
TEST(CondVarTest, EachNotifyOneWakesAnotherClockWaiter) {
  struct {
    Mutex mu;
    int tokens KELMORIA_GUARDED_BY(mu) = 0;
    CondVar cv;
  } s;
  FakeClock clock;
  std::atomic<int> took{0};
  auto take = [&] {
    MutexLock lock(s.mu);
    if (s.cv.WaitFor(lock, clock, 1h, [&] {
          s.mu.AssertHeld();
          return s.tokens > 0;
        })) {
      --s.tokens;
      ++took;
    }
  };
  std::jthread a(take), b(take);
  ASSERT_TRUE(clock.WaitForSleepers(2));
  for (int i = 0; i < 2; ++i) {
    MutexLock lock(s.mu);
    ++s.tokens;
    s.cv.NotifyOne();
  }
  a.join();
  b.join();
  EXPECT_EQ(took, 2);
}

TEST(CondVarTest, PlainWaitsWakeOnNotifyAndStop) {
  Waited w;
  Signal done;
  std::jthread waiter([&] {
    MutexLock lock(w.mu);
    w.cv.Wait(lock, w.Ready());
    w.mu.AssertHeld();
    done.Close();
  });
  w.Set();
  done.Wait();

  std::stop_source stop;
  std::jthread stopped([&] {
    MutexLock lock(w.mu);
    EXPECT_FALSE(w.cv.Wait(lock, stop.get_token(), [] { return false; }));
  });
  stop.request_stop();
}

TEST(CondVarTest, AReaderWaitsWithTheSharedSideGivenUp) {
  SharedMutex mu;
  CondVar cv;
  bool ready = false;
  Signal waiting;
  Signal done;
  std::jthread reader([&] {
    ReaderMutexLock lock(mu);
    waiting.Close();
    EXPECT_TRUE(cv.Wait(lock, std::stop_token(), [&] { return ready; }));
    done.Close();
  });
  waiting.Wait();
  {
    // Taken while the reader waits: the wait gave up its shared hold.
    WriterMutexLock lock(mu);
    ready = true;
  }
  cv.NotifyAll();
  done.Wait();

  std::stop_source stop;
  std::jthread stopped([&] {
    ReaderMutexLock lock(mu);
    EXPECT_FALSE(cv.Wait(lock, stop.get_token(), [] { return false; }));
  });
  stop.request_stop();
}

}  // namespace
}  // namespace kelmoria::core
