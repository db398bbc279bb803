// InstanceTasks: what runs for each plugin instance once its process has
// started, without a thread of its own while the instance is idle. One
// ChildWatcher task ("rt-watch") waits for every instance at once: the
// process's exit (its pidfd; on Windows its handle, through the system's
// thread pool), its standard error (forwarded line by line,
// stderr_reader.h; on Windows a blocking reader per instance) and the end
// of its session's serving. What then has to
// wait runs on a task named after the instance: the exit handling
// ("rt-exit-<tag>": the drain of standard error, the restart policy, the
// release and the teardown). Where a process offers no exit descriptor,
// its exit handling task starts at once and waits for the process.
//
// Threads: Start from any thread, once per instance. The watcher's
// callbacks run on its task, the exit handling on the runtime's task
// group. No lock of its own.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_INSTANCE_TASKS_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_INSTANCE_TASKS_H_

#include "core/task_group.h"
#include "logging/logger.h"
#include "logging/operational.h"
#include "modules/plugin_runtime/child_watcher.h"
#include "modules/plugin_runtime/instance.h"
#include "modules/plugin_runtime/runtime_options.h"

namespace kelmoria::modules::plugin_runtime {

class InstanceTable;
class Restarter;
class RuntimeSettings;
class StreamSupervisor;

class InstanceTasks {
 public:
  InstanceTasks(const RuntimeOptions& options, const logging::Logger& logger, InstanceTable& table,
                const RuntimeSettings& settings, StreamSupervisor& supervisor, Restarter& restarter,
                core::TaskGroup& tasks);
  InstanceTasks(const InstanceTasks&) = delete;
  InstanceTasks& operator=(const InstanceTasks&) = delete;

  // Serving, standard error, the exit and the RPC-stream monitor of an
  // instance whose process has started. An error when its exit cannot be
  // watched (no task could be started for it): nothing sees the exit then,
  // and the caller ends the process and releases the instance.
  core::Error Start(const InstancePtr& inst);

 private:
  // On the watcher: the session's serving ended.
  void ServeEnded(const InstancePtr& inst);
  // On the watcher: the process ended; hands over to the exit handling.
  core::Error Exited(const InstancePtr& inst);
  // The exit handling on a task that waits for the process itself, once
  // `set_up` closed.
  core::Error WaitForExitOnTask(const InstancePtr& inst, core::Signal set_up);
  // Without a task for the exit handling: what must not wait for one.
  void ExitedWithoutHandling(const InstancePtr& inst, const core::Error& err);
  // Reaps the process and ends what waits for its exit.
  void MarkExited(PluginInstance& inst);
  // The exit handling task.
  void RunExitHandling(InstancePtr inst);

  const RuntimeOptions& options_;
  core::Clock& clock_;
  const logging::Logger& logger_;
  InstanceTable& table_;
  const RuntimeSettings& settings_;
  StreamSupervisor& supervisor_;
  Restarter& restarter_;
  core::TaskGroup& tasks_;
  // Last: its task, which calls into the members above, ends first.
  ChildWatcher watcher_{"rt-watch", logging::TaskStopReport(logger_)};
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_INSTANCE_TASKS_H_
