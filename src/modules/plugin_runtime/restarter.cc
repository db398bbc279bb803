// Exit handling: classification, the restart decision, the back-off and
// the restarter task.
#include "core/duration.h"
#include "core/thread_name.h"
#include "core/wait.h"
#include "modules/plugin_runtime/exit_policy.h"
#include "modules/plugin_runtime/instance.h"
#include "modules/plugin_runtime/instance_table.h"
#include "modules/plugin_runtime/plugin_runtime.h"
#include "shared/jitter.h"

namespace kelmoria::modules::plugin_runtime {

void PluginRuntime::HandleExit(const InstancePtr& inst) {
  if (!table_->ClaimExit(inst)) {
    // A stop owns the instance; when it had to give the process back to
    // the table, its end is announced here.
    if (inst->retained && table_->RemoveIfSame(inst).removed) {
      PublishPluginEvent("stopped", inst->instance_id, {{"reason", inst->retained_reason}});
      logger_.Info("plugin stopped", {{"plugin_id", inst->instance_id}});
      OnPluginStopped(inst->plugin_name, inst->instance_id, inst->retained_reason);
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
  if (decision.restart) {
    SchedulePluginRestart(inst, exit);
    return;
  }
  const std::string reason(exit.Reason());
  CleanupPluginResources(inst, true, reason);
  OnPluginStopped(inst->plugin_name, inst->instance_id, reason);
}

void PluginRuntime::SchedulePluginRestart(const InstancePtr& inst, const ExitClass& exit) {
  const bool oversized =
      inst->oversized_stream_reset && inst->RecoveryCommittedForCurrentDisconnect();
  const BackoffBook::Scheduled s =
      backoff_.Schedule(inst->plugin_name, oversized, clock_.SteadyNow());
  if (s.decayed) {
    logger_.Debug("backoff decayed on stable crash",
                  {{"plugin", inst->plugin_name}, {"backoff_exp", s.exponent_after}});
  }
  const std::chrono::seconds base =
      RestartDelay(inst->restart_policy.restart_delay_seconds, s.exponent_used);
  const auto delay = shared::AddJitter(base, kRestartJitterFraction, *options_.random);
  const std::string label =
      oversized ? "oversized plugin message" : std::string(ExitKindName(exit.kind));
  logger_.Info("scheduling restart", {{"plugin", inst->plugin_name},
                                      {"delay", delay},
                                      {"backoff_exp", s.exponent_used},
                                      {"reason", label}});
  PublishPluginEvent("restart.scheduled", inst->instance_id,
                     {{"reason", label}, {"delay", core::FormatDuration(delay)}});
  // Everything the instance holds goes before the delay starts, so a
  // plugin crashing in a loop cannot grow the agent.
  CleanupPluginResources(inst, false, std::string(exit.Reason()));
  RestartPlan plan{inst->plugin_name, inst->instance_id, inst->restart_policy, label, delay};
  std::string name = core::ThreadName("rt-restart", core::InstanceTag(inst->instance_id));
  tasks_.Spawn(std::move(name),
               [this, plan = std::move(plan)](std::stop_token st) { RunRestarter(plan, st); });
}

void PluginRuntime::RunRestarter(RestartPlan plan, std::stop_token st) {
  const std::stop_token shutdown = module_ctx_.StopToken();
  const std::string& name = plan.plugin_name;
  if (core::SleepForAny(clock_, plan.delay, {shutdown, st}) >= 0) {
    logger_.Info("cancelling restart for plugin - agent shutting down during delay",
                 {{"plugin", name}});
    return;
  }
  if (shutdown.stop_requested()) {
    logger_.Info("cancelling restart for plugin - agent shutting down", {{"plugin", name}});
    return;
  }
  // Under the name's start lock: a control start that is still in flight
  // is waited for, then its instance is found here.
  NameLocks::Guard serialised = start_locks_.Lock(name);
  if (auto running = table_->FirstByName(name)) {
    logger_.Info("restart skipped", {{"plugin", name}, {"running", running->instance_id}});
    PublishPluginEvent("restart.cancelled", plan.previous_id,
                       {{"reason", "already_running"}, {"running", running->instance_id}});
    return;
  }
  logger_.Info("restarting plugin", {{"plugin", name}});
  auto id = StartByName(name, plan.policy);
  if (!id) {
    logger_.Error("failed to restart plugin", {{"plugin", name}, logging::Err(id.error())});
    PublishPluginEvent("restart.failed", plan.previous_id, {{"error", id.error().Message()}});
    return;
  }
  logger_.Info("restarted plugin", {{"plugin", name}, {"new_id", *id}});
  PublishPluginEvent("restarted", *id,
                     {{"previous_instance", plan.previous_id}, {"reason", plan.label}});
}

}  // namespace kelmoria::modules::plugin_runtime
