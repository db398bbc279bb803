/*
 * Turns a plugin's RPC stream drop into either a plain reconnect or a process recovery. Closed
 * starts a numbered disconnect and arms a timer for its grace. Admit ends that disconnect and
 * cancels the timer; otherwise GraceOver commits the recovery through ObservePersistentDisconnect
 * and runs RunRecovery on its own task. Commit and admission both decide under the instance's
 * stream-state lock, so whichever comes first shuts out the other. A drop arms a timer only after
 * StartMonitor has run, and monitor_done closes once the monitor was told to stop and no recovery
 * is under way.
 */
#include "modules/plugin_runtime/stream_supervisor.h"

#include <algorithm>
#include <utility>

#include "core/thread_name.h"
#include "core/wait.h"
#include "modules/plugin_runtime/instance_table.h"
#include "modules/plugin_runtime/plugin_events.h"
#include "modules/plugin_runtime/stopper.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

// The zero time point stands for "no disconnect going on" in closed_at_, so a real close time must
// differ from it.
constexpr core::Clock::MonoTime kConnected{};

}  // namespace

StreamSupervisor::StreamSupervisor(const RuntimeOptions& options, const logging::Logger& logger,
                                   InstanceTable& table, PluginEvents& events, Stopper& stopper,
                                   const core::Signal& stopped, core::TaskGroup& tasks, Hooks hooks)
    : options_(options),
      clock_(*options.clock),
      logger_(logger),
      table_(table),
      events_(events),
      stopper_(stopper),
      stopped_(stopped),
      tasks_(tasks),
      hooks_(std::move(hooks)) {}

// Returns the handle and true only when a stream was registered. An unknown instance, an empty or
// null-returning `make` and a committed recovery all give null and false. `make` runs with both
// locks held, so it must not call back into anything that takes them.
std::pair<core::PluginStreamHandlePtr, bool> StreamSupervisor::Admit(
    const std::string& instance_id, const std::function<core::PluginStreamHandlePtr()>& make) {
  if (!make) return {nullptr, false};
  const core::Clock::MonoTime now = clock_.SteadyNow();
  core::Clock::MonoTime closed_at = kConnected;
  core::PluginStreamHandlePtr handle;
  bool recovery_committed = false;
  // The table lock, then the instance's stream-state lock, are held while
  // the stream is registered: a stop taking the instance meanwhile would
  // otherwise miss the stream it must unregister.
  bool found = table_.UnderLock(instance_id, [&](PluginInstance& inst) {
    StreamState& s = inst.stream;
    core::MutexLock state_lock(s.mu_);
    // Generations start at 1 with the first drop, and recovery_generation_ 0 means nothing is
    // committed. With both at 1 the process is already due to end, so a late reconnect is refused.
    // Nothing resets the pair afterwards, because closed_at_ stays set, so the refusal holds for
    // the rest of this instance's life.
    if (s.recovery_generation_ != 0 && s.recovery_generation_ == s.generation_) {
      recovery_committed = true;
      return;
    }
    closed_at = s.closed_at_;
    s.closed_at_ = kConnected;
    s.warned_ = false;
    s.active_ = true;
    handle = make();
    if (handle) {
      // The timer is cancelled only after `make` succeeded. A failed attempt leaves it running,
      // and the original grace keeps counting from the first close.
      if (s.grace_timer_ != 0) timers_.Cancel(std::exchange(s.grace_timer_, 0));
      s.stream_id_ = handle->StreamID();
      s.oversized_reset_ = false;
      s.admitted_.Close();
      // Replaced only if closed: waiters already holding a copy of an open signal must still see
      // the next drop.
      if (s.dropped_.IsClosed()) s.dropped_ = core::Signal();
    } else {
      s.active_ = false;
      // Puts the old close time back, so a failed reconnect neither ends the disconnect nor
      // extends its grace.
      s.closed_at_ = closed_at;
      s.dropped_.Close();
    }
  });
  if (!found) return {nullptr, false};
  if (recovery_committed) {
    logger_.Debug("ignoring rpc stream reconnect after process recovery committed",
                  {{"plugin_id", instance_id}});
    return {nullptr, false};
  }
  if (!handle) return {nullptr, false};
  if (closed_at != kConnected) {
    auto down = std::chrono::round<std::chrono::seconds>(now - closed_at);
    logger_.Info("plugin connection restored", {{"plugin_id", instance_id}, {"downtime", down}});
  }
  // The first admission too: a plugin may announce readiness before its
  // stream arrives, and the snapshot published then showed it impaired
  // until the next timer tick.
  hooks_.publish_health();
  return {handle, true};
}

