// Compiled by clang with -Wthread-safety -Werror=thread-safety, once clean
// and once with each KELMORIA_FAULT_* defined: the clean build must pass and
// each fault must be refused, which shows that the annotations of
// core/mutex.h reach the compiler and say what they mean.
#include <chrono>

#include "core/mutex.h"

namespace kelmoria::core {

class Counter {
 public:
  void Add() KELMORIA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    AddLocked();
    lock.Unlock();
#ifdef KELMORIA_FAULT_USE_AFTER_UNLOCK
    ++n_;
#endif
    lock.Lock();
    changed_.NotifyAll();
  }
  int WaitForAtLeast(int n, Clock& clock) KELMORIA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    changed_.WaitFor(lock, clock, std::chrono::seconds(1), [&] {
      mu_.AssertHeld();
      return n_ >= n;
    });
#ifdef KELMORIA_FAULT_DOUBLE_LOCK
    mu_.Lock();
#endif
#ifdef KELMORIA_FAULT_CALL_EXCLUDED
    Add();
#endif
    return n_;
  }
  int Read() {
#ifdef KELMORIA_FAULT_UNGUARDED_READ
    return n_;
#else
    MutexLock lock(mu_);
    return n_;
#endif
  }
  void AddWithoutLock() {
#ifdef KELMORIA_FAULT_MISSING_REQUIRES
    AddLocked();
#endif
  }
  int Table() {
    ReaderMutexLock lock(table_mu_);
#ifdef KELMORIA_FAULT_WRITE_UNDER_READER
    table_ = 1;
#endif
    return table_;
  }
  void SetTable(int v) {
    WriterMutexLock lock(table_mu_);
    table_ = v;
  }

 private:
  void AddLocked() KELMORIA_REQUIRES(mu_) { ++n_; }

  Mutex mu_;
  int n_ KELMORIA_GUARDED_BY(mu_) = 0;
  CondVar changed_;
  SharedMutex table_mu_;
  int table_ KELMORIA_GUARDED_BY(table_mu_) = 0;
};

}  // namespace kelmoria::core
