/*
 * Ends plugin instances, one through Stop or a named group at once through StopEach, within the
 * time limits of a plan. Both take the instances out of the shared table first, so that no other
 * stop works on them, then close session and gateway to make the plugin leave, wait for the exit
 * and kill what is left. Release then frees the resources and must come after the waits. Stop may
 * put an instance it could not kill back into the table, marked as retained, for a later attempt;
 * StopEach releases such instances and just logs the failure.
 */
#include "modules/plugin_runtime/stopper.h"

#include <atomic>

#include "core/mutex.h"
#include "core/thread_name.h"
#include "core/wait.h"
#include "logging/operational.h"
#include "modules/plugin_runtime/each_at_once.h"
#include "modules/plugin_runtime/instance_table.h"
#include "modules/plugin_runtime/plugin_events.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;

// Zero or less counts as unset. ShutdownPlan applies this to its limits, while the suspend and
// recovery plans take theirs as given, so there a zero means no wait.
std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds d, std::chrono::nanoseconds def) {
  return d.count() > 0 ? d : def;
}

logging::Value IdList(const std::vector<InstancePtr>& v) {
  std::vector<logging::Value> out;
  for (const auto& i : v) out.emplace_back(i->instance_id);
  return logging::Value::List(std::move(out));
}

// Same order as IdList for the same vector, so ids and pids in a log record match by position.
logging::Value PidList(const std::vector<InstancePtr>& v) {
  std::vector<logging::Value> out;
  for (const auto& i : v) out.emplace_back(static_cast<int64_t>(i->Pid()));
  return logging::Value::List(std::move(out));
}

}  // namespace

// The fullest plan: it lets the workload finish first and keeps an instance whose process survives
// the kill. With unset options it allows 10 s to exit, 5 s after a kill and 3 s for the server.
StopPlan ShutdownPlan(const RuntimeOptions& o, std::string reason) {
  return StopPlan{std::move(reason),
                  true,
                  OrDefault(o.plugin_stop_timeout, 10s),
                  OrDefault(o.kill_wait, 5s),
                  OrDefault(o.server_stop_grace, 3s),
                  true};
}

// The same limits, but without the wait for running work.
StopPlan FailedStartPlan(const RuntimeOptions& o, std::string reason) {
  StopPlan p = ShutdownPlan(o, std::move(reason));
  p.workload_grace = false;
  return p;
}

// No grace for the server and no keeping of an unkilled instance.
StopPlan SuspendPlan(const RuntimeOptions& o, std::string reason) {
  return StopPlan{std::move(reason),   false, o.suspend_graceful_wait,
                  o.suspend_kill_wait, 0ns,   false};
}

// The kill wait is zero, so after a kill the exit is checked once, without waiting. A process not
// yet seen as gone then gives an error result, though the instance is still released.
StopPlan RecoveryPlan(const RuntimeOptions& o) {
  return StopPlan{"recovery", false, o.stream_recovery_exit_wait, 0ns, 0ns, false};
}

// `options.clock` must not be null, since it is dereferenced here. `hooks.on_stopped` must be set,
// because it is called without a check.
Stopper::Stopper(const RuntimeOptions& options, const logging::Logger& logger, InstanceTable& table,
                 WorkloadBook& workload, PluginEvents& events, core::TaskGroup& tasks, Hooks hooks)
    : options_(options),
      clock_(*options.clock),
      logger_(logger),
      table_(table),
      workload_(workload),
      events_(events),
      tasks_(tasks),
      hooks_(std::move(hooks)) {}

// Separate from StopEach, which does not wait for running work itself, whatever its plan says.
void Stopper::AwaitWorkloadGrace(const std::vector<InstancePtr>& instances) const {
  WorkloadGraceContext ctx{&clock_, options_.workload_poll, &logger_,
                           &options_.graceful_stop_signal};
  WaitForWorkloadGraceAll(instances, workload_, ctx);
}

// The sleep ends at the deadline or as soon as the exit signal fires. The state is read again
// afterwards, so an exit right at the deadline still counts, and a zero duration is a plain check.
bool Stopper::WaitForExit(PluginInstance& inst, std::chrono::nanoseconds d) const {
  if (inst.ProcessExited()) return true;
  clock_.SleepFor(d, inst.process_exited.Token());
  return inst.ProcessExited();
}

// A termination function in the options takes the place of the kill, and its error is handled in
// the same way.
core::Error Stopper::Terminate(platform::Process& process) const {
  if (options_.terminate_process) return options_.terminate_process(process);
  return process.Kill();
}

