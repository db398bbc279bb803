// Restarter: what follows when a plugin's process ended without a stop
// asking for it. It classifies the exit, asks the restart policy, keeps
// the per-plugin back-off (the BackoffBook, which outlives instances),
// adds the jitter, releases the instance before the delay starts, and runs
// one named task per restart ("rt-restart-<instance tag>") that waits out
// the delay and starts the plugin again through the launcher, under the
// name's start lock, unless an instance already runs or the agent stops.
//
// Threads: OnExit runs on the instance's exit waiter; the back-off calls
// from any thread. The restart tasks run on the runtime's task group and
// end at the module's stop. The back-off book's lock is its own and taken
// alone; the start lock is held across the restart's start (see the lock
// table in plugin_runtime.h).
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_RESTARTER_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_RESTARTER_H_

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "core/context.h"
#include "core/keyed_mutex.h"
#include "core/task_group.h"
#include "logging/logger.h"
#include "modules/plugin_runtime/backoff.h"
#include "modules/plugin_runtime/exit_policy.h"
#include "modules/plugin_runtime/instance.h"
#include "modules/plugin_runtime/restart_policy.h"
#include "modules/plugin_runtime/runtime_options.h"

namespace kelmoria::modules::plugin_runtime {

class InstanceTable;
class Launcher;
class PluginEvents;
class Stopper;

class Restarter {
 public:
  struct Hooks {
    // After an instance ended for good.
    std::function<void(const std::string& name, const std::string& instance_id,
                       const std::string& reason)>
        on_stopped;
  };
  Restarter(const RuntimeOptions& options, const logging::Logger& logger, InstanceTable& table,
            PluginEvents& events, core::KeyedMutex& start_locks, Launcher& launcher,
            Stopper& stopper, core::TaskGroup& tasks, Hooks hooks);

  // The agent's shutdown, which cancels every pending restart; at the
  // module's start, before any exit.
  void Bind(const core::Context& module_ctx) { shutdown_ = module_ctx.StopToken(); }

  // The process of `inst` has ended (its wait result is in exit_result).
  void OnExit(const InstancePtr& inst);

  // The back-off: a registration (a run that lasts resets its growth) and
  // a start asked for by a control request (starts the back-off afresh).
  void MarkReady(const std::string& plugin);
  void ResetBackoff(const std::string& plugin) { backoff_.Reset(plugin); }

 private:
  struct Plan {
    std::string plugin_name;
    std::string previous_id;
    RestartPolicy policy;
    std::string label;
    std::chrono::nanoseconds delay{0};
  };
  void Schedule(const InstancePtr& inst, const ExitClass& exit);
  // The restart task.
  void RunRestart(const Plan& plan, std::stop_token st);

  const RuntimeOptions& options_;
  core::Clock& clock_;
  const logging::Logger& logger_;
  InstanceTable& table_;
  PluginEvents& events_;
  core::KeyedMutex& start_locks_;
  Launcher& launcher_;
  Stopper& stopper_;
  core::TaskGroup& tasks_;
  const Hooks hooks_;
  // Set once by Bind.
  std::stop_token shutdown_;
  // Back-off state by plugin name; outlives instances.
  BackoffBook backoff_;
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_RESTARTER_H_