// Repeated reports for one drop are harmless: the flags and signals are set again, but only the
// first report counts a generation, arms the timer and publishes health.
void StreamSupervisor::Closed(const std::string& instance_id) {
  // A stop waiting out a busy plugin's work has taken the instance from the
  // table already; the drop must still reach it, so that wait ends.
  auto inst = table_.FindForStreamReport(instance_id);
  if (!inst) return;
  const core::Clock::MonoTime now = clock_.SteadyNow();
  bool started_disconnect = false;
  {
    StreamState& s = inst->stream;
    core::MutexLock lock(s.mu_);
    s.active_ = false;
    s.stream_id_ = 0;
    if (s.admitted_.IsClosed()) s.admitted_ = core::Signal();
    s.dropped_.Close();
    // A second report must not move closed_at_ or the generation, or it would postpone the
    // recovery or undo one already committed.
    if (s.closed_at_ == kConnected) {
      ++s.generation_;
      s.closed_at_ = now;
      s.warned_ = false;
      s.recovery_generation_ = 0;
      started_disconnect = true;
      ArmGraceLocked(inst, now);
    }
  }
  if (started_disconnect) {
    logger_.Debug("plugin rpc stream closed; awaiting recovery", {{"plugin_id", instance_id}});
    hooks_.publish_health();
  }
}

void StreamSupervisor::Oversized(const std::string& instance_id, int64_t observed_bytes,
                                 int64_t limit_bytes) {
  auto inst = table_.Find(instance_id);
  if (!inst) return;
  if (inst->ProcessExited()) {
    logger_.Debug(
        "oversized plugin message observed after process exit; keeping crash classification",
        {{"plugin_id", instance_id}});
    return;
  }
  // Stays set through the disconnect that follows and is cleared by the next successful admission.
  inst->stream.oversized_reset_ = true;
  logger_.Error(
      "oversized plugin message",
      {{"reason",
        "plugin sent a message exceeding the plugin message-size ceiling; the rpc stream was "
        "reset"},
       {"action",
        "reduce the plugin's message sizes; reconnect and restart do not consume crash backoff"},
       {"plugin_id", instance_id},
       {"plugin", inst->plugin_name},
       {"observed_bytes", observed_bytes},
       {"limit_bytes", limit_bytes}});
  events_.Publish("oversized-message", instance_id,
                  {{"observed_bytes", std::to_string(observed_bytes)},
                   {"limit_bytes", std::to_string(limit_bytes)}});
  hooks_.publish_health();
}

void StreamSupervisor::Draining(const std::string& instance_id, const std::string& reason) {
  auto inst = table_.Find(instance_id);
  if (!inst) {
    logger_.Debug("ignoring drain notification for non-running plugin",
                  {{"plugin_id", instance_id}, {"reason", reason}});
    return;
  }
  // Draining leaves the stream state alone: only the handler registration goes, and no disconnect
  // or grace begins.
  inst->draining = true;
  if (rpc_manager_) rpc_manager_->UnregisterPluginHandler(instance_id);
  logger_.Info("plugin entered drain mode", {{"plugin_id", instance_id}, {"reason", reason}});
  hooks_.publish_health();
}

