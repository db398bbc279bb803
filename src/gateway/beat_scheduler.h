// BeatScheduler: one task that runs the periodic beats of every gateway on
// the same clock (the plugin heartbeats), instead of a sleeping thread per
// plugin. The task sleeps on the clock until the earliest beat is due and
// waits without a deadline while there is none; it starts with the first
// beat and ends with the last holder of the scheduler. Starting it can fail
// (the system's thread limit): that Add fails, and a later one tries again.
//
// Thread-safe: Add and Remove may be called from any thread. Beats run one
// at a time on the scheduler's task, without its lock held; a beat must not
// block for long (it delays the others) and may call Remove.
#ifndef KELMORIA_GATEWAY_BEAT_SCHEDULER_H_
#define KELMORIA_GATEWAY_BEAT_SCHEDULER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <thread>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"

namespace kelmoria::gateway {

class BeatScheduler {
 public:
  using Beat = std::function<void()>;

  // The scheduler of `clock`, shared by every holder on that clock.
  static std::shared_ptr<BeatScheduler> For(core::Clock* clock);

  explicit BeatScheduler(core::Clock* clock);
  // Stops and joins the task.
  ~BeatScheduler();
  BeatScheduler(const BeatScheduler&) = delete;
  BeatScheduler& operator=(const BeatScheduler&) = delete;

  // Runs `beat` every `period` (> 0), the first time one period from now. A
  // ticker: ticks missed while a beat was late are skipped, not made up.
  // Returns the beat's id, or the error of a task that could not be
  // started (the beat is then not kept).
  core::Result<uint64_t> Add(std::chrono::nanoseconds period, Beat beat);
  // Removes beat `id` (unknown ids are ignored). With `wait`, also waits
  // for a run of it in progress on another thread, so that once Remove
  // returns nothing the beat uses is touched again; without, never blocks.
  void Remove(uint64_t id, bool wait);

 private:
  void Run(std::stop_token stop);

  core::Clock* const clock_;

  core::Mutex mu_;
  core::CondVar cv_;  // a beat came, or a run ended
  struct Entry {
    core::Clock::MonoTime next;
    std::chrono::nanoseconds period;
    std::shared_ptr<const Beat> beat;
  };
  std::map<uint64_t, Entry> entries_ KELMORIA_GUARDED_BY(mu_);
  uint64_t next_id_ KELMORIA_GUARDED_BY(mu_) = 1;
  // The id whose beat runs now; 0 for none.
  uint64_t running_ KELMORIA_GUARDED_BY(mu_) = 0;
  // Ends the task's current sleep on the clock.
  std::stop_source wake_ KELMORIA_GUARDED_BY(mu_);
  std::thread::id task_id_ KELMORIA_GUARDED_BY(mu_);
  bool started_ KELMORIA_GUARDED_BY(mu_) = false;
  // Its one task, started by the first Add; the destructor, which runs
  // alone, joins it.
  core::TaskGroup task_;
};

}  // namespace kelmoria::gateway

#endif  // KELMORIA_GATEWAY_BEAT_SCHEDULER_H_
