// Plugin stop, exit handling and the release of an instance's resources.
#include "logging/operational.h"
#include "modules/plugin_runtime/instance.h"
#include "modules/plugin_runtime/plugin_runtime.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;

// Zero or a negative duration counts as unset: a `plugin_stop_timeout` of 0 gives 10 s, not an
// immediate kill.
std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds d, std::chrono::nanoseconds def) {
  return d.count() > 0 ? d : def;
}

}  // namespace

// Takes the instance out of `running_` under the lock and does the slow work on its own reference
// without it. Of two stops for the same id one gets the instance and the other reports it as not
// found. With the defaults, the bounded waits add up to 10 s for the exit, 5 s after a kill and 3
// s for the server.
PluginRuntime::StopResult PluginRuntime::StopPluginDetailed(const std::string& instance_id,
                                                            const std::string& reason) {
  std::shared_ptr<PluginInstance> inst;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(instance_id);
    if (it != running_.end()) {
      inst = it->second;
      // From here on the exit handling leaves the instance to this stop and
      // the control exchange no longer lists it.
      inst->planned_stop = true;
      inst->draining = true;
      running_.erase(it);
    }
  }
  if (!inst) return StopResult{false, true, core::Errorf("plugin {} not found", instance_id)};

  if (rpc_manager_) rpc_manager_->SetPluginStopReason(instance_id, reason);
  logger_.Info("stopping plugin: initiating shutdown sequence", {{"plugin_id", instance_id}, {"reason", reason}});
  PublishPluginEvent("stopping", instance_id, {{"reason", reason}});

  // Comes before the wait because the closed session and gateway are what tell the plugin to go;
  // waiting first would just use up the deadline.
  EstablishTerminalPluginStop(inst);

  StopResult result;
  if (inst->process && inst->process->Started()) {
    const int64_t pid = inst->Pid();
    logger_.Debug("waiting for plugin to exit gracefully", {{"plugin_id", instance_id}, {"pid", pid}});
    if (inst->process_exited.WaitFor(OrDefault(options_.plugin_stop_timeout, 10s))) {
      logger_.Debug("plugin exited gracefully", {{"plugin_id", instance_id}, {"pid", pid}});
    } else {
      logger_.Warn("plugin stop deadline exceeded; termination initiated",
                   {{"reason", "plugin did not exit within the graceful stop deadline"},
                    {"action", "inspect plugin shutdown behavior if termination recurs"},
                    {"plugin_id", instance_id},
                    {"pid", pid}});
      // Set before the kill is tried, so it stays true even when the process turns out to have
      // exited by itself.
      result.forced = true;
      core::Error kill_err = TerminatePluginProcess(*inst->process);
      if (!kill_err) {
        logger_.Info("plugin process force killed, waiting for death", {{"plugin_id", instance_id}, {"pid", pid}});
        if (!inst->process_exited.WaitFor(OrDefault(options_.kill_wait, 5s))) {
          logger_.Error("process did not die even after force kill", {{"plugin_id", instance_id}, {"pid", pid}});
          result.error = core::Error("plugin process did not exit after forced termination");
        }
      } else if (inst->process->ExitConfirmed()) {
        // The kill failed because the process was already gone, so this is not an error and the
        // stop counts as complete.
        logger_.Info("plugin process exit confirmed after termination race", {{"plugin_id", instance_id}, {"pid", pid}});
      } else {
        logger_.Error("failed to kill plugin process", {{"plugin_id", instance_id}, {"pid", pid}, logging::Err(kill_err)});
        result.error = core::Wrap(kill_err, "terminate plugin process");
      }
    }
  } else {
    logger_.Info("no process handle found for plugin", {{"plugin_id", instance_id}});
  }

  // After an error the "stopped" event is held back, since the process may still be alive. It is
  // then published either by the task that RetainUnterminatedPlugin starts or below.
  CleanupPluginResources(inst, !result.error, reason);
  if (result.error) {
    // Must follow the cleanup, which would remove the instance from `running_` again. A false
    // return means the process has exited after all or another instance has the id, so nobody else
    // will publish the event.
    if (RetainUnterminatedPlugin(inst, reason)) return result;
    PublishPluginEvent("stopped", instance_id, {{"reason", reason}});
  }
  logger_.Info("plugin stopped", {{"plugin_id", instance_id}});
  return result;
}

// A session that does not close properly is logged and the gateway is stopped all the same.
// Cleanup repeats both calls later.
void PluginRuntime::EstablishTerminalPluginStop(const std::shared_ptr<PluginInstance>& inst) {
  if (inst->connection) {
    logger_.Debug("force closing yamux session to unblock plugin");
    if (core::Error err = inst->connection->ForceClose()) {
      logging::LogDegradation(logger_, "plugin connection cleanup incomplete", "plugin session did not close cleanly",
                              "inspect plugin shutdown health if resources remain active",
                              "failed to close plugin connection", err, {{"plugin_id", inst->instance_id}});
    }
  }
  if (inst->gateway) {
    logger_.Debug("stopping grpc server to signal graceful shutdown");
    inst->gateway->Stop();
  }
}

// A termination function in the options replaces the kill entirely; its error is treated like that
// of Kill.
core::Error PluginRuntime::TerminatePluginProcess(platform::ChildProcess& process) {
  if (options_.terminate_process) return options_.terminate_process(process);
  return process.Kill();
}

