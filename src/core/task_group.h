// TaskGroup: an owner's background tasks (a gateway's heartbeat and stream
// loops, a module's listeners and workers), each a std::jthread that the
// group owns until it is joined. A finishing task joins those that finished
// before it, and Spawn joins every finished one, so a long-lived owner does
// not collect dead threads (at most the last one to finish waits).
//
// Every task has a name, its thread's, so that a stop that hangs says what
// holds it up: a group made with a StopReport hands the names of the tasks
// still running `bound` after JoinAll asked them to stop to the report's
// `late` (which the owner logs), once per JoinAll, and then goes on waiting
// for them; no thread is ever left behind.
//
// Thread-safe: Spawn and JoinAll may be called from any thread, also from a
// task of the group; JoinAll never joins the calling thread itself.
//
// Starting a thread can fail (the system's process or memory limit): Spawn
// then returns the error and `fn` never runs, so that a plugin that makes the
// agent start tasks costs one failed call, never the process.
#ifndef KELMORIA_CORE_TASK_GROUP_H_
#define KELMORIA_CORE_TASK_GROUP_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace kelmoria::core {

class TaskGroup {
 public:
  // What a stop that takes too long reports.
  struct StopReport {
    // From the stop request until the tasks still running are named.
    std::chrono::nanoseconds bound = std::chrono::seconds(10);
    // The bound's time; must outlive the group.
    Clock* clock = &RealClock();
    // Called on the joining thread, with no lock of the group held, with
    // the names of the tasks still running in the order they were spawned.
    std::function<void(const std::vector<std::string>& late)> late;
  };

  TaskGroup() : report_() {}
  explicit TaskGroup(StopReport report) : report_(std::move(report)) {}
  ~TaskGroup() { JoinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a new thread, which names itself `name` first (see
  // core/thread_name.h; the group keeps the whole name, the system a short
  // one). The stop token is requested by JoinAll before it joins. An error
  // when no thread could be started; `fn` is then dropped unrun.
  Error Spawn(std::string name, std::function<void(std::stop_token)> fn);

  // Requests stop of every task and joins all of them but the caller.
  void JoinAll();

  // Tasks started and not yet joined (finished ones included).
  size_t Size() const;

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::string name;
  };
  void ReapLocked() KELMORIA_REQUIRES(mu_);
  // Waits up to `deadline` for `joining` to finish; the names of those that
  // did not.
  std::vector<std::string> WaitForEndLocked(MutexLock& lock, const std::vector<Task>& joining,
                                            Clock::MonoTime deadline) KELMORIA_REQUIRES(mu_);

  const StopReport report_;
  // Guards tasks_. Only threads that already left their function are
  // joined under it (by the reaping in Spawn and at each task's end), which
  // takes no time.
  mutable Mutex mu_;
  std::list<Task> tasks_ KELMORIA_GUARDED_BY(mu_);
  CondVar finished_;  // a task left its function
};

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_TASK_GROUP_H_
