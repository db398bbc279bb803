// RPC-stream supervision: admission of a plugin's RPC stream, its close
// reports, the monitor that ends a plugin whose stream stayed closed past
// the recovery grace, oversized-message resets and drain mode.
#include "core/thread_name.h"
#include "core/wait.h"
#include "modules/plugin_runtime/instance.h"
#include "modules/plugin_runtime/instance_table.h"
#include "modules/plugin_runtime/plugin_runtime.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

constexpr core::Clock::MonoTime kConnected{};

}  // namespace

std::pair<core::PluginStreamHandlePtr, bool> PluginRuntime::AdmitPluginRPCStream(
    const std::string& instance_id, const std::function<core::PluginStreamHandlePtr()>& make) {
  if (!make) return {nullptr, false};
  const core::Clock::MonoTime now = clock_.SteadyNow();
  core::Clock::MonoTime closed_at = kConnected;
  core::PluginStreamHandlePtr handle;
  bool recovery_committed = false;
  // The table lock, then the instance's stream-state lock, are held while
  // the stream is registered: a stop taking the instance meanwhile would
  // otherwise miss the stream it must unregister.
  bool found = table_->UnderLock(instance_id, [&](PluginInstance& inst) {
    std::lock_guard state_lock(inst.rpc_stream_state_mu);
    if (inst.rpc_recovery_generation != 0 &&
        inst.rpc_recovery_generation == inst.rpc_stream_generation) {
      recovery_committed = true;
      return;
    }
    closed_at = inst.rpc_stream_closed_at;
    inst.rpc_stream_closed_at = kConnected;
    inst.rpc_stream_warned = false;
    inst.rpc_stream_active = true;
    handle = make();
    if (handle) {
      inst.rpc_stream_id = handle->StreamID();
      inst.oversized_stream_reset = false;
      inst.rpc_stream_admitted.Close();
      if (inst.rpc_stream_dropped.IsClosed()) inst.rpc_stream_dropped = core::Signal();
    } else {
      inst.rpc_stream_active = false;
      inst.rpc_stream_closed_at = closed_at;
      inst.rpc_stream_dropped.Close();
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
  PublishHealthSnapshot();
  return {handle, true};
}

void PluginRuntime::NotifyPluginRpcStreamClosed(const std::string& instance_id) {
  // A stop waiting out a busy plugin's work has taken the instance from the
  // table already; the drop must still reach it, so that wait ends.
  auto inst = table_->FindForStreamReport(instance_id);
  if (!inst) return;
  const core::Clock::MonoTime now = clock_.SteadyNow();
  bool started_disconnect = false;
  {
    std::lock_guard lock(inst->rpc_stream_state_mu);
    inst->rpc_stream_active = false;
    inst->rpc_stream_id = 0;
    if (inst->rpc_stream_admitted.IsClosed()) inst->rpc_stream_admitted = core::Signal();
    inst->rpc_stream_dropped.Close();
    if (inst->rpc_stream_closed_at == kConnected) {
      ++inst->rpc_stream_generation;
      inst->rpc_stream_closed_at = now;
      inst->rpc_stream_warned = false;
      inst->rpc_recovery_generation = 0;
      started_disconnect = true;
    }
  }
  if (started_disconnect) {
    logger_.Debug("plugin rpc stream closed; awaiting recovery", {{"plugin_id", instance_id}});
    PublishHealthSnapshot();
  }
}

void PluginRuntime::NotifyPluginOversizedMessage(const std::string& instance_id,
                                                 int64_t observed_bytes, int64_t limit_bytes) {
  auto inst = table_->Find(instance_id);
  if (!inst) return;
  if (inst->ProcessExited()) {
    logger_.Debug(
        "oversized plugin message observed after process exit; keeping crash classification",
        {{"plugin_id", instance_id}});
    return;
  }
  inst->oversized_stream_reset = true;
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
  PublishHealthSnapshot();
}

void PluginRuntime::NotifyPluginDraining(const std::string& instance_id,
                                         const std::string& reason) {
  auto inst = table_->Find(instance_id);
  if (!inst) {
    logger_.Debug("ignoring drain notification for non-running plugin",
                  {{"plugin_id", instance_id}, {"reason", reason}});
    return;
  }
  inst->draining = true;
  if (rpc_manager_) rpc_manager_->UnregisterPluginHandler(instance_id);
  logger_.Info("plugin entered drain mode", {{"plugin_id", instance_id}, {"reason", reason}});
  PublishHealthSnapshot();
}

bool PluginRuntime::ObservePersistentRPCStreamDisconnect(PluginInstance& inst,
                                                         core::Clock::MonoTime now) {
  std::chrono::nanoseconds down{0};
  {
    std::lock_guard lock(inst.rpc_stream_state_mu);
    if (inst.rpc_stream_active || inst.rpc_stream_closed_at == kConnected || inst.rpc_stream_warned)
      return false;
    down = now - inst.rpc_stream_closed_at;
    if (down < options_.stream_recovery_grace) return false;
    inst.rpc_stream_warned = true;
    inst.rpc_recovery_generation = inst.rpc_stream_generation;
  }
  logger_.Warn("plugin connection remains unavailable",
               {{"reason", "plugin rpc stream remained closed beyond the recovery grace period"},
                {"action", "automatic process recovery is starting; inspect repeated disconnects"},
                {"plugin_id", inst.instance_id},
                {"disconnected_for", std::chrono::round<std::chrono::seconds>(down)}});
  return true;
}

void PluginRuntime::RunRpcStreamMonitor(std::shared_ptr<PluginInstance> inst) {
  core::SetCurrentThreadName(core::ThreadName("rt-stream", core::InstanceTag(inst->instance_id)));
  const std::stop_token cancelled = inst->monitor_stop.get_token();
  struct Done {
    PluginInstance& inst;
    ~Done() { inst.monitor_done.Close(); }
  } done{*inst};
  const std::string& id = inst->instance_id;
  // Ticks keep their cadence: each wake-up is one tick after the last.
  core::Clock::MonoTime next = clock_.SteadyNow() + options_.stream_monitor_tick;
  for (;;) {
    if (!clock_.SleepUntil(next, cancelled)) {
      logger_.Trace("rpc stream monitor cancelled", {{"plugin_id", id}});
      return;
    }
    next += options_.stream_monitor_tick;
    if (!inst->rpc_stream_active && ObservePersistentRPCStreamDisconnect(*inst, clock_.SteadyNow()))
      break;
  }
  if (module_ctx_.StopToken().stop_requested()) {
    logger_.Debug("rpc stream closed during shutdown - not forcing restart", {{"plugin_id", id}});
    return;
  }
  if (inst->planned_stop) return;
  // Only the lifetime ends here: the session stays open, so a plugin that
  // leaves at the end of its input does not leave "normally" now. It either
  // exits on its own or is killed below, and the restart policy sees a crash.
  logger_.Debug("cancelling plugin context for graceful shutdown", {{"plugin_id", id}});
  CancelLifetime(*inst);
  int which = core::SleepForAny(clock_, options_.stream_recovery_exit_wait,
                                {inst->process_exited.Token(), cancelled});
  if (which == 0) {
    logger_.Info("plugin process exited gracefully after rpc stream closure", {{"plugin_id", id}});
    return;
  }
  if (which == 1 || inst->planned_stop) return;
  inst->rpc_stream_recovery_forced = true;
  logger_.Warn("plugin stop deadline exceeded; termination initiated",
               {{"reason", "plugin did not exit within the graceful stop deadline"},
                {"action", "inspect plugin shutdown behavior if termination recurs"},
                {"plugin_id", id}});
  if (!inst->ProcessStarted()) return;
  if (core::Error err = TerminatePluginProcess(*inst->process)) {
    logger_.Error("failed to kill plugin process", {{"plugin_id", id}, logging::Err(err)});
  } else {
    logger_.Info("plugin process force killed after rpc stream closure", {{"plugin_id", id}});
  }
}

}  // namespace kelmoria::modules::plugin_runtime
