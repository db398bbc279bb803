#include "core/mutex.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelmoria::core {

#ifdef _WIN32
namespace {
static_assert(sizeof(SRWLOCK) == sizeof(void*));
PSRWLOCK Srw(void*& storage) { return reinterpret_cast<PSRWLOCK>(&storage); }
}  // namespace

void SharedMutex::Lock() { ::AcquireSRWLockExclusive(Srw(srw_)); }
void SharedMutex::Unlock() { ::ReleaseSRWLockExclusive(Srw(srw_)); }
bool SharedMutex::TryLock() { return ::TryAcquireSRWLockExclusive(Srw(srw_)) != 0; }
void SharedMutex::LockShared() { ::AcquireSRWLockShared(Srw(srw_)); }
void SharedMutex::UnlockShared() { ::ReleaseSRWLockShared(Srw(srw_)); }
bool SharedMutex::TryLockShared() { return ::TryAcquireSRWLockShared(Srw(srw_)) != 0; }
#endif

void Mutex::AssertHeld() const {
  if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    std::fputs("core::Mutex::AssertHeld: the calling thread does not hold the lock\n", stderr);
    std::abort();
  }
}

void CondVar::SleepOnClock(MutexLock& lock, Clock& clock, Clock::MonoTime deadline,
                           const std::stop_token& stop) {
  ClockWaiter self;
  {
    // Listed before the caller's lock is given up: a notify that follows
    // any change made under that lock finds this waiter, and a wake-up
    // that comes before the sleep begins makes the sleep return at once.
    std::lock_guard guard(clock_waiters_mu_);
    clock_waiters_.push_back(&self);
  }
  lock.Unlock();
  {
    std::stop_callback on_stop(stop, [&self] { self.wake.request_stop(); });
    clock.SleepUntil(deadline, self.wake.get_token());
  }
  {
    std::lock_guard guard(clock_waiters_mu_);
    auto it = std::find(clock_waiters_.begin(), clock_waiters_.end(), &self);
    if (it != clock_waiters_.end()) clock_waiters_.erase(it);
  }
  lock.Lock();
}

void CondVar::NotifyOne() {
  {
    // A notified waiter leaves the list at once, so a second notify wakes
    // another one instead of the one already woken.
    std::lock_guard guard(clock_waiters_mu_);
    if (!clock_waiters_.empty()) {
      ClockWaiter* w = clock_waiters_.front();
      clock_waiters_.erase(clock_waiters_.begin());
      w->wake.request_stop();
      return;
    }
  }
  cv_.notify_one();
}

void CondVar::NotifyAll() {
  {
    std::lock_guard guard(clock_waiters_mu_);
    for (ClockWaiter* w : clock_waiters_) w->wake.request_stop();
    clock_waiters_.clear();
  }
  cv_.notify_all();
}

}  // namespace kelmoria::core
