/*
 * Both waits turn many stop tokens into one wake-up by hanging a callback on each token, then scan
 * the tokens again, so the answer comes from their state and not from which callback ran.
 */
#include "core/wait.h"

#include <functional>
#include <list>

#include "core/mutex.h"

namespace kelmoria::core {

int WaitAny(const std::vector<std::stop_token>& tokens,
            std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto first_stopped = [&]() -> int {
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i].stop_requested()) return static_cast<int>(i);
    }
    return -1;
  };
  Mutex mu;  // guards woken
  CondVar cv;
  bool woken = false;
  auto wake = [&] {
    MutexLock lock(mu);
    woken = true;
    cv.NotifyAll();
  };
  // A list, because a stop_callback can't be moved.
  std::list<std::stop_callback<std::function<void()>>> callbacks;
  for (const auto& t : tokens) callbacks.emplace_back(t, wake);
  // Locked only after registering: a token already stopped runs `wake` inside emplace_back, which
  // takes `mu`. On return the lock goes first, so callbacks being destroyed can finish.
  MutexLock lock(mu);
  while (true) {
    int idx = first_stopped();
    if (idx >= 0) return idx;
    if (deadline) {
      if (!cv.WaitUntil(lock, *deadline, [&] { return woken; })) return first_stopped();
    } else {
      cv.Wait(lock, [&] { return woken; });
    }
    woken = false;
  }
}

int SleepForAny(Clock& clock, std::chrono::nanoseconds d,
                const std::vector<std::stop_token>& tokens) {
  auto first_stopped = [&]() -> int {
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i].stop_requested()) return static_cast<int>(i);
    }
    return -1;
  };
  if (int idx = first_stopped(); idx >= 0) return idx;
  std::stop_source any;
  std::list<std::stop_callback<std::function<void()>>> callbacks;
  // A token stopped since the check above fires here at once, so the sleep ends immediately.
  for (const auto& t : tokens) callbacks.emplace_back(t, [&any] { any.request_stop(); });
  clock.SleepFor(d, any.get_token());
  return first_stopped();
}

}  // namespace kelmoria::core
