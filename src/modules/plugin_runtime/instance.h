// PluginInstance: one started plugin process and everything that belongs
// to it. Shared between the runtime's table and the instance's own tasks;
// fields set before the instance is published in the table are read-only
// afterwards, the rest are atomics or guarded as noted.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_INSTANCE_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_INSTANCE_H_

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/channel.h"
#include "core/error.h"
#include "core/signal.h"
#include "gateway/plugin_grpc_server.h"
#include "modules/plugin_runtime/connection.h"
#include "modules/plugin_runtime/plugin_runtime.h"
#include "platform/child_process.h"
#include "yamux/fd_util.h"

namespace kelmoria::modules::plugin_runtime {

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
  // declared first, destroyed last.
  std::shared_ptr<gateway::PluginGRPCServer> gateway;
  std::unique_ptr<PluginConnection> connection;
  std::unique_ptr<platform::ChildProcess> process;
  // Read end of the child's standard error; owned by the stderr task once
  // it runs (closed by it), by the instance before.
  std::atomic<int> stderr_fd{-1};
  // Wakes the stderr task so that it stops reading.
  yamux::EventFd stderr_stop;
  // Closed by the stderr task as its last step.
  core::Signal stderr_done;

  // The gateway's registration outcome (empty error: registered).
  core::Channel<core::Error> registration_result{1};
  core::Signal registration_done;

  // Closed by the exit waiter once the process has been reaped.
  core::Signal process_exited;
  // The wait result; written before process_exited closes.
  std::optional<core::Result<platform::ExitStatus>> exit_result;

  // Guarded by the runtime's table lock (the manifest may replace it at
  // registration; the exit handling reads it after the process ended).
  RestartPolicy restart_policy;

  std::atomic<bool> rpc_stream_active{false};
  std::atomic<bool> planned_stop{false};
  std::atomic<bool> oversized_stream_reset{false};
  std::atomic<bool> draining{false};
  // Handed to Retire once.
  std::atomic<bool> retired{false};

  std::mutex rpc_stream_state_mu;  // guards the five fields below
  std::chrono::steady_clock::time_point rpc_stream_closed_at{};
  bool rpc_stream_warned = false;
  uint64_t rpc_stream_generation = 0;
  uint64_t rpc_recovery_generation = 0;
  uint64_t rpc_stream_id = 0;

  ~PluginInstance() {
    int fd = stderr_fd.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

  bool ProcessExited() const { return process_exited.IsClosed(); }
  pid_t Pid() const { return process ? process->pid() : 0; }
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_INSTANCE_H_
