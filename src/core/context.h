// Cancellation context: a stop token plus an optional deadline, passed down
// the call tree. Cancelling a context cancels every context derived from
// it; a deadline cancels it when it passes. Copies are handles to the same
// context. Thread-safe.
#ifndef KELMORIA_CORE_CONTEXT_H_
#define KELMORIA_CORE_CONTEXT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/error.h"

namespace kelmoria::core {

// "context canceled"
const Error& ErrCanceled();
// "context deadline exceeded"
const Error& ErrDeadlineExceeded();

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A context that is never done.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // No error while live; ErrCanceled() or ErrDeadlineExceeded() once done.
  Error Err() const;
  std::optional<TimePoint> Deadline() const;
  // Time left before the deadline (nullopt without one; zero once passed).
  std::optional<std::chrono::nanoseconds> Remaining() const;
  // Stopped when the context is done.
  std::stop_token StopToken() const;

  // Blocks until done. True when done, false when `d` passed first.
  bool WaitFor(std::chrono::nanoseconds d) const;
  void Wait() const;

  struct State;  // shared state; defined in context.cc

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, TimePoint);
  static std::shared_ptr<State> Derive(const Context& parent, std::optional<TimePoint> deadline);
  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;

// A child that ends with its parent or when the returned function is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` (the earlier of it and the parent's).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_CONTEXT_H_
