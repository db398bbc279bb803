// A one-shot signal: closed at most once, never reopened, observed by any
// number of waiters. Copies are handles to the same signal. Thread-safe.
#ifndef KELMORIA_CORE_SIGNAL_H_
#define KELMORIA_CORE_SIGNAL_H_

#include <chrono>
#include <memory>
#include <stop_token>

#include "core/mutex.h"

namespace kelmoria::core {

class Signal {
 public:
  Signal() : state_(std::make_shared<State>()) {}

  // Closes the signal; true only for the call that closed it.
  bool Close() const {
    bool first = state_->source.request_stop();
    if (first) {
      MutexLock lock(state_->mu);
      state_->cv.NotifyAll();
    }
    return first;
  }
  bool IsClosed() const { return state_->source.stop_requested(); }

  // A token that is stopped when the signal closes; use it with
  // std::stop_callback or WaitAny.
  std::stop_token Token() const { return state_->source.get_token(); }

  void Wait() const {
    MutexLock lock(state_->mu);
    state_->cv.Wait(lock, [&] { return IsClosed(); });
  }
  // True when the signal closed within `d`.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    MutexLock lock(state_->mu);
    return state_->cv.WaitFor(lock, d, [&] { return IsClosed(); });
  }
  // True when the signal closed; false when `stop` was requested first.
  bool Wait(std::stop_token stop) const {
    MutexLock lock(state_->mu);
    return state_->cv.Wait(lock, stop, [&] { return IsClosed(); });
  }

  bool operator==(const Signal& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::stop_source source;
    // Guards nothing: the source tells whether the signal closed. Close
    // notifies under it, so a waiter that found it open and is about to
    // sleep cannot miss the wake-up.
    Mutex mu;
    CondVar cv;  // the signal closed
  };
  std::shared_ptr<State> state_;
};

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_SIGNAL_H_
