// Restarter: what follows when a plugin's process ended without a stop
// asking for it, in the order it happens. OnExit classifies the exit and
// asks the restart policy (restart_rules.h), schedules the restart in the
// per-plugin back-off (the runtime's BackoffBook, which outlives instances;
// the launcher marks each registration in it), adds the jitter, releases
// the instance before the delay starts, and queues the restart under the
// plugin's name. One named task per name with restarts pending
// ("rt-restart-<tag of the instance it restarts for>") takes them in the
// order they are due, each after its own delay, and starts the plugin again
// through the launcher, under the name's start lock, unless an instance
// already runs or the agent stops. However often a plugin exits or is
// started meanwhile, its pending restarts cost one task, and none once they
// are done.
//
// Threads: OnExit runs on the instance's exit waiter; ResetBackoff from any
// thread. The restart tasks run on the runtime's task group and end at the
// module's stop. The pending restarts' lock and the back-off book's are
// their own and taken alone; the start lock is held across the restart's
// start (see the lock table in plugin_runtime.h).
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_RESTARTER_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_RESTARTER_H_

#include <chrono>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/keyed_mutex.h"
#include "core/mutex.h"
#include "core/task_group.h"
#include "logging/logger.h"
#include "modules/plugin_runtime/instance.h"
#include "modules/plugin_runtime/restart_rules.h"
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
            PluginEvents& events, BackoffBook& backoff, core::KeyedMutex& start_locks,
            Stopper& stopper, core::TaskGroup& tasks, Hooks hooks);

  // The agent's shutdown, which cancels every pending restart, and the
  // launcher the restarts start through (made after the restarter: it
  // watches its instances through the InstanceTasks that report their
  // exits here); at the module's start, before any exit.
  void Bind(const core::Context& module_ctx, Launcher& launcher) {
    shutdown_ = module_ctx.StopToken();
    launcher_ = &launcher;
  }

  // The process of `inst` has ended (its wait result is in exit_result).
  void OnExit(const InstancePtr& inst);

  // A start asked for by a control request starts the back-off afresh.
  void ResetBackoff(const std::string& plugin) { backoff_.Reset(plugin); }

 private:
  struct Plan {
    std::string plugin_name;
    std::string previous_id;
    RestartPolicy policy;
    std::string label;
    core::Clock::MonoTime due;
  };
  // The restarts waiting for one name, and whether its task runs.
  struct Pending {
    std::vector<Plan> plans;
    bool task = false;
    // Requested when a plan joins, so that the task's wait takes it in.
    std::stop_source added;
  };
  void Schedule(const InstancePtr& inst, const ExitClass& exit);
  // Queues `plan`; starts the name's task unless it runs.
  void Enqueue(Plan plan);
  // The name's task: every plan of the name, the earliest due first.
  void RunRestarts(const std::string& name, std::stop_token st);
  // One restart, once its delay is over.
  void Restart(const Plan& plan);

  const RuntimeOptions& options_;
  core::Clock& clock_;
  const logging::Logger& logger_;
  InstanceTable& table_;
  PluginEvents& events_;
  // Back-off state by plugin name; the runtime's, shared with the launcher.
  BackoffBook& backoff_;
  core::KeyedMutex& start_locks_;
  Stopper& stopper_;
  core::TaskGroup& tasks_;
  const Hooks hooks_;
  // Set once by Bind.
  std::stop_token shutdown_;
  Launcher* launcher_ = nullptr;

  core::Mutex mu_;  // guards pending_; taken alone
  std::map<std::string, Pending> pending_ KELMORIA_GUARDED_BY(mu_);
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_RESTARTER_H_