// A plugin may announce readiness before its RPC stream is admitted (the
// two travel on separate calls); a request sent on that announcement would
// find no stream. Readiness waits therefore end only once the plugin can be
// reached.
void StreamSupervisor::AwaitStream(const std::string& instance_id, core::Clock::MonoTime deadline) {
  InstancePtr inst = table_.Find(instance_id);
  if (!inst) return;
  // Works on a copy of the signal, so a stream that was admitted and dropped again during the wait
  // still counts as admitted.
  core::Signal admitted = inst->stream.Admitted();
  if (admitted.IsClosed()) return;
  logger_.Debug("plugin ready before its rpc stream was admitted; waiting for the stream",
                {{"plugin_id", instance_id}});
  const core::Clock::MonoTime now = clock_.SteadyNow();
  if (deadline > now) {
    core::SleepForAny(clock_, deadline - now,
                      {admitted.Token(), stopped_.Token(), inst->process_exited.Token()});
  }
  if (!admitted.IsClosed()) {
    logger_.Warn("plugin ready without an rpc stream",
                 {{"reason", "the plugin's rpc stream was not admitted within the readiness bound"},
                  {"action", "requests to the plugin fail until it opens its rpc stream"},
                  {"plugin_id", instance_id}});
  }
}

// Commits the recovery if the disconnect has lasted the full grace, and returns true at most once
// per disconnect, as warned_ blocks a second commit.
bool StreamSupervisor::ObservePersistentDisconnect(PluginInstance& inst,
                                                   core::Clock::MonoTime now) {
  std::chrono::nanoseconds down{0};
  {
    StreamState& s = inst.stream;
    core::MutexLock lock(s.mu_);
    if (s.active_ || s.closed_at_ == kConnected || s.warned_) return false;
    down = now - s.closed_at_;
    if (down < options_.stream_recovery_grace) return false;
    s.warned_ = true;
    // From here Admit refuses the instance. The checks and this write share one lock hold, so no
    // stream can be admitted in between.
    s.recovery_generation_ = s.generation_;
  }
  logger_.Warn("plugin connection remains unavailable",
               {{"reason", "plugin rpc stream remained closed beyond the recovery grace period"},
                {"action", "automatic process recovery is starting; inspect repeated disconnects"},
                {"plugin_id", inst.instance_id},
                {"disconnected_for", std::chrono::round<std::chrono::seconds>(down)}});
  return true;
}

void StreamSupervisor::StartMonitor(const InstancePtr& inst) {
  StreamState& s = inst->stream;
  inst->stream.active_ = true;
  {
    // The lock is released before the callback is installed: if the stop was already requested,
    // emplace runs EndMonitor right here, and that takes the same lock.
    core::MutexLock lock(s.mu_);
    s.monitoring_ = true;
  }
  // The instance outlives its own StreamState's callback.
  PluginInstance* raw = inst.get();
  s.monitor_watch_.emplace(inst->monitor_stop.get_token(),
                           std::function<void()>([this, raw] { EndMonitor(*raw); }));
}

void StreamSupervisor::ArmGraceLocked(const InstancePtr& inst, core::Clock::MonoTime closed_at) {
  if (!inst) return;
  StreamState& s = inst->stream;
  s.mu_.AssertHeld();
  // Without a running monitor the drop is still recorded by Closed, but no recovery is scheduled.
  if (!s.monitoring_ || s.monitor_stopped_) return;
  if (s.grace_timer_ != 0) timers_.Cancel(s.grace_timer_);
  // With a grace of 30 s and a close at 100 s, arming at 101 s leaves 29 s; arming at 140 s gives
  // -10 s, which is raised to 0 below so that the timer is due at once.
  const auto left = closed_at + options_.stream_recovery_grace - clock_.SteadyNow();
  // A weak reference keeps a pending timer from holding a released instance alive; GraceOver then
  // finds nothing and returns.
  std::weak_ptr<PluginInstance> weak = inst;
  const uint64_t generation = s.generation_;
  s.grace_timer_ = timers_.Schedule(std::max(left, std::chrono::nanoseconds(0)),
                                    [this, weak, generation] { GraceOver(weak, generation); });
}

// Runs on whichever thread requests the stop. While a recovery is under way, closing monitor_done
// is left to that recovery's end, so a waiter on it never gets ahead of the recovery.
void StreamSupervisor::EndMonitor(PluginInstance& inst) {
  StreamState& s = inst.stream;
  bool idle = false;
  {
    core::MutexLock lock(s.mu_);
    s.monitor_stopped_ = true;
    if (s.grace_timer_ != 0) timers_.Cancel(std::exchange(s.grace_timer_, 0));
    idle = !s.recovering_;
  }
  if (idle) {
    logger_.Trace("rpc stream monitor cancelled", {{"plugin_id", inst.instance_id}});
    inst.monitor_done.Close();
  }
}

