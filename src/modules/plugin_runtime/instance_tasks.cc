#include "modules/plugin_runtime/instance_tasks.h"

#include <optional>

#include "core/thread_name.h"
#include "core/wait.h"
#include "modules/plugin_runtime/instance_table.h"
#include "modules/plugin_runtime/restarter.h"
#include "modules/plugin_runtime/runtime_settings.h"
#include "modules/plugin_runtime/stderr_forwarder.h"
#include "modules/plugin_runtime/stream_supervisor.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

// What tells the watcher that the process ended: its exit descriptor, or
// on Windows its handle.
std::optional<ChildWatcher::Waitable> ExitWaitable(const platform::Process& process) {
#ifdef _WIN32
  if (void* handle = process.ExitHandle()) return handle;
#else
  if (const int fd = process.ExitFd(); fd >= 0) return fd;
#endif
  return std::nullopt;
}

}  // namespace

InstanceTasks::InstanceTasks(const RuntimeOptions& options, const logging::Logger& logger,
                             InstanceTable& table, const RuntimeSettings& settings,
                             StreamSupervisor& supervisor, Restarter& restarter,
                             core::TaskGroup& tasks)
    : options_(options),
      clock_(*options.clock),
      logger_(logger),
      table_(table),
      settings_(settings),
      supervisor_(supervisor),
      restarter_(restarter),
      tasks_(tasks) {}

core::Error InstanceTasks::Start(const InstancePtr& inst) {
  logger_.Debug("starting grpc server for plugin over stdio", {{"plugin_id", inst->instance_id}});
  // What sees the exit runs before anything is set up: without it nothing
  // would ever end the instance, and when it cannot start there is nothing
  // to undo.
  const std::optional<ChildWatcher::Waitable> exit_waitable = ExitWaitable(*inst->process);
  core::Signal set_up;
  if (exit_waitable) {
    if (core::Error err = watcher_.Start()) return core::Wrap(err, "cannot watch plugin process");
  } else {
    logger_.Debug("waiting for plugin process on a task of its own",
                  {{"plugin_id", inst->instance_id}});
    if (core::Error err = WaitForExitOnTask(inst, set_up)) {
      return core::Wrap(err, "cannot watch plugin process");
    }
  }
  inst->tasks_started = true;

  // The serving's end reaches the watcher; the instance is not kept alive
  // by its own callback.
  std::weak_ptr<PluginInstance> weak = inst;
  inst->serve_done = inst->connection->Serve();
  inst->serve_watch = std::make_unique<std::stop_callback<std::function<void()>>>(
      inst->serve_done.Token(), std::function<void()>([this, weak] {
        watcher_.Post([this, weak] {
          if (InstancePtr i = weak.lock()) ServeEnded(i);
        });
      }));

  CrashCapture::Options capture;
  capture.folder = settings_.CrashDumpDir();
  capture.plugin_name = inst->plugin_name;
  capture.plugin_id = inst->instance_id;
  capture.clock = &clock_;
  capture.random = options_.random;
  StderrForwarder::Start(watcher_, tasks_, inst, inst->stderr_fd.exchange(platform::kNoPipeEnd),
                         logger_, std::move(capture));

  core::Error unwatched;
  if (exit_waitable) {
    auto watched = watcher_.Add(*exit_waitable, [this, inst](ChildWatcher::Id id) {
      watcher_.Remove(id);
      if (core::Error err = Exited(inst)) ExitedWithoutHandling(inst, err);
    });
    if (!watched) {
      logger_.Debug("waiting for plugin process on a task of its own",
                    {{"plugin_id", inst->instance_id}, logging::Err(watched.error())});
      if (core::Error err = WaitForExitOnTask(inst, set_up)) {
        unwatched = core::Wrap(err, "cannot watch plugin process");
      }
    }
  }
  // Also when the exit is not watched: the release that follows then ends
  // the monitor, serving and standard error as after any other start.
  supervisor_.StartMonitor(inst);
  set_up.Close();
  return unwatched;
}

