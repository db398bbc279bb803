// PluginInstance: one started plugin process and everything that belongs
// to it. Shared between the instance table and the instance's own tasks;
// fields set before the instance is published in the table are read-only
// afterwards, the rest are atomics, signals or guarded as noted.
//
// Teardown (the gateway and the connection with its gRPC server) runs once,
// on a runtime task, after the instance was released: never on a gateway
// or gRPC thread, which may hold the last reference to the record itself.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_INSTANCE_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_INSTANCE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/signal.h"
#include "gateway/plugin_grpc_server.h"
#include "modules/plugin_runtime/connection.h"
#include "modules/plugin_runtime/restart_rules.h"
#include "modules/plugin_runtime/stream_state.h"
#include "platform/child_process.h"
#include "platform/pipe_end.h"
#ifndef _WIN32
#include "yamux/fd_util.h"
#endif

namespace kelmoria::modules::plugin_runtime {

#ifdef _WIN32
// Tells an instance's forwarding of standard error to stop reading: its
// reader blocks in the pipe and is ended through the token (see
// stderr_reader.h). Signal() from any thread, any number of times.
class StderrStop {
 public:
  void Signal() { signal_.Close(); }
  std::stop_token Token() const { return signal_.Token(); }

 private:
  core::Signal signal_;
};
#else
// An eventfd the forwarding of standard error watches beside its pipe.
using StderrStop = yamux::EventFd;
#endif

// "<sentinel>: <detail>", matching the sentinel.
inline core::Error SentinelError(const core::Error& sentinel, const std::string& detail) {
  return core::Error(sentinel.Message() + ": " + detail, sentinel);
}

struct PluginInstance {
  PluginInstance(std::string name, std::string id, std::string ver)
      : plugin_name(std::move(name)), instance_id(std::move(id)), version(std::move(ver)) {}

  const std::string plugin_name;
  // The plugin name, ".", 8 random letters and digits: the key of the
  // table, the gateway's plugin id and the source of all the plugin sends.
  const std::string instance_id;
  // The version folder the process was started from.
  const std::string version;

  // The gateway outlives the connection, whose gRPC server serves it:
  // declared first, destroyed last. Reset only by Teardown.
  std::shared_ptr<gateway::PluginGRPCServer> gateway;
  std::unique_ptr<PluginConnection> connection;
  std::unique_ptr<platform::Process> process;
  // Read end of the child's standard error; owned by its forwarding once
  // that runs (closed by it), by the instance before.
  std::atomic<platform::PipeEnd> stderr_fd{platform::kNoPipeEnd};
  // Tells the forwarding of standard error to stop reading.
  StderrStop stderr_stop;
  // Closed by the forwarding of standard error as its last step.
  core::Signal stderr_done;

  // The gateway's registration outcome (empty error: registered).
  core::Channel<core::Error> registration_result{1};
  core::Signal registration_done;
  // Closed after our own tasks put an outcome into registration_result
  // (the process ended, serving failed), so the start's wait wakes.
  core::Signal registration_wake;

  // Closed by the exit waiter once the process has been reaped.
  core::Signal process_exited;
  // The wait result; written before process_exited closes.
  std::optional<core::Result<platform::ExitStatus>> exit_result;

  // Guarded by the instance table's lock (the manifest may replace it at
  // registration; the exit handling reads it after the process ended).
  RestartPolicy restart_policy;

  std::atomic<bool> planned_stop{false};
  std::atomic<bool> draining{false};
  std::atomic<bool> workload_grace_consumed{false};
  // A stop could not end the process: back in the table until it ends,
  // then released with this reason by the exit waiter.
  std::atomic<bool> retained{false};
  std::string retained_reason;  // written before `retained` is set

  // The RPC stream, written by the StreamSupervisor only.
  StreamState stream;

  // The RPC-stream monitor: its stop and the signal it closes at its end.
  std::stop_source monitor_stop;
  core::Signal monitor_done;
  // Set before the instance's tasks start (they never start for an
  // instance whose process did not).
  bool tasks_started = false;

  // The lifetime: cancelled when the instance is stopped or its recovery
  // committed. Only a stop also ends the session and the gateway; after a
  // committed recovery they stay up until the process is gone.
  core::Signal lifetime_cancelled;

  // Closed once the instance's resources were released (by a stop or the
  // exit handling); Teardown waits for it.
  core::Signal released;
  // Closed when the session's serving ended; set when the tasks start, on
  // the starting thread.
  core::Signal serve_done;
  // Hands the end of serving to the runtime's watcher; set when the tasks
  // start.
  std::unique_ptr<std::stop_callback<std::function<void()>>> serve_watch;
  // Closed once the end of serving, which reads the connection, has been
  // handled.
  core::Signal serve_watch_done;

  ~PluginInstance() { platform::ClosePipe(stderr_fd.exchange(platform::kNoPipeEnd)); }

  bool ProcessExited() const { return process_exited.IsClosed(); }
  bool ProcessStarted() const { return process && process->Started(); }
  pid_t Pid() const { return process ? process->pid() : 0; }
  // Destroys the connection (its server) and then the gateway, once what
  // uses them (the end of serving, the stream monitor) has ended. Once, on
  // a runtime task, after the instance was released.
  void Teardown() {
    if (tasks_started) {
      serve_watch_done.Wait();
      monitor_done.Wait();
      serve_watch.reset();
    }
    connection.reset();
    gateway.reset();
  }
};

using InstancePtr = std::shared_ptr<PluginInstance>;

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_INSTANCE_H_
