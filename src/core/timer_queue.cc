#include "core/timer_queue.h"

#include <utility>
#include <vector>

namespace kelmoria::core {

namespace {

// With nothing scheduled the task still wakes now and then; Schedule wakes
// it at once anyway.
constexpr std::chrono::hours kIdleWait{1};

}  // namespace

TimerQueue::~TimerQueue() {
  {
    MutexLock lock(mu_);
    timers_.clear();
    by_time_.clear();
  }
  // The stop request ends the task's sleep.
  task_.JoinAll();
}

TimerQueue::Id TimerQueue::Schedule(std::chrono::nanoseconds after, std::function<void()> fn) {
  MutexLock lock(mu_);
  Id id = next_id_++;
  MonoTime when = clock_.SteadyNow() + std::chrono::duration_cast<MonoTime::duration>(after);
  bool earliest = by_time_.empty() || when < by_time_.begin()->first;
  timers_.emplace(id, Entry{when, std::move(fn)});
  by_time_.emplace(when, id);
  if (!started_) {
    // A thread the system refuses now is asked for again by the next
    // Schedule; the timers wait in the queue meanwhile.
    started_ = task_.Spawn(thread_name_, [this](std::stop_token stop) { Run(stop); }).ok();
  } else if (earliest) {
    wake_.request_stop();
  }
  return id;
}

bool TimerQueue::Cancel(Id id) {
  MutexLock lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  auto range = by_time_.equal_range(it->second.when);
  for (auto t = range.first; t != range.second; ++t) {
    if (t->second == id) {
      by_time_.erase(t);
      break;
    }
  }
  timers_.erase(it);
  return true;
}

void TimerQueue::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<std::function<void()>> due;
    std::stop_source wake;
    MonoTime until;
    {
      MutexLock lock(mu_);
      MonoTime now = clock_.SteadyNow();
      until = now + kIdleWait;
      while (!by_time_.empty() && by_time_.begin()->first <= now) {
        auto node = timers_.extract(by_time_.begin()->second);
        by_time_.erase(by_time_.begin());
        if (!node.empty()) due.push_back(std::move(node.mapped().fn));
      }
      if (due.empty()) {
        wake_ = std::stop_source();
        wake = wake_;
        if (!by_time_.empty()) until = by_time_.begin()->first;
      }
    }
    if (!due.empty()) {
      for (auto& fn : due) fn();
      continue;
    }
    std::stop_callback on_stop(stop, [wake]() mutable { wake.request_stop(); });
    clock_.SleepUntil(until, wake.get_token());
  }
}

}  // namespace kelmoria::core