// Returns an error when the id is not in the table or the process could not be shown to have
// ended. In the second case the resources have been released all the same.
Stopper::Result Stopper::Stop(const std::string& instance_id, const StopPlan& plan) {
  const std::string& reason = plan.reason;
  // From here on the exit handling leaves the instance to this stop and
  // the control exchange no longer lists it.
  InstancePtr inst = table_.TakeForStop(instance_id);
  if (!inst) return Result{false, true, core::Errorf("plugin {} not found", instance_id)};

  // Comes while the session and the gateway are still open, since work in progress could not
  // finish once they are closed.
  if (plan.workload_grace) {
    WorkloadGraceContext grace{&clock_, options_.workload_poll, &logger_,
                               &options_.graceful_stop_signal};
    WaitForWorkloadGrace(*inst, reason, workload_, grace);
  }
  // Called for plans without a grace period too, so the table sees the end of that phase in every
  // stop.
  table_.EndStopGrace(inst);

  if (rpc_manager_) rpc_manager_->SetPluginStopReason(instance_id, reason);
  logger_.Info("stopping plugin: initiating shutdown sequence",
               {{"plugin_id", instance_id}, {"reason", reason}});
  events_.Publish("stopping", instance_id, {{"reason", reason}});

  // A stop that could not kill the process gave the instance back to the
  // table (KeepUnkilled) after releasing it: its session, server and
  // gateway are ended, and its exit handling may tear them down at any
  // moment. Stopping it again is about the process alone.
  if (!inst->retained) EndSessionAndGateway(*inst);

  Result result;
  // A recovery that already used force marks the stop as forced, even if the process then exits
  // within the graceful wait.
  result.forced = inst->stream.RecoveryForced();
  if (inst->ProcessStarted()) {
    const int64_t pid = inst->Pid();
    logger_.Debug("waiting for plugin to exit gracefully",
                  {{"plugin_id", instance_id}, {"pid", pid}});
    if (WaitForExit(*inst, plan.graceful_wait)) {
      logger_.Debug("plugin exited gracefully", {{"plugin_id", instance_id}, {"pid", pid}});
    } else {
      logger_.Warn("plugin stop deadline exceeded; termination initiated",
                   {{"reason", "plugin did not exit within the graceful stop deadline"},
                    {"action", "inspect plugin shutdown behavior if termination recurs"},
                    {"plugin_id", instance_id},
                    {"pid", pid}});
      result.forced = true;
      core::Error kill_err = Terminate(*inst->process);
      if (!kill_err) {
        logger_.Info("plugin process force killed, waiting for death",
                     {{"plugin_id", instance_id}, {"pid", pid}});
        if (!WaitForExit(*inst, plan.kill_wait)) {
          logger_.Error("process did not die even after force kill",
                        {{"plugin_id", instance_id}, {"pid", pid}});
          result.error = core::Error("plugin process did not exit after forced termination");
        }
      } else if (inst->process->ExitConfirmed()) {
        // The kill failed because the process had exited in the meantime. That is no error, but
        // `forced` stays true.
        logger_.Info("plugin process exit confirmed after termination race",
                     {{"plugin_id", instance_id}, {"pid", pid}});
      } else {
        logger_.Error("failed to kill plugin process",
                      {{"plugin_id", instance_id}, {"pid", pid}, logging::Err(kill_err)});
        result.error = core::Wrap(kill_err, "terminate plugin process");
      }
    }
  } else {
    logger_.Info("no process handle found for plugin", {{"plugin_id", instance_id}});
  }

  // Has to run before KeepUnkilled: it removes the instance from the table, and it would skip the
  // connection and gateway if `retained` were already set.
  Release(inst, plan.server_grace, !result.error, reason);
  if (result.error) {
    // Once the instance is kept, its end is not reported here: neither the "stopped" event nor the
    // hook fires. If the table refuses it, this stop reports the end itself but still returns the
    // error.
    if (plan.keep_unkilled && KeepUnkilled(inst, reason)) return result;
    events_.Publish("stopped", instance_id, {{"reason", reason}});
  }
  logger_.Info("plugin stopped", {{"plugin_id", instance_id}});
  hooks_.on_stopped(inst->plugin_name, instance_id, reason);
  return result;
}