// Serves both planned stops and HandleExit, which have already removed the instance. Whatever is
// found under the id now may thus be a newer start of the same plugin.
void PluginRuntime::CleanupPluginResources(const std::shared_ptr<PluginInstance>& inst, bool publish_stopped,
                                           const std::string& reason) {
  const std::string& id = inst->instance_id;
  bool other_holds_id = false;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(id);
    if (it != running_.end()) {
      if (it->second == inst) {
        running_.erase(it);
      } else {
        // A different instance under this id owns the workload state and the handlers registered
        // by id, so both are left in place below.
        other_holds_id = true;
      }
    }
  }
  if (!other_holds_id) {
    // Taken after `mu_` has been released, so the two locks are not nested here.
    std::lock_guard lock(workload_mu_);
    workload_states_.erase(id);
  }
  if (publish_stopped) PublishPluginEvent("stopped", id, {{"reason", reason}});
  if (rpc_manager_ && !other_holds_id) {
    logger_.Debug("unregistering plugin handlers and stream", {{"plugin_id", id}});
    rpc_manager_->UnregisterPluginHandler(id);
    uint64_t stream_id;
    {
      std::lock_guard lock(inst->rpc_stream_state_mu);
      // Copied out so that the lock is not held during the call into the RPC manager.
      stream_id = inst->rpc_stream_id;
    }
    rpc_manager_->UnregisterPluginStream(id, stream_id);
  }
  if (inst->connection) {
    if (!inst->connection->ShutdownServer(OrDefault(options_.server_stop_grace, 3s))) {
      logger_.Warn("plugin server graceful stop deadline exceeded",
                   {{"reason", "plugin server did not stop within the graceful deadline"},
                    {"action", "inspect plugin server shutdown behavior if this recurs"},
                    {"plugin_id", id}});
    }
    // The pipes go with the session; the plugin sees the end of its input.
    inst->connection->ForceClose();
  }
  if (inst->gateway) inst->gateway->Stop();
  inst->stderr_stop.Signal();
  logger_.Info("plugin resources cleaned up", {{"plugin_id", id}});
}

// Puts an instance whose process would not die back into `running_`, so that a later stop can find
// it and try again. Returns false, changing nothing, when the process has exited or another
// instance holds the id.
bool PluginRuntime::RetainUnterminatedPlugin(const std::shared_ptr<PluginInstance>& inst, const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    if (inst->ProcessExited()) return false;
    auto it = running_.find(inst->instance_id);
    if (it != running_.end() && it->second != inst) return false;
    running_[inst->instance_id] = inst;
  }
  // HandleExit ignores this instance because `planned_stop` is still set, so this task has to
  // notice the late exit. The capture makes a copy that is not const, which the reset at the end
  // needs.
  tasks_.Spawn([this, inst = std::shared_ptr<PluginInstance>(inst), reason](std::stop_token st) mutable {
    if (!inst->process_exited.Wait(st)) return;
    bool removed = false;
    {
      std::lock_guard lock(mu_);
      auto it = running_.find(inst->instance_id);
      // A later stop may have taken the instance meanwhile and then reports its end; the check
      // avoids a second "stopped" event.
      if (it != running_.end() && it->second == inst) {
        running_.erase(it);
        removed = true;
      }
    }
    if (removed) {
      PublishPluginEvent("stopped", inst->instance_id, {{"reason", reason}});
      logger_.Info("plugin stopped", {{"plugin_id", inst->instance_id}});
    }
    // Gives up the reference here rather than when the task object is destroyed; PurgeRetired
    // waits for such references to go.
    inst.reset();
  });
  return true;
}

// An exit and a stop compete for the instance under `mu_`, and whichever removes it from
// `running_` does the cleanup. The `planned_stop` test is needed as well, because a retained
// instance is back in the table.
void PluginRuntime::HandleExit(const std::shared_ptr<PluginInstance>& inst) {
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(inst->instance_id);
    if (it == running_.end() || it->second != inst || inst->planned_stop) return;
    // Claimed here, so that a stop arriving now finds nothing to stop.
    running_.erase(it);
  }
  std::string reason = "crash";
  int64_t exit_code = 0;
  // Dereferenced without a check: the exit result must be stored before this is called.
  const auto& result = *inst->exit_result;
  if (!result) {
    reason = "error";
  } else if (result->signal != 0) {
    // A death by signal has no exit code: a crash.
    exit_code = -1;
  } else {
    // Exit code 10 gives "idle"; any other code, even 0, keeps "crash". Without a result the
    // reason is "error" and the logged code stays 0.
    exit_code = result->exit_code;
    if (exit_code == 10) reason = "idle";
  }
  logger_.Debug("plugin process exited",
                {{"plugin_id", inst->instance_id}, {"reason", reason}, {"exit_code", exit_code}});
  // Restarts by policy are not part of this build: the instance is
  // released and the plugin stays down until the next start request.
  CleanupPluginResources(inst, true, reason);
}

void PluginRuntime::Retire(const std::shared_ptr<PluginInstance>& inst) {
  // The exchange lets one caller through, so an instance enters the list once however often it is
  // retired.
  if (inst->retired.exchange(true)) return;
  std::lock_guard lock(retired_mu_);
  retired_.push_back(inst);
}

// Drops the retired instances that nobody else holds; the others stay in the list for a later
// call.
void PluginRuntime::PurgeRetired() {
  std::vector<std::shared_ptr<PluginInstance>> done;
  {
    std::lock_guard lock(retired_mu_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      // A count of one means the list has the last reference, so no running task still uses the
      // instance.
      if (it->use_count() == 1) {
        // Moved out before the erase, so that erasing destroys an empty pointer and not the
        // instance under the lock.
        done.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroyed here, outside every lock: the gateway joins its tasks and the
  // server shuts down.
  done.clear();
}

}  // namespace kelmoria::modules::plugin_runtime
