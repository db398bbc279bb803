// StreamState: one plugin instance's RPC-stream state — whether a stream is
// admitted, since when it is closed, the generations that tell one
// disconnect from the next and a committed recovery, and the signals that
// wake waiters on admission and on a drop. Only the StreamSupervisor
// changes it; the other owners read it through the calls below.
//
// Threads: every call may come from any thread. The state lock is taken
// after the instance table's (admission runs under the table lock) and
// before the RPC manager's; it is never held while waiting.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_STREAM_STATE_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_STREAM_STATE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/signal.h"
#include "core/timer_queue.h"

namespace kelmoria::modules::plugin_runtime {

class StreamState {
 public:
  // An RPC stream is admitted and not reported closed.
  bool Active() const { return active_; }
  // The gateway reset the stream over an oversized message.
  bool OversizedReset() const { return oversized_reset_; }
  // The recovery had to kill the process.
  bool RecoveryForced() const { return recovery_forced_; }
  // The recovery was committed for the disconnect still going on.
  bool RecoveryCommittedForCurrentDisconnect() const {
    core::MutexLock lock(mu_);
    return recovery_generation_ != 0 && recovery_generation_ == generation_;
  }
  // The admitted stream's id with the RPC manager; 0 while none.
  uint64_t StreamID() const {
    core::MutexLock lock(mu_);
    return stream_id_;
  }
  // Closed while a stream is admitted; wait on the copy.
  core::Signal Admitted() const {
    core::MutexLock lock(mu_);
    return admitted_;
  }
  // Closed once a connected stream dropped; wait on the copy.
  core::Signal Dropped() const {
    core::MutexLock lock(mu_);
    return dropped_;
  }

 private:
  friend class StreamSupervisor;

  std::atomic<bool> active_{false};
  std::atomic<bool> oversized_reset_{false};
  std::atomic<bool> recovery_forced_{false};

  mutable core::Mutex mu_;  // guards the fields below
  // Zero (the epoch) while connected.
  core::Clock::MonoTime closed_at_ KELMORIA_GUARDED_BY(mu_){};
  bool warned_ KELMORIA_GUARDED_BY(mu_) = false;
  uint64_t generation_ KELMORIA_GUARDED_BY(mu_) = 0;
  uint64_t recovery_generation_ KELMORIA_GUARDED_BY(mu_) = 0;
  uint64_t stream_id_ KELMORIA_GUARDED_BY(mu_) = 0;
  // A fresh one once the stream closes.
  core::Signal admitted_ KELMORIA_GUARDED_BY(mu_);
  // A fresh one once a stream is admitted again.
  core::Signal dropped_ KELMORIA_GUARDED_BY(mu_);
  // The monitor: the timer at the end of the current disconnect's grace
  // (0: none), whether the monitor runs and has been told to stop, and
  // whether a recovery is under way.
  core::TimerQueue::Id grace_timer_ KELMORIA_GUARDED_BY(mu_) = 0;
  bool monitoring_ KELMORIA_GUARDED_BY(mu_) = false;
  bool monitor_stopped_ KELMORIA_GUARDED_BY(mu_) = false;
  bool recovering_ KELMORIA_GUARDED_BY(mu_) = false;

  // Ends the monitor when the instance's monitor_stop is requested. Set
  // once by StartMonitor; outside the lock.
  std::optional<std::stop_callback<std::function<void()>>> monitor_watch_;
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_STREAM_STATE_H_