// Signals the plugin by taking away its connections; it does not wait for the process. A failed
// close is logged and the remaining steps still run.
void Stopper::EndSessionAndGateway(PluginInstance& inst) {
  // The monitor goes first, so it cannot force a recovery during the stop.
  if (inst.tasks_started) {
    // The wait makes sure the monitor has finished before the connection is closed. It depends on
    // `tasks_started`, as without those tasks there is no monitor to wait for.
    logger_.Debug("cancelling rpc stream monitor", {{"plugin_id", inst.instance_id}});
    inst.monitor_stop.request_stop();
    inst.monitor_done.Wait();
  }
  if (inst.connection) {
    logger_.Debug("force closing yamux session to unblock plugin");
    if (core::Error err = inst.connection->ForceClose()) {
      logging::LogDegradation(
          logger_, "plugin connection cleanup incomplete", "plugin session did not close cleanly",
          "inspect plugin shutdown health if resources remain active",
          "failed to close plugin connection", err, {{"plugin_id", inst.instance_id}});
    }
  }
  if (inst.gateway) {
    logger_.Debug("stopping grpc server to signal graceful shutdown");
    inst.gateway->Stop();
  }
  logger_.Debug("cancelling plugin context");
  inst.lifetime_cancelled.Close();
}

// Frees what belongs to the instance and, with `publish_stopped`, announces the end. The server
// may take up to `server_grace` before the session is closed for good.
void Stopper::Release(const InstancePtr& inst, std::chrono::nanoseconds server_grace,
                      bool publish_stopped, const std::string& reason) {
  const std::string& id = inst->instance_id;
  const InstanceTable::Removal removal = table_.RemoveIfSame(inst);
  // Workload state is stored by id. If a newer instance has the same id, the entry is its own and
  // stays, as do the handlers below.
  if (!removal.other_holds_id) workload_.Drop(id);
  if (publish_stopped) events_.Publish("stopped", id, {{"reason", reason}});
  if (rpc_manager_ && !removal.other_holds_id) {
    logger_.Debug("unregistering plugin handlers and stream", {{"plugin_id", id}});
    rpc_manager_->UnregisterPluginHandler(id);
    rpc_manager_->UnregisterPluginStream(id, inst->stream.StreamID());
  }
  // Does not wait for the monitor. After EndSessionAndGateway the request is a harmless repeat.
  inst->monitor_stop.request_stop();
  // Released once already (see Stop): the exit handling may be tearing
  // the connection and the gateway down.
  const bool released_before = inst->retained;
  if (!released_before && inst->connection) {
    if (!inst->connection->ShutdownServer(server_grace)) {
      // The server's shutdown already cancelled what was left at its
      // deadline; nothing remains to wait for.
      logger_.Warn("plugin server graceful stop deadline exceeded",
                   {{"reason", "plugin server did not stop within the graceful deadline"},
                    {"action", "inspect plugin server shutdown behavior if this recurs"},
                    {"plugin_id", id}});
    }
    // The pipes go with the session; the plugin sees the end of its input.
    (void)inst->connection->ForceClose();
  }
  if (!released_before && inst->gateway) inst->gateway->Stop();
  inst->stderr_stop.Signal();
  logger_.Info("plugin resources cleaned up", {{"plugin_id", id}});
  // Closed last, so whoever waits for it finds the teardown above finished.
  inst->released.Close();
}

// Both fields are set before PutBack, because from then on another thread can find the instance
// and read them. If the table refuses it, the mark is taken back.
bool Stopper::KeepUnkilled(const InstancePtr& inst, const std::string& reason) {
  inst->retained_reason = reason;
  inst->retained = true;
  if (table_.PutBack(inst)) return true;
  inst->retained = false;
  return false;
}

