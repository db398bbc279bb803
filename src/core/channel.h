// A bounded multi-producer, multi-consumer queue with close, the stand-in
// for a buffered channel. Copies are handles to the same queue. Closing
// wakes every waiter: senders fail, receivers drain what is left and then
// get nothing. Thread-safe.
//
// Receivers and senders wait on separate condition variables and each
// value wakes one of them: a pool of receivers on one channel (a worker
// pool) does not all wake for every value. Waiters are woken after the
// lock is released, so a woken waiter does not at once block on the lock
// its waker holds.
//
// A value or room already there costs no wait, and a wait takes the stop
// token only when it can stop: every std::stop_callback (which a wait with
// a token registers) holds a semaphore, on Windows a system one made and
// destroyed with it (CMakeLists.txt says why), and under the channel's
// lock that cost every send and receive paid made a busy channel crawl.
#ifndef KELMORIA_CORE_CHANNEL_H_
#define KELMORIA_CORE_CHANNEL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kelmoria::core {

enum class ChanStatus { kOk, kClosed, kTimeout, kStopped };

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity)
      : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}

  // Blocks while full. kOk, kClosed, or kStopped when `stop` is requested.
  ChanStatus Send(T value, std::stop_token stop = {}) const {
    return SendUntil(std::move(value), std::nullopt, stop);
  }
  // Never blocks: kOk, kClosed, or kTimeout when full.
  ChanStatus TrySend(T value) const {
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return ChanStatus::kClosed;
      if (state_->items.size() >= state_->capacity) return ChanStatus::kTimeout;
      state_->items.push_back(std::move(value));
    }
    state_->not_empty.notify_one();
    return ChanStatus::kOk;
  }
  template <typename Rep, typename Period>
  ChanStatus SendFor(T value, std::chrono::duration<Rep, Period> d,
                     std::stop_token stop = {}) const {
    return SendUntil(std::move(value), std::chrono::steady_clock::now() + d, stop);
  }

  // Blocks until a value arrives; nothing once closed and drained or when
  // `stop` is requested.
  std::optional<T> Recv(std::stop_token stop = {}) const {
    ChanStatus st;
    return RecvUntil(std::nullopt, stop, &st);
  }
  std::optional<T> TryRecv() const {
    std::unique_lock lock(state_->mu);
    if (state_->items.empty()) return std::nullopt;
    T v = std::move(state_->items.front());
    state_->items.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return v;
  }
  template <typename Rep, typename Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> d, std::stop_token stop = {},
                           ChanStatus* status = nullptr) const {
    ChanStatus st;
    return RecvUntil(std::chrono::steady_clock::now() + d, stop, status ? status : &st);
  }

  // Closes the channel; true for the call that closed it.
  bool Close() const {
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return false;
      state_->closed = true;
    }
    state_->not_empty.notify_all();
    state_->not_full.notify_all();
    return true;
  }
  bool IsClosed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }
  size_t Size() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }
  size_t Capacity() const { return state_->capacity; }

 private:
  struct State {
    explicit State(size_t cap) : capacity(cap) {}
    const size_t capacity;
    std::mutex mu;                          // guards items and closed
    std::condition_variable_any not_empty;  // receivers wait here
    std::condition_variable_any not_full;   // senders wait here
    std::deque<T> items;
    bool closed = false;
  };

  // Waits on `cv` until `ready` holds (true), or the deadline passes or
  // `stop` is requested first (false).
  template <typename Ready>
  static bool WaitOn(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                     const std::optional<std::chrono::steady_clock::time_point>& deadline,
                     const std::stop_token& stop, Ready ready) {
    if (ready()) return true;
    if (!stop.stop_possible()) {
      if (!deadline) {
        cv.wait(lock, ready);
        return true;
      }
      return cv.wait_until(lock, *deadline, ready);
    }
    if (!deadline) return cv.wait(lock, stop, ready);
    return cv.wait_until(lock, stop, *deadline, ready);
  }

  ChanStatus SendUntil(T value, std::optional<std::chrono::steady_clock::time_point> deadline,
                       std::stop_token stop) const {
    std::unique_lock lock(state_->mu);
    auto ready = [&] { return state_->closed || state_->items.size() < state_->capacity; };
    if (!WaitOn(state_->not_full, lock, deadline, stop, ready)) {
      return stop.stop_requested() ? ChanStatus::kStopped : ChanStatus::kTimeout;
    }
    if (state_->closed) return ChanStatus::kClosed;
    state_->items.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return ChanStatus::kOk;
  }

  std::optional<T> RecvUntil(std::optional<std::chrono::steady_clock::time_point> deadline,
                             std::stop_token stop, ChanStatus* status) const {
    std::unique_lock lock(state_->mu);
    auto ready = [&] { return state_->closed || !state_->items.empty(); };
    if (!WaitOn(state_->not_empty, lock, deadline, stop, ready)) {
      *status = stop.stop_requested() ? ChanStatus::kStopped : ChanStatus::kTimeout;
      return std::nullopt;
    }
    if (state_->items.empty()) {
      *status = ChanStatus::kClosed;
      return std::nullopt;
    }
    T v = std::move(state_->items.front());
    state_->items.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    *status = ChanStatus::kOk;
    return v;
  }

  std::shared_ptr<State> state_;
};

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_CHANNEL_H_
