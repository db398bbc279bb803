// A single-use countdown for tests, as std::latch: CountDown lowers the
// count, Wait blocks until it reaches zero, ArriveAndWait does both.
//
// Not std::latch: its wait is libstdc++'s wait on an atomic, which, where
// there is no futex (mingw), checks the count and then sleeps on a shared
// condition variable that a count-down notifies without taking that
// variable's lock. A count-down that lands between the check and the sleep
// is lost and the waiter sleeps for good. Here the count and the sleep are
// under one lock.
//
// Thread-safe; not copyable or movable.
#ifndef KELMORIA_TESTSUPPORT_LATCH_H_
#define KELMORIA_TESTSUPPORT_LATCH_H_

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kelmoria::testsupport {

class Latch {
 public:
  explicit Latch(ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void CountDown(ptrdiff_t n = 1) {
    std::lock_guard lock(mu_);
    count_ -= n;
    if (count_ <= 0) zero_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [&] { return count_ <= 0; });
  }
  void ArriveAndWait(ptrdiff_t n = 1) {
    std::unique_lock lock(mu_);
    count_ -= n;
    if (count_ <= 0) zero_.notify_all();
    zero_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;                 // guards count_
  std::condition_variable zero_;  // count_ reached zero
  ptrdiff_t count_;
};

}  // namespace kelmoria::testsupport

#endif  // KELMORIA_TESTSUPPORT_LATCH_H_
