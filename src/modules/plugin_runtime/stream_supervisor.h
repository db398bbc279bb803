// StreamSupervisor: the RPC streams of the plugin instances. It admits a
// plugin's stream (registering it with the RPC manager under the table
// lock, so a stop cannot miss it), takes the gateways' close, oversized
// and drain reports, monitors each instance's stream and commits a
// recovery when it stays closed past the recovery grace (the lifetime ends,
// the process gets the recovery plan's wait, then is killed and restarted
// by the exit handling), and lets readiness waits hold until a stream is
// there. It is the only writer of every instance's StreamState.
//
// The monitor costs no thread while a stream is up: a disconnect arms one
// timer at the end of its grace on the supervisor's timer task
// ("rt-stream"), an admission disarms it, and only a committed recovery
// runs on a task of its own ("rt-recover-<instance tag>").
//
// Threads: the reports come from gateway and gRPC threads, the grace
// timers run on the timer task, the recovery on the runtime's task group,
// AwaitStream on the waiting task. No lock is held while waiting,
// publishing or logging; an instance's stream-state lock is held across
// arming and disarming its timer (the timer queue's own lock comes after).
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_STREAM_SUPERVISOR_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_STREAM_SUPERVISOR_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/plugin_stream.h"
#include "core/rpc_manager_interface.h"
#include "core/signal.h"
#include "core/task_group.h"
#include "core/timer_queue.h"
#include "logging/logger.h"
#include "logging/operational.h"
#include "modules/plugin_runtime/instance.h"
#include "modules/plugin_runtime/runtime_options.h"

namespace kelmoria::modules::plugin_runtime {

class InstanceTable;
class PluginEvents;
class Stopper;

class StreamSupervisor {
 public:
  struct Hooks {
    // Publishes a health snapshot (a stream's state is part of it).
    std::function<void()> publish_health;
  };
  StreamSupervisor(const RuntimeOptions& options, const logging::Logger& logger,
                   InstanceTable& table, PluginEvents& events, Stopper& stopper,
                   const core::Signal& stopped, core::TaskGroup& tasks, Hooks hooks);
  // At the module's start, before any stream arrives.
  void Bind(std::shared_ptr<core::RpcManagerInterface> rpc, std::stop_token shutdown) {
    rpc_manager_ = std::move(rpc);
    shutdown_ = std::move(shutdown);
  }

  // The gateways' reports (core::PluginControllerInterface).
  std::pair<core::PluginStreamHandlePtr, bool> Admit(
      const std::string& instance_id, const std::function<core::PluginStreamHandlePtr()>& make);
  void Closed(const std::string& instance_id);
  void Oversized(const std::string& instance_id, int64_t observed_bytes, int64_t limit_bytes);
  void Draining(const std::string& instance_id, const std::string& reason);

  // The instance's stream counts as active from now on (the plugin opens
  // it first thing), and its monitor starts. The monitor ends when the
  // instance's monitor_stop is requested (once a recovery under way has
  // seen it); then monitor_done closes.
  void StartMonitor(const InstancePtr& inst);

  // Returns once the instance's stream is admitted, or at `deadline`, the
  // runtime's stop or the process's exit.
  void AwaitStream(const std::string& instance_id, core::Clock::MonoTime deadline);

 private:
  bool ObservePersistentDisconnect(PluginInstance& inst, core::Clock::MonoTime now);
  // Arms the grace timer of the disconnect that began at `closed_at`; with
  // the instance's stream-state lock held.
  void ArmGraceLocked(const InstancePtr& inst, core::Clock::MonoTime closed_at);
  // On the timer task: the grace of disconnect `generation` is over.
  void GraceOver(const std::weak_ptr<PluginInstance>& weak, uint64_t generation);
  void EndMonitor(PluginInstance& inst);
  // The recovery task.
  void RunRecovery(InstancePtr inst);

  const RuntimeOptions& options_;
  core::Clock& clock_;
  const logging::Logger& logger_;
  InstanceTable& table_;
  PluginEvents& events_;
  Stopper& stopper_;
  const core::Signal stopped_;
  core::TaskGroup& tasks_;
  const Hooks hooks_;
  // Set once by Bind.
  std::shared_ptr<core::RpcManagerInterface> rpc_manager_;
  std::stop_token shutdown_;
  // Last: its task, which calls into the members above, ends first.
  core::TimerQueue timers_{clock_, "rt-stream", logging::TaskStopReport(logger_)};
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_STREAM_SUPERVISOR_H_
