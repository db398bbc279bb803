/*
 * Implements cancellation contexts as handles to a shared state with a stop source, a reason and
 * an optional deadline. Every way of ending one goes through State::Cancel, which stores the first
 * reason and then stops the token. A callback on the parent's token passes the end down to the
 * child, and one background thread ends contexts whose deadline passed. Cancel functions, timer
 * entries and parent callbacks refer to the state they end weakly, so none of them keeps it alive.
 */
#include "core/context.h"

#include <map>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "core/thread_name.h"

namespace kelmoria::core {

// Allocated once and never freed, so it stays usable during process exit. Error::Is matches by
// node, which is why callers must get this same object each time.
const Error& ErrCanceled() {
  static const Error* err = new Error("context canceled");
  return *err;
}

const Error& ErrDeadlineExceeded() {
  static const Error* err = new Error("context deadline exceeded");
  return *err;
}

struct Context::State {
  Mutex mu;
  CondVar cv;  // err was set
  std::stop_source source;
  Error err KELMORIA_GUARDED_BY(mu);
  // Set in Derive before the state is shared and not changed afterwards, so it is read without the
  // mutex.
  std::optional<TimePoint> deadline;
  // Ends this context when the parent ends; reset on cancel.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  void Cancel(const Error& why) KELMORIA_EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      // The first reason stays: a deadline that passes after an explicit cancel changes nothing.
      if (err) return;
      err = why;
    }
    // Runs the stop callbacks on this thread. A child's callback locks this state's mutex to read
    // err, so err must be set already and the mutex must be free, or the thread would deadlock on
    // itself.
    source.request_stop();
    MutexLock lock(mu);
    cv.NotifyAll();
  }
};

namespace {

// One process-wide timer thread ends contexts whose deadline passed, so a
// deadline stops the context's token even when nobody polls it.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Context::TimePoint when, std::weak_ptr<Context::State> s) KELMORIA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    queue_.emplace(when, std::move(s));
    // Checked under mu_, so concurrent first calls start one thread. The new thread waits for mu_
    // until this call releases it.
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    }
    cv_.NotifyAll();
  }

 private:
  // Works on the earliest entry and reads the queue afresh after each wait. While it waits for an
  // entry 30 s away, adding one 5 s away wakes it to start over with that one; adding one 60 s
  // away does not.
  void Run(std::stop_token st) KELMORIA_EXCLUDES(mu_) {
    SetCurrentThreadName("ctx-deadline");
    MutexLock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.Wait(lock, st, [&] {
          mu_.AssertHeld();
          return !queue_.empty();
        });
        continue;
      }
      auto it = queue_.begin();
      if (std::chrono::steady_clock::now() < it->first) {
        auto when = it->first;
        cv_.WaitUntil(
            lock, when,
            [&] {
              mu_.AssertHeld();
              return !queue_.empty() && queue_.begin()->first < when;
            },
            st);
        continue;
      }
      auto weak = std::move(it->second);
      queue_.erase(it);
      // Cancel runs callbacks that may themselves create contexts and call Add, which takes mu_.
      lock.Unlock();
      // If the context is already gone, the entry is simply dropped.
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded());
      lock.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;  // an entry was added
  std::multimap<Context::TimePoint, std::weak_ptr<Context::State>> queue_ KELMORIA_GUARDED_BY(mu_);
  // Started by the first Add.
  std::jthread thread_ KELMORIA_GUARDED_BY(mu_);
};

}  // namespace

Context::Context() = default;

bool Context::Done() const { return state_ && state_->source.stop_requested(); }

Error Context::Err() const {
  if (!state_) return Error();
  MutexLock lock(state_->mu);
  return state_->err;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - std::chrono::steady_clock::now();
  if (left < std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

std::stop_token Context::StopToken() const {
  if (!state_) return std::stop_token();
  return state_->source.get_token();
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  MutexLock lock(state_->mu);
  // The predicate is tested before sleeping, so a context that is already done returns true at
  // once.
  return state_->cv.WaitFor(lock, d, [&] {
    state_->mu.AssertHeld();
    return static_cast<bool>(state_->err);
  });
}

void Context::Wait() const {
  if (!state_) {
    // Never done: block for good, as waiting on a background context would.
    Mutex mu;
    CondVar cv;
    MutexLock lock(mu);
    // The predicate never holds, so a spurious wake-up goes back to waiting and the code below
    // runs only with a state.
    cv.Wait(lock, [] { return false; });
  }
  MutexLock lock(state_->mu);
  state_->cv.Wait(lock, [&] {
    state_->mu.AssertHeld();
    return static_cast<bool>(state_->err);
  });
}

std::shared_ptr<Context::State> Context::Derive(const Context& parent,
                                                std::optional<TimePoint> deadline) {
  auto s = std::make_shared<State>();
  auto parent_deadline = parent.Deadline();
  // The earlier deadline wins: a parent at 20 ms and a child at 1 h give 20 ms. A child without a
  // deadline inherits its parent's.
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  s->deadline = deadline;
  if (parent.state_) {
    std::weak_ptr<State> weak = s;
    auto parent_state = parent.state_;
    // If the parent is already done, the callback runs right here and the child starts out
    // cancelled with the parent's reason. The callback owns the parent's state, so that state
    // lives at least as long as the link.
    s->parent_link.emplace(parent.StopToken(), std::function<void()>([weak, parent_state] {
                             Error why;
                             {
                               MutexLock lock(parent_state->mu);
                               why = parent_state->err;
                             }
                             if (auto child = weak.lock()) child->Cancel(why ? why : ErrCanceled());
                           }));
  }
  if (deadline) {
    // A deadline already reached ends the child before it is returned, with no trip through the
    // timer thread. If the parent's link has cancelled it first, that reason stays.
    if (*deadline <= std::chrono::steady_clock::now()) {
      s->Cancel(ErrDeadlineExceeded());
    } else {
      DeadlineTimer::Get().Add(*deadline, s);
    }
  }
  return s;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = Context::Derive(parent, std::nullopt);
  std::weak_ptr<Context::State> weak = s;
  // Calling this after the last handle is gone does nothing, and calling it twice is harmless
  // because Cancel keeps the first reason.
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->Cancel(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline) {
  auto s = Context::Derive(parent, deadline);
  std::weak_ptr<Context::State> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->Cancel(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  return WithDeadline(parent,
                      std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

}  // namespace kelmoria::core
