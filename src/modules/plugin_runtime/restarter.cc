/*
 * Turns the end of a plugin process into either a final stop or a delayed new start. An exit
 * passes from OnExit through Schedule to Enqueue on the exit waiter's thread; from there a task
 * for the plugin's name runs RunRestarts, which calls Restart for each plan that falls due. The
 * two sides share only `pending_`, under `mu_`, which is let go before any sleep, spawn or plugin
 * start. Bind must come before the first exit, since it supplies both the shutdown token and the
 * launcher.
 */
#include "modules/plugin_runtime/restarter.h"

#include <algorithm>

#include "core/duration.h"
#include "core/jitter.h"
#include "core/thread_name.h"
#include "core/wait.h"
#include "modules/plugin_runtime/instance_table.h"
#include "modules/plugin_runtime/launcher.h"
#include "modules/plugin_runtime/plugin_events.h"
#include "modules/plugin_runtime/stopper.h"

namespace kelmoria::modules::plugin_runtime {

// Apart from the hooks, which are moved in, the arguments are kept as references and must outlive
// the restarter and its tasks.
Restarter::Restarter(const RuntimeOptions& options, const logging::Logger& logger,
                     InstanceTable& table, PluginEvents& events, BackoffBook& backoff,
                     core::KeyedMutex& start_locks, Stopper& stopper, core::TaskGroup& tasks,
                     Hooks hooks)
    : options_(options),
      clock_(*options.clock),
      logger_(logger),
      table_(table),
      events_(events),
      backoff_(backoff),
      start_locks_(start_locks),
      stopper_(stopper),
      tasks_(tasks),
      hooks_(std::move(hooks)) {}

// ClaimExit settles who handles this end: when it refuses, no policy is asked and no restart
// follows. The retained case announces the stop only if this call took the instance out of the
// table.
void Restarter::OnExit(const InstancePtr& inst) {
  if (!table_.ClaimExit(inst)) {
    // A stop owns the instance; when it had to give the process back to
    // the table, its end is announced here.
    if (inst->retained && table_.RemoveIfSame(inst).removed) {
      events_.Publish("stopped", inst->instance_id, {{"reason", inst->retained_reason}});
      logger_.Info("plugin stopped", {{"plugin_id", inst->instance_id}});
      hooks_.on_stopped(inst->plugin_name, inst->instance_id, inst->retained_reason);
    }
    return;
  }
  const ExitClass exit = ClassifyExit(*inst->exit_result);
  logger_.Debug(
      "plugin process exited",
      {{"plugin_id", inst->instance_id}, {"reason", exit.Reason()}, {"exit_code", exit.exit_code}});
  // The policy is read after the process ended: registration can no
  // longer change it.
  const RestartPolicy policy = inst->restart_policy;
  const RestartDecision decision = ShouldRestartPlugin(policy.kind, exit);
  // An unrecognized policy does not always land here: with exit code 10 the idle rule comes first
  // and the decision carries the info level.
  if (decision.level == logging::kLevelWarn) {
    logger_.Warn(decision.message, {{"reason", "restart policy is not recognized"},
                                    {"action", "correct the plugin restart policy configuration"},
                                    {"plugin_id", inst->instance_id},
                                    {"policy", policy.Name()}});
  } else if (exit.kind == ExitKind::kIdle) {
    logger_.Info(decision.message,
                 {{"plugin_id", inst->instance_id}, {"exit_code", exit.exit_code}});
  } else {
    logger_.Info(decision.message, {{"plugin_id", inst->instance_id}});
  }
  // Schedule releases the instance itself, so the Release below belongs to the final stop alone.
  if (decision.restart) {
    Schedule(inst, exit);
    return;
  }
  // The reason is not the kind's name: a plugin with policy "error" that exits with 0 is reported
  // as stopped with reason "crash".
  const std::string reason(exit.Reason());
  stopper_.Release(inst, ShutdownPlan(options_).server_grace, true, reason);
  hooks_.on_stopped(inst->plugin_name, inst->instance_id, reason);
}

void Restarter::Schedule(const InstancePtr& inst, const ExitClass& exit) {
  // Both conditions are needed for the label and for the book's special treatment, in which the
  // exponent neither grows nor decays.
  const bool oversized =
      inst->stream.OversizedReset() && inst->stream.RecoveryCommittedForCurrentDisconnect();
  // Keyed by plugin name, because each restart gets a new instance id and the count has to carry
  // over.
  const BackoffBook::Scheduled s =
      backoff_.Schedule(inst->plugin_name, oversized, clock_.SteadyNow());
  if (s.decayed) {
    logger_.Debug("backoff decayed on stable crash",
                  {{"plugin", inst->plugin_name}, {"backoff_exp", s.exponent_after}});
  }
  // Uses the exponent from before this crash: with a configured delay of 10, the first restart has
  // a base of 10s and the second quick one 20s. Jitter is added after the cap, so 1800s bounds the
  // base and not the final delay.
  const std::chrono::seconds base =
      RestartDelay(inst->restart_policy.restart_delay_seconds, s.exponent_used);
  const auto delay = core::AddJitter(base, kRestartJitterFraction, *options_.random);
  const std::string label =
      oversized ? "oversized plugin message" : std::string(ExitKindName(exit.kind));
  logger_.Info("scheduling restart", {{"plugin", inst->plugin_name},
                                      {"delay", delay},
                                      {"backoff_exp", s.exponent_used},
                                      {"reason", label}});
  events_.Publish("restart.scheduled", inst->instance_id,
                  {{"reason", label}, {"delay", core::FormatDuration(delay)}});
  // Everything the instance holds goes before the delay starts, so a
  // plugin crashing in a loop cannot grow the agent.
  stopper_.Release(inst, ShutdownPlan(options_).server_grace, false, std::string(exit.Reason()));
  // The clock is read again after Release, so time spent releasing does not eat into the delay.
  // The plan copies what it needs and does not hold the instance.
  Enqueue(Plan{inst->plugin_name, inst->instance_id, inst->restart_policy, label,
               clock_.SteadyNow() + delay});
}

void Restarter::Enqueue(Plan plan) {
  // Copied before `plan` is moved from; the task's lambda keeps its own copy of the name too.
  const std::string name = plan.plugin_name;
  const std::string previous_id = plan.previous_id;
  {
    core::MutexLock lock(mu_);
    Pending& pending = pending_[name];
    pending.plans.push_back(std::move(plan));
    // The flag is tested under the same lock in which RunRestarts finds the list empty and erases
    // the entry. So a new plan is either seen by the running task or starts a fresh one.
    if (pending.task) {
      pending.added.request_stop();
      return;
    }
    pending.task = true;
  }
  core::Error err = tasks_.Spawn(core::ThreadName("rt-restart", core::InstanceTag(previous_id)),
                                 [this, name](std::stop_token st) { RunRestarts(name, st); });
  if (!err) return;
  std::vector<Plan> dropped;
  {
    core::MutexLock lock(mu_);
    // Other exits may have queued plans since the flag was set, counting on this task. They are
    // taken along and reported as failed, as nothing would run them.
    dropped = std::move(pending_[name].plans);
    pending_.erase(name);
  }
  for (const Plan& p : dropped) {
    logger_.Error("failed to restart plugin", {{"plugin", name}, logging::Err(err)});
    events_.Publish("restart.failed", p.previous_id, {{"error", err.Message()}});
  }
}

void Restarter::RunRestarts(const std::string& name, std::stop_token st) {
  while (true) {
    Plan plan;
    std::stop_token added;
    {
      core::MutexLock lock(mu_);
      Pending& pending = pending_[name];
      if (pending.plans.empty()) {
        pending_.erase(name);
        return;
      }
      // A stop source cannot be reset, so a used one is replaced. This happens under the lock and
      // before the choice below, so a plan joining later signals the token this round waits on.
      if (pending.added.stop_requested()) pending.added = std::stop_source();
      added = pending.added.get_token();
      auto next = std::min_element(pending.plans.begin(), pending.plans.end(),
                                   [](const Plan& a, const Plan& b) { return a.due < b.due; });
      // A copy, because a joining plan may reallocate the vector during the sleep. The original
      // stays listed until its delay is over, so choosing again loses nothing.
      plan = *next;
    }
    // The task is known by the instance it restarts for (a test waits for
    // that very sleeper).
    core::SetCurrentThreadName(core::ThreadName("rt-restart", core::InstanceTag(plan.previous_id)));
    const auto now = clock_.SteadyNow();
    if (plan.due > now) {
      // The result is the index of the token that fired: 0 for the agent's shutdown, 1 for the
      // task group's stop, 2 for a joined plan. A negative value means that the delay ran out.
      const int woke = core::SleepForAny(clock_, plan.due - now, {shutdown_, st, added});
      // A plan that joined may be due earlier: choose again.
      if (woke == 2) continue;
      if (woke >= 0) {
        std::vector<Plan> cancelled;
        {
          core::MutexLock lock(mu_);
          // Cancels every plan of the name, not just the one slept for, and removes the entry
          // because this task is ending.
          cancelled = std::move(pending_[name].plans);
          pending_.erase(name);
        }
        for (size_t i = 0; i < cancelled.size(); ++i) {
          logger_.Info("cancelling restart for plugin - agent shutting down during delay",
                       {{"plugin", name}});
        }
        return;
      }
    }
    {
      core::MutexLock lock(mu_);
      auto& plans = pending_[name].plans;
      // Looked up by id, since positions may have changed while the lock was free. Only this task
      // takes single plans out, so the entry is still there.
      plans.erase(std::find_if(plans.begin(), plans.end(),
                               [&](const Plan& p) { return p.previous_id == plan.previous_id; }));
    }
    Restart(plan);
  }
}

void Restarter::Restart(const Plan& plan) {
  const std::string& name = plan.plugin_name;
  // Needed besides the check during the sleep: a plan already due never sleeps, and shutdown may
  // begin just after a delay ends.
  if (shutdown_.stop_requested()) {
    logger_.Info("cancelling restart for plugin - agent shutting down", {{"plugin", name}});
    return;
  }
  // Under the name's start lock: a control start that is still in flight
  // is waited for, then its instance is found here.
  core::KeyedMutex::Guard serialised = start_locks_.Lock(name);
  // A control start during the delay may already have brought the plugin back; starting again
  // would put a second instance beside it.
  if (auto running = table_.FirstByName(name)) {
    logger_.Info("restart skipped", {{"plugin", name}, {"running", running->instance_id}});
    events_.Publish("restart.cancelled", plan.previous_id,
                    {{"reason", "already_running"}, {"running", running->instance_id}});
    return;
  }
  logger_.Info("restarting plugin", {{"plugin", name}});
  auto id = launcher_->Start({name, "", false, plan.policy, StartCause::kRestart});
  // A runtime that stopped during the start counts as a cancellation, so no "restart.failed" event
  // goes out.
  if (!id && id.error().Is(ErrRuntimeStopped())) {
    logger_.Info("cancelling restart for plugin - agent shutting down", {{"plugin", name}});
    return;
  }
  if (!id) {
    logger_.Error("failed to restart plugin", {{"plugin", name}, logging::Err(id.error())});
    // The plan has already left the list, so a failed start is not queued again here; the task
    // goes on to the name's next plan.
    events_.Publish("restart.failed", plan.previous_id, {{"error", id.error().Message()}});
    return;
  }
  logger_.Info("restarted plugin", {{"plugin", name}, {"new_id", *id}});
  // Published under the new instance's id, with the old one in the metadata, whereas the cancelled
  // and failed events go out under the old id.
  events_.Publish("restarted", *id,
                  {{"previous_instance", plan.previous_id}, {"reason", plan.label}});
}

}  // namespace kelmoria::modules::plugin_runtime