void StreamSupervisor::GraceOver(const std::weak_ptr<PluginInstance>& weak, uint64_t generation) {
  InstancePtr inst = weak.lock();
  if (!inst) return;
  StreamState& s = inst->stream;
  {
    core::MutexLock lock(s.mu_);
    // A timer that already fired can arrive after a reconnect and a new drop. Carrying generation
    // 1 while the state is at 2, it must leave without clearing grace_timer_, which now belongs to
    // the newer disconnect.
    if (s.generation_ != generation || s.monitor_stopped_) return;
    s.grace_timer_ = 0;
  }
  if (s.active_ || !ObservePersistentDisconnect(*inst, clock_.SteadyNow())) return;
  {
    core::MutexLock lock(s.mu_);
    // The stop may have come while the lock was free for logging. EndMonitor then saw no recovery
    // and closed monitor_done itself, so none may start now.
    if (s.monitor_stopped_) return;
    s.recovering_ = true;
  }
  // The counterpart of EndMonitor: both decide under the lock, so whichever runs second closes
  // monitor_done. It must also run when the task could not be spawned, or recovering_ would stay
  // set and monitor_done would never close.
  auto recovered = [inst] {
    StreamState& st = inst->stream;
    bool stopped = false;
    {
      core::MutexLock lock(st.mu_);
      st.recovering_ = false;
      stopped = st.monitor_stopped_;
    }
    if (stopped) inst->monitor_done.Close();
  };
  core::Error err =
      tasks_.Spawn(core::ThreadName("rt-recover", core::InstanceTag(inst->instance_id)),
                   [this, inst, recovered](std::stop_token) {
                     RunRecovery(inst);
                     recovered();
                   });
  if (err) {
    // The plugin stays as it is, without its stream, until it exits or is
    // stopped.
    logger_.Error("plugin process recovery could not start",
                  {{"plugin_id", inst->instance_id}, logging::Err(err)});
    recovered();
  }
}

void StreamSupervisor::RunRecovery(InstancePtr inst) {
  const std::stop_token cancelled = inst->monitor_stop.get_token();
  const std::string& id = inst->instance_id;
  if (shutdown_.stop_requested()) {
    logger_.Debug("rpc stream closed during shutdown - not forcing restart", {{"plugin_id", id}});
    return;
  }
  // A planned stop ends the process itself, so the recovery leaves it alone.
  if (inst->planned_stop) return;
  // Only the lifetime ends here: the session stays open, so a plugin that
  // leaves at the end of its input does not leave "normally" now. It either
  // exits on its own or is killed below, and the restart policy sees a crash.
  logger_.Debug("cancelling plugin context for graceful shutdown", {{"plugin_id", id}});
  inst->lifetime_cancelled.Close();
  const StopPlan plan = RecoveryPlan(options_);
  // The result is the index of the token that ended the wait: 0 for the process's exit, 1 for the
  // monitor's stop. Any other value means the graceful wait ran out.
  const int which =
      core::SleepForAny(clock_, plan.graceful_wait, {inst->process_exited.Token(), cancelled});
  if (which == 0) {
    logger_.Info("plugin process exited gracefully after rpc stream closure", {{"plugin_id", id}});
    return;
  }
  // planned_stop is read again because a stop may have begun during the wait.
  if (which == 1 || inst->planned_stop) return;
  // Set before the kill, so that it is already visible when the process's exit is noticed.
  inst->stream.recovery_forced_ = true;
  logger_.Warn("plugin stop deadline exceeded; termination initiated",
               {{"reason", "plugin did not exit within the graceful stop deadline"},
                {"action", "inspect plugin shutdown behavior if termination recurs"},
                {"plugin_id", id}});
  if (!inst->ProcessStarted()) return;
  if (core::Error err = stopper_.Terminate(*inst->process)) {
    logger_.Error("failed to kill plugin process", {{"plugin_id", id}, logging::Err(err)});
  } else {
    logger_.Info("plugin process force killed after rpc stream closure", {{"plugin_id", id}});
  }
}

}  // namespace kelmoria::modules::plugin_runtime