void InstanceTasks::ServeEnded(const InstancePtr& inst) {
  struct Done {
    PluginInstance& inst;
    ~Done() { inst.serve_watch_done.Close(); }
  } done{*inst};
  if (inst->connection->EndedByUs()) {
    logger_.Debug("grpc server for plugin stopped", {{"plugin_id", inst->instance_id}});
    return;
  }
  core::Error err = inst->connection->ServeError();
  logger_.Debug("dedicated grpc server error for plugin",
                {{"plugin_id", inst->instance_id}, logging::Err(err)});
  if (table_.FindForStreamReport(inst->instance_id) != inst) return;
  supervisor_.Closed(inst->instance_id);
  if (inst->registration_done.IsClosed()) {
    logger_.Debug("registration already completed", {{"plugin_id", inst->instance_id}});
  } else if (inst->registration_result.TrySend(core::Wrap(err, "gRPC server failed")) !=
             core::ChanStatus::kOk) {
    logger_.Warn("plugin registration failure signal dropped",
                 {{"reason", "registration result channel is full"},
                  {"action", "inspect plugin registration and communication health"},
                  {"plugin_id", inst->instance_id}});
  } else {
    inst->registration_wake.Close();
  }
  logger_.Debug("plugin communication server stopped; awaiting stream recovery",
                {{"plugin_id", inst->instance_id}, logging::Err(err)});
}

core::Error InstanceTasks::WaitForExitOnTask(const InstancePtr& inst, core::Signal set_up) {
  return tasks_.Spawn(core::ThreadName("rt-exit", core::InstanceTag(inst->instance_id)),
                      [this, inst, set_up](std::stop_token) {
                        set_up.Wait();
                        RunExitHandling(inst);
                      });
}

core::Error InstanceTasks::Exited(const InstancePtr& inst) {
  return tasks_.Spawn(core::ThreadName("rt-exit", core::InstanceTag(inst->instance_id)),
                      [this, inst](std::stop_token) { RunExitHandling(inst); });
}

// The process is gone, so reaping it does not wait. What the exit handling
// would do next waits (the drain, the release), which the watcher must not:
// the instance stays listed with its ended process until a stop, the
// runtime's at the latest, releases it.
void InstanceTasks::ExitedWithoutHandling(const InstancePtr& inst, const core::Error& err) {
  logger_.Error("plugin exit handling could not start",
                {{"plugin_id", inst->instance_id}, logging::Err(err)});
  MarkExited(*inst);
  inst->stderr_stop.Signal();
}

void InstanceTasks::MarkExited(PluginInstance& inst) {
  auto status = inst.process->Wait();
  inst.exit_result = status;
  // Before the start's wait wakes: a start that failed leaves an ended
  // process to this exit handling.
  inst.process_exited.Close();
  // A process that is gone never registers: end the start's wait now,
  // also when something it started keeps the session's pipes open.
  if (!inst.registration_done.IsClosed()) {
    if (inst.registration_result.TrySend(core::Errorf(
            "plugin process exited: {}",
            status ? (status->Text().empty() ? std::string("exit status 0") : status->Text())
                   : status.error().Message())) == core::ChanStatus::kOk) {
      inst.registration_wake.Close();
    }
  }
}

// Exit detection waits for the process, not for its standard error: a
// process it started may hold that pipe open long after it ended. The
// standard error still gets its drain time before the exit is handled, so
// the crash output is read before the instance is released.
void InstanceTasks::RunExitHandling(InstancePtr inst) {
  MarkExited(*inst);
  if (core::SleepForAny(clock_, options_.stderr_drain, {inst->stderr_done.Token()}) != 0) {
    logger_.Debug("plugin standard error still open after exit; stopping its reader",
                  {{"plugin_id", inst->instance_id}});
    inst->stderr_stop.Signal();
  }
  restarter_.OnExit(inst);
  // Whoever released the instance (this exit handling, a stop, a restart
  // being scheduled) is done with its gateway and server by now.
  inst->released.Wait();
  inst->Teardown();
}

}  // namespace kelmoria::modules::plugin_runtime
