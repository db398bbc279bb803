// Locks the compiler checks: Mutex and SharedMutex are std::mutex and
// std::shared_mutex (on Windows the system's slim reader/writer lock)
// annotated for clang's thread-safety analysis
// (core/thread_annotations.h), MutexLock and the reader/writer locks their
// scoped holders, and CondVar the condition variable that waits with a
// MutexLock, on the real clock or on an injected core::Clock.
//
//   core::Mutex mu_;
//   int pending_ KELMORIA_GUARDED_BY(mu_) = 0;
//   core::CondVar changed_;  // pending_ changed
//   ...
//   core::MutexLock lock(mu_);
//   changed_.WaitFor(lock, clock_, 5s, [&] { mu_.AssertHeld(); return pending_ == 0; });
//
// The analysis treats a lambda as a function of its own that holds no lock:
// a predicate that reads guarded members starts with AssertHeld(), which
// also checks at run time that the waiter holds the lock.
//
// None of these types is copyable or movable. All are safe for concurrent
// use as locks are; a MutexLock belongs to the thread that made it.
#ifndef KELMORIA_CORE_MUTEX_H_
#define KELMORIA_CORE_MUTEX_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/thread_annotations.h"

namespace kelmoria::core {

class KELMORIA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() KELMORIA_ACQUIRE() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void Unlock() KELMORIA_RELEASE() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  // Takes the lock only when it is free; true when taken.
  bool TryLock() KELMORIA_TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  // Dies unless the calling thread holds the lock; afterwards the analysis
  // takes it as held.
  void AssertHeld() const KELMORIA_ASSERT_CAPABILITY(this);

 private:
  std::mutex mu_;
  // The holder, so that AssertHeld can tell. Only the holder writes its own
  // id, so a thread that reads its own id is the holder: relaxed suffices.
  std::atomic<std::thread::id> owner_{};
};

// Holds a Mutex from construction to destruction; Unlock() and Lock() give
// it up for a while (around a call that must not run under it) and take it
// back. The destructor releases it only when held.
class KELMORIA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KELMORIA_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() KELMORIA_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() KELMORIA_RELEASE() {
    held_ = false;
    mu_.Unlock();
  }
  void Lock() KELMORIA_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// Many readers or one writer. TryLockShared fails only while a writer
// holds the lock or waits for it, never because other readers hold it.
class KELMORIA_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

#ifdef _WIN32
  void Lock() KELMORIA_ACQUIRE();
  void Unlock() KELMORIA_RELEASE();
  bool TryLock() KELMORIA_TRY_ACQUIRE(true);
  void LockShared() KELMORIA_ACQUIRE_SHARED();
  void UnlockShared() KELMORIA_RELEASE_SHARED();
  bool TryLockShared() KELMORIA_TRY_ACQUIRE_SHARED(true);

 private:
  // The system's slim reader/writer lock (one pointer, zero when free).
  // mingw's std::shared_mutex is winpthreads' read-write lock, whose
  // try-lock for reading fails now and then while only other readers hold
  // it (its own inner mutex is busy), which a caller takes for a writer.
  void* srw_ = nullptr;
#else
  void Lock() KELMORIA_ACQUIRE() { mu_.lock(); }
  void Unlock() KELMORIA_RELEASE() { mu_.unlock(); }
  bool TryLock() KELMORIA_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void LockShared() KELMORIA_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() KELMORIA_RELEASE_SHARED() { mu_.unlock_shared(); }
  bool TryLockShared() KELMORIA_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
#endif
};

// Holds a SharedMutex exclusively for its lifetime.
class KELMORIA_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) KELMORIA_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterMutexLock() KELMORIA_RELEASE() { mu_.Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its lifetime.
class KELMORIA_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) KELMORIA_ACQUIRE_SHARED(mu) : mu_(mu) {
    mu_.LockShared();
  }
  ~ReaderMutexLock() KELMORIA_RELEASE() { mu_.UnlockShared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  friend class CondVar;
  SharedMutex& mu_;
};

