// One-shot timers on an injected clock, all served by one task that the
// queue owns: a timer's callback runs on that task once its time has come,
// unless Cancel took it first. The task starts with the first Schedule and
// is joined by the destructor, so an object whose constructor runs during
// static initialisation starts no thread. The task is the only one of a
// TaskGroup, so a destructor kept waiting by a callback that does not end
// names it through the group's stop report. Thread-safe. Callbacks run with
// no lock of the queue held; they may Schedule and Cancel.
#ifndef KELMORIA_CORE_TIMER_QUEUE_H_
#define KELMORIA_CORE_TIMER_QUEUE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/task_group.h"

namespace kelmoria::core {

class TimerQueue {
 public:
  using Id = uint64_t;

  // `thread_name`: the task's name (core/thread_name.h). `stop_report`:
  // what the destructor reports when the task outlasts its bound.
  explicit TimerQueue(core::Clock& clock, std::string thread_name = "sc-timers",
                      TaskGroup::StopReport stop_report = {})
      : clock_(clock), thread_name_(std::move(thread_name)), task_(std::move(stop_report)) {}
  // Drops the timers still waiting and joins the task.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `fn` once, `after` from now on the clock.
  Id Schedule(std::chrono::nanoseconds after, std::function<void()> fn);
  // True when the timer was still waiting and now never runs; false when
  // it has fired (or is firing) or was cancelled before.
  bool Cancel(Id id);

 private:
  using MonoTime = core::Clock::MonoTime;
  struct Entry {
    MonoTime when;
    std::function<void()> fn;
  };

  void Run(std::stop_token stop);

  core::Clock& clock_;
  const std::string thread_name_;
  Mutex mu_;  // guards every field below
  std::map<Id, Entry> timers_ KELMORIA_GUARDED_BY(mu_);
  std::multimap<MonoTime, Id> by_time_ KELMORIA_GUARDED_BY(mu_);
  Id next_id_ KELMORIA_GUARDED_BY(mu_) = 1;
  // Cuts the task's current sleep short when an earlier timer arrives.
  std::stop_source wake_ KELMORIA_GUARDED_BY(mu_);
  bool started_ KELMORIA_GUARDED_BY(mu_) = false;  // the task has been spawned
  // Last: its task, which reads the fields above, ends first.
  TaskGroup task_;
};

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_TIMER_QUEUE_H_