// Works in phases, each finished for the whole group before the next begins: signal, wait, kill,
// clean up. Returns the ids of the instances taken, including any whose process survived; names
// without an instance simply add nothing.
std::vector<std::string> Stopper::StopEach(const std::set<std::string>& names,
                                           const StopPlan& plan) {
  const std::string& reason = plan.reason;
  std::vector<InstancePtr> taken = table_.TakeByNamesForStop(names);
  logger_.Info("signaling specific plugins to stop",
               {{"count", static_cast<int64_t>(taken.size())}});
  if (rpc_manager_) {
    // Every reason is recorded before the first session is closed.
    for (const auto& inst : taken) rpc_manager_->SetPluginStopReason(inst->instance_id, reason);
  }
  ForEachAtOnce(taken, "rt-susp", [this, &reason](const InstancePtr& inst) {
    EndSessionAndGateway(*inst);
    events_.Publish("stopping", inst->instance_id, {{"reason", reason}});
  });
  logger_.Debug("shutdown phase complete", {{"phase", int64_t{1}}, {"action", "signaled"}});

  logger_.Info("waiting for plugins to exit gracefully", {{"timeout", plan.graceful_wait}});
  std::vector<InstancePtr> still_running;
  {
    core::Mutex mu;  // guards still_running
    // The waits run side by side, so the phase lasts about one `graceful_wait` however many
    // plugins there are: three with 10 s each take about 10 s, not 30. An instance without a
    // process counts as exited.
    ForEachAtOnce(taken, "rt-swait", [&](const InstancePtr& inst) {
      if (!inst->ProcessStarted() || WaitForExit(*inst, plan.graceful_wait)) {
        logger_.Debug("plugin exited gracefully", {{"plugin_id", inst->instance_id}});
        return;
      }
      core::MutexLock lock(mu);
      still_running.push_back(inst);
    });
  }
  logger_.Info("graceful exit phase complete",
               {{"exited", static_cast<int64_t>(taken.size() - still_running.size())},
                {"still_running", static_cast<int64_t>(still_running.size())}});
  logger_.Debug("shutdown phase complete", {{"phase", int64_t{2}}, {"action", "graceful_wait"}});

  if (!still_running.empty()) {
    logger_.Warn("plugin force termination initiated",
                 {{"reason", "plugins remained active after the graceful shutdown deadline"},
                  {"action", "inspect shutdown behavior for the affected plugins"},
                  {"count", static_cast<int64_t>(still_running.size())},
                  {"plugin_ids", IdList(still_running)},
                  {"pids", PidList(still_running)}});
    // Only instances with a started process get into this list, so `process` can be dereferenced
    // here. Failures are logged and do not keep the instance from being released below.
    ForEachAtOnce(still_running, "rt-skill", [this, &plan](const InstancePtr& inst) {
      const int64_t pid = inst->Pid();
      if (core::Error err = Terminate(*inst->process)) {
        logger_.Error("failed to kill plugin process",
                      {{"plugin_id", inst->instance_id}, {"pid", pid}, logging::Err(err)});
        return;
      }
      if (WaitForExit(*inst, plan.kill_wait)) {
        logger_.Debug("plugin died after force kill", {{"plugin_id", inst->instance_id}});
      } else {
        logger_.Error("plugin did not die even after force kill",
                      {{"plugin_id", inst->instance_id}, {"pid", pid}});
      }
    });
  }
  logger_.Debug("shutdown phase complete", {{"phase", int64_t{3}}, {"action", "force_kill"}});

  // Clean up, bounded; what is not done by the deadline goes on behind us.
  logger_.Info("cleaning up plugin resources", {{"count", static_cast<int64_t>(taken.size())}});
  core::Signal all_done;
  // Shared with the release tasks, which may still be counting down after this function has
  // returned.
  auto remaining = std::make_shared<std::atomic<size_t>>(taken.size());
  // With nothing to release, no task would close the signal and the wait below would last until
  // its deadline.
  if (taken.empty()) all_done.Close();
  const std::chrono::nanoseconds server_grace = plan.server_grace;
  for (const auto& inst : taken) {
    // Captures by value, since a release may outlive this call and with it `plan` and `reason`.
    // The stopper itself must outlive the task group.
    auto release = [this, inst, reason, server_grace, remaining, all_done] {
      Release(inst, server_grace, true, reason);
      hooks_.on_stopped(inst->plugin_name, inst->instance_id, reason);
      // `fetch_sub` returns the value before the subtraction, so the release that sees 1 is the
      // last. With three instances they see 3, 2 and 1.
      if (remaining->fetch_sub(1) == 1) all_done.Close();
    };
    // Without a task of its own the release is done here, past the
    // deadline if need be: an instance is never left half released.
    if (tasks_.Spawn(core::ThreadName("rt-fstop", core::InstanceTag(inst->instance_id)),
                     [release](std::stop_token) { release(); })) {
      release();
    }
  }
  // Zero is the index of the signal that ended the sleep; anything else means the deadline came
  // first, and the remaining releases go on in their tasks.
  if (core::SleepForAny(clock_, options_.suspend_cleanup_deadline, {all_done.Token()}) == 0) {
    logger_.Info("all plugin cleanups complete");
  } else {
    logger_.Warn("plugin cleanup deadline exceeded",
                 {{"reason", "one or more plugin cleanup operations did not finish"},
                  {"action", "inspect remaining plugin processes and resources"}});
  }
  std::vector<std::string> ids;
  for (const auto& inst : taken) ids.push_back(inst->instance_id);
  return ids;
}

}  // namespace kelmoria::modules::plugin_runtime