// A condition variable for MutexLock. Every wait is called with the lock
// held and returns with it held; the lock is given up while waiting.
// The waits with a predicate return its last value: true when it holds,
// false when the deadline passed or `stop` was requested first.
//
// The waits on a core::Clock sleep through Clock::SleepUntil, so on a fake
// clock the deadline passes only when the test advances the clock, and a
// waiter counts as one of its sleepers (FakeClock::WaitForSleepers). A
// notify wakes waiters of both kinds.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // One wake-up, which may be spurious: callers check their condition.
  void Wait(MutexLock& lock) {
    Relocker r{lock.mu_};
    cv_.wait(r);
  }
  template <typename Pred>
  void Wait(MutexLock& lock, Pred pred) {
    Relocker r{lock.mu_};
    cv_.wait(r, std::move(pred));
  }
  template <typename Pred>
  bool Wait(MutexLock& lock, std::stop_token stop, Pred pred) {
    Relocker r{lock.mu_};
    if (!stop.stop_possible()) {
      cv_.wait(r, pred);
      return true;
    }
    return cv_.wait(r, std::move(stop), std::move(pred));
  }
  // A reader waiting for what a writer changes: the shared side is given
  // up while waiting. A predicate that reads guarded members is a lambda
  // marked KELMORIA_REQUIRES_SHARED, since a shared hold cannot be asserted.
  template <typename Pred>
  bool Wait(ReaderMutexLock& lock, std::stop_token stop, Pred pred) {
    SharedRelocker r{lock.mu_};
    return cv_.wait(r, std::move(stop), std::move(pred));
  }

  // Real time. Without a predicate: one wake-up (which may be spurious) or
  // the deadline; false when the deadline passed.
  bool WaitUntil(MutexLock& lock, std::chrono::steady_clock::time_point deadline) {
    Relocker r{lock.mu_};
    return cv_.wait_until(r, deadline) == std::cv_status::no_timeout;
  }
  // A token that can never stop takes the plain wait: the token's wait
  // makes a stop callback, and with it a semaphore (on Windows a system
  // one), on every call.
  template <typename Pred>
  bool WaitUntil(MutexLock& lock, std::chrono::steady_clock::time_point deadline, Pred pred,
                 std::stop_token stop = {}) {
    Relocker r{lock.mu_};
    if (!stop.stop_possible()) return cv_.wait_until(r, deadline, std::move(pred));
    return cv_.wait_until(r, std::move(stop), deadline, std::move(pred));
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> d, Pred pred,
               std::stop_token stop = {}) {
    return WaitUntil(lock, std::chrono::steady_clock::now() + d, std::move(pred), std::move(stop));
  }

  // Time read from `clock`.
  template <typename Pred>
  bool WaitUntil(MutexLock& lock, Clock& clock, Clock::MonoTime deadline, Pred pred,
                 std::stop_token stop = {}) {
    if (&clock == &RealClock()) return WaitUntil(lock, deadline, std::move(pred), std::move(stop));
    while (!pred()) {
      if (stop.stop_requested() || clock.SteadyNow() >= deadline) return false;
      SleepOnClock(lock, clock, deadline, stop);
    }
    return true;
  }
  template <typename Pred>
  bool WaitFor(MutexLock& lock, Clock& clock, std::chrono::nanoseconds d, Pred pred,
               std::stop_token stop = {}) {
    return WaitUntil(lock, clock, clock.SteadyNow() + d, std::move(pred), std::move(stop));
  }

  void NotifyOne();
  void NotifyAll();

 private:
  // What condition_variable_any locks and unlocks: the Mutex under the
  // MutexLock, which the waits hold on entry and on return.
  struct Relocker {
    Mutex& mu;
    void lock() KELMORIA_NO_THREAD_SAFETY_ANALYSIS { mu.Lock(); }
    void unlock() KELMORIA_NO_THREAD_SAFETY_ANALYSIS { mu.Unlock(); }
  };
  struct SharedRelocker {
    SharedMutex& mu;
    void lock() KELMORIA_NO_THREAD_SAFETY_ANALYSIS { mu.LockShared(); }
    void unlock() KELMORIA_NO_THREAD_SAFETY_ANALYSIS { mu.UnlockShared(); }
  };
  // A waiter sleeping on a clock; a notify wakes it by stopping `wake`.
  struct ClockWaiter {
    std::stop_source wake;
  };

  // One sleep on `clock` with the lock given up, until `deadline`, a
  // notify or `stop`.
  // The analysis cannot follow a lock handed in by reference.
  void SleepOnClock(MutexLock& lock, Clock& clock, Clock::MonoTime deadline,
                    const std::stop_token& stop) KELMORIA_NO_THREAD_SAFETY_ANALYSIS;

  std::condition_variable_any cv_;
  // Guards clock_waiters_; taken under the caller's Mutex or alone, and
  // nothing is locked under it but the clock's own wake-up.
  std::mutex clock_waiters_mu_;
  std::vector<ClockWaiter*> clock_waiters_;  // in the order they began to wait
};

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_MUTEX_H_
