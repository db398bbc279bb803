// The tasks of one plugin instance: the serve watch (the session and its
// gRPC server), the standard-error reader, the exit waiter and the
// RPC-stream monitor. Each is named after the instance.
#include "core/thread_name.h"
#include "core/wait.h"
#include "modules/plugin_runtime/instance.h"
#include "modules/plugin_runtime/instance_table.h"
#include "modules/plugin_runtime/plugin_runtime.h"
#include "modules/plugin_runtime/restarter.h"
#include "modules/plugin_runtime/stderr_reader.h"
#include "modules/plugin_runtime/stream_supervisor.h"

namespace kelmoria::modules::plugin_runtime {

// --- the instance's tasks -------------------------------------------------

void PluginRuntime::StartInstanceTasks(const InstancePtr& inst) {
  logger_.Debug("starting grpc server for plugin over stdio", {{"plugin_id", inst->instance_id}});
  inst->tasks_started = true;
  core::Signal serve_done = inst->connection->Serve();
  tasks_.Spawn(
      [this, inst, serve_done](std::stop_token st) { RunServeWatch(inst, serve_done, st); });
  const int stderr_fd = inst->stderr_fd.exchange(-1);
  tasks_.Spawn([this, inst, stderr_fd](std::stop_token) { RunStderrReader(inst, stderr_fd); });
  tasks_.Spawn([this, inst](std::stop_token) { RunExitWaiter(inst); });
  supervisor_->StartMonitor(inst);
}

void PluginRuntime::RunServeWatch(InstancePtr inst, core::Signal serve_done, std::stop_token st) {
  core::SetCurrentThreadName(core::ThreadName("rt-serve", core::InstanceTag(inst->instance_id)));
  struct Done {
    PluginInstance& inst;
    ~Done() { inst.serve_watch_done.Close(); }
  } done{*inst};
  if (!serve_done.Wait(st)) return;
  if (inst->connection->EndedByUs()) {
    logger_.Debug("grpc server for plugin stopped", {{"plugin_id", inst->instance_id}});
    return;
  }
  core::Error err = inst->connection->ServeError();
  logger_.Debug("dedicated grpc server error for plugin",
                {{"plugin_id", inst->instance_id}, logging::Err(err)});
  if (table_->FindForStreamReport(inst->instance_id) != inst) return;
  supervisor_->Closed(inst->instance_id);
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

void PluginRuntime::RunStderrReader(InstancePtr inst, int fd) {
  core::SetCurrentThreadName(core::ThreadName("rt-stderr", core::InstanceTag(inst->instance_id)));
  CrashCapture::Options capture;
  capture.folder = settings_.CrashDumpDir();
  capture.plugin_name = inst->plugin_name;
  capture.plugin_id = inst->instance_id;
  capture.clock = &clock_;
  capture.random = options_.random;
  ForwardPluginStderr(*inst, fd, logger_, std::move(capture));
}

// Exit detection waits for the process, not for its standard error: a
// process it started may hold that pipe open long after it ended. The
// standard error still gets its drain time before the exit is handled, so
// the crash output is read before the instance is released.
void PluginRuntime::RunExitWaiter(InstancePtr inst) {
  core::SetCurrentThreadName(core::ThreadName("rt-exit", core::InstanceTag(inst->instance_id)));
  auto status = inst->process->Wait();
  inst->exit_result = status;
  // A process that is gone never registers: end the start's wait now,
  // also when something it started keeps the session's pipes open.
  if (!inst->registration_done.IsClosed()) {
    if (inst->registration_result.TrySend(core::Errorf(
            "plugin process exited: {}",
            status ? (status->Text().empty() ? std::string("exit status 0") : status->Text())
                   : status.error().Message())) == core::ChanStatus::kOk) {
      inst->registration_wake.Close();
    }
  }
  inst->process_exited.Close();
  if (core::SleepForAny(clock_, options_.stderr_drain, {inst->stderr_done.Token()}) != 0) {
    logger_.Debug("plugin standard error still open after exit; stopping its reader",
                  {{"plugin_id", inst->instance_id}});
    inst->stderr_stop.Signal();
  }
  restarter_->OnExit(inst);
  // Whoever released the instance (this exit handling, a stop, a restart
  // being scheduled) is done with its gateway and server by now.
  inst->released.Wait();
  inst->Teardown();
}

}  // namespace kelmoria::modules::plugin_runtime
