/*
 * Runs periodic callbacks for one clock on a single task, started by the first Add and shared by
 * every holder of the scheduler that For returns. The task picks the entry due soonest, sleeps
 * until then without the lock, runs it unlocked and looks again. Add cuts that sleep short; Remove
 * can wait for a running callback to end.
 */
#include "gateway/beat_scheduler.h"

#include <algorithm>
#include <vector>

#include "core/thread_name.h"

namespace kelmoria::gateway {

std::shared_ptr<BeatScheduler> BeatScheduler::For(core::Clock* clock) {
  // Never destroyed: holders may outlive static destruction order.
  static auto* mu = new core::Mutex();
  static auto* by_clock = new std::map<core::Clock*, std::weak_ptr<BeatScheduler>>();
  core::MutexLock lock(*mu);
  std::erase_if(*by_clock, [](const auto& e) { return e.second.expired(); });
  // Only a weak reference is kept, so a scheduler ends with its last holder and the next call
  // makes a new one.
  auto& slot = (*by_clock)[clock];
  auto scheduler = slot.lock();
  if (!scheduler) {
    scheduler = std::make_shared<BeatScheduler>(clock);
    slot = scheduler;
  }
  return scheduler;
}

BeatScheduler::BeatScheduler(core::Clock* clock) : clock_(clock) {}

BeatScheduler::~BeatScheduler() { task_.JoinAll(); }

core::Result<uint64_t> BeatScheduler::Add(std::chrono::nanoseconds period, Beat beat) {
  core::MutexLock lock(mu_);
  if (!started_) {
    // The task takes the lock first thing, so it starts once this returns.
    if (core::Error err =
            task_.Spawn("gw-beat", [this](std::stop_token stop) { Run(std::move(stop)); })) {
      // Nothing was added and started_ stays false, so the next Add tries again.
      return core::Unexpected(err);
    }
    started_ = true;
  }
  const uint64_t id = next_id_++;
  entries_[id] =
      Entry{clock_->SteadyNow() + period, period, std::make_shared<const Beat>(std::move(beat))};
  // The new beat may be due before the one the task sleeps for.
  wake_.request_stop();
  cv_.NotifyAll();
  return id;
}

void BeatScheduler::Remove(uint64_t id, bool wait) {
  core::MutexLock lock(mu_);
  entries_.erase(id);
  // A beat that removes itself would otherwise wait for its own end.
  if (!wait || std::this_thread::get_id() == task_id_) return;
  cv_.Wait(lock, [&] {
    mu_.AssertHeld();
    return running_ != id;
  });
}

void BeatScheduler::Run(std::stop_token stop) {
  core::MutexLock lock(mu_);
  task_id_ = std::this_thread::get_id();
  while (!stop.stop_requested()) {
    if (entries_.empty()) {
      cv_.Wait(lock, stop, [&] {
        mu_.AssertHeld();
        return !entries_.empty();
      });
      continue;
    }
    auto due = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.next < b.second.next;
    });
    const core::Clock::MonoTime now = clock_->SteadyNow();
    if (now < due->second.next) {
      const core::Clock::MonoTime until = due->second.next;
      // A stop source can't be reset, so each sleep gets a new one. It is published before
      // unlocking: an Add in between then ends the sleep at once.
      std::stop_source wake;
      wake_ = wake;
      lock.Unlock();
      {
        std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
        clock_->SleepUntil(until, wake.get_token());
      }
      lock.Lock();
      continue;
    }
    Entry& e = due->second;
    // Keeps the rhythm when slightly late but skips missed beats: with period 10 and next 100,
    // running at 103 gives 110, at 125 gives 135.
    e.next += e.period;
    if (e.next <= now) e.next = now + e.period;
    running_ = due->first;
    // Remove may erase the entry while the lock is off; this copy keeps the callable alive, and
    // `e` isn't used again.
    std::shared_ptr<const Beat> beat = e.beat;
    lock.Unlock();
    (*beat)();
    lock.Lock();
    running_ = 0;
    cv_.NotifyAll();
  }
}

}  // namespace kelmoria::gateway
