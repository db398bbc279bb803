// Stopper: every stop of a plugin instance, from one StopPlan, and the one
// release of what an instance holds. A stop takes the instance from the
// table (so the exit handling leaves it alone), gives a busy plugin its
// workload grace when the plan allows, announces "stopping", ends the
// session and the gateway, waits for the process, kills it after the
// plan's graceful wait, releases it and announces "stopped". The named
// plans say what differs between a shutdown, a start that timed out and a
// suspend; the RPC-stream recovery uses its own plan's waits and leaves
// the release to the exit handling.
//
// Threads: every call may come from any thread and blocks for the plan's
// waits; no lock is held while waiting (the workload book's and the
// table's are taken only inside their own moves).
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_STOPPER_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_STOPPER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/rpc_manager_interface.h"
#include "core/task_group.h"
#include "logging/logger.h"
#include "modules/plugin_runtime/instance.h"
#include "modules/plugin_runtime/runtime_options.h"
#include "modules/plugin_runtime/workload.h"

namespace kelmoria::modules::plugin_runtime {

class InstanceTable;
class PluginEvents;

struct StopPlan {
  // Carried by "stopping" and "stopped" and told to the RPC manager.
  std::string reason;
  // A busy plugin's workload grace first (once per instance, and only for
  // the reasons "upgrade" and "shutdown").
  bool workload_grace = true;
  // How long the process may take to leave once its session ended, and to
  // die after the kill.
  std::chrono::nanoseconds graceful_wait{0};
  std::chrono::nanoseconds kill_wait{0};
  // The gRPC server's graceful stop at the release (0: at once).
  std::chrono::nanoseconds server_grace{0};
  // A process that survives the kill keeps its instance listed until it
  // ends; otherwise it is released all the same.
  bool keep_unkilled = true;
};

// One stop with its grace: "shutdown" and "upgrade" (the control exchange,
// the runtime's own stop, a version change).
StopPlan ShutdownPlan(const RuntimeOptions& options, std::string reason = "shutdown");
// The stop of a start that failed once its process ran ("timeout": it did
// not register in time; "error": the registration or the session failed):
// no grace.
StopPlan FailedStartPlan(const RuntimeOptions& options, std::string reason);
// Every instance of some plugins at once before the host sleeps: short
// fixed waits, no grace, nothing kept.
StopPlan SuspendPlan(const RuntimeOptions& options, std::string reason = "suspend");
// The RPC-stream recovery (the stream supervisor's): the graceful wait
// before the kill. Its instance is released by the exit handling, which
// then restarts it.
StopPlan RecoveryPlan(const RuntimeOptions& options);

class Stopper {
 public:
  struct Hooks {
    // After an instance ended for good.
    std::function<void(const std::string& name, const std::string& instance_id,
                       const std::string& reason)>
        on_stopped;
  };
  Stopper(const RuntimeOptions& options, const logging::Logger& logger, InstanceTable& table,
          WorkloadBook& workload, PluginEvents& events, core::TaskGroup& tasks, Hooks hooks);
  // At the module's start, before any stop.
  void Bind(std::shared_ptr<core::RpcManagerInterface> rpc) { rpc_manager_ = std::move(rpc); }

  struct Result {
    // The process had to be killed (by this stop or, before it, by the
    // RPC-stream recovery).
    bool forced = false;
    bool not_found = false;  // no such instance in the table
    core::Error error;
  };
  Result Stop(const std::string& instance_id, const StopPlan& plan);

  // Every instance of the named plugins at once; the release of each runs
  // on its own task and is waited for up to the suspend clean-up deadline.
  // Returns the ids it stopped.
  std::vector<std::string> StopEach(const std::set<std::string>& names, const StopPlan& plan);

  // The collective workload grace before sequential stops.
  void AwaitWorkloadGrace(const std::vector<InstancePtr>& instances) const;

  // Releases what the instance holds (out of the table unless another
  // instance holds its id, the RPC manager's handlers and stream, the
  // gRPC server, the session, the gateway, the standard-error reader);
  // with `publish_stopped`, announces "stopped". Once per instance.
  void Release(const InstancePtr& inst, std::chrono::nanoseconds server_grace, bool publish_stopped,
               const std::string& reason);

  core::Error Terminate(platform::Process& process) const;

 private:
  void EndSessionAndGateway(PluginInstance& inst);
  bool WaitForExit(PluginInstance& inst, std::chrono::nanoseconds d) const;
  bool KeepUnkilled(const InstancePtr& inst, const std::string& reason);

  const RuntimeOptions& options_;
  core::Clock& clock_;
  const logging::Logger& logger_;
  InstanceTable& table_;
  WorkloadBook& workload_;
  PluginEvents& events_;
  core::TaskGroup& tasks_;
  const Hooks hooks_;
  // Set once by Bind.
  std::shared_ptr<core::RpcManagerInterface> rpc_manager_;
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_STOPPER_H_
