// Launcher: every start of a plugin instance, from one StartRequest. It is
// the only place that resolves the version, checks that the plugin can
// start, forms the instance id, makes the secrets, launches the process
// (gateway, session, pipes, the instance's tasks), waits for the plugin to
// register and marks the registration in the back-off book. Every kind of
// start builds a StartRequest; the callers keep only what is theirs (the
// name's start lock, the test that an instance already runs, a back-off
// reset).
//
// Threads: Start may be called from any thread; it blocks up to the start
// timeout and holds no lock of its own. It takes the table lock only
// inside the table's moves.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_LAUNCHER_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_LAUNCHER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/message_bus.h"
#include "core/plugin_controller_interface.h"
#include "core/rpc_manager_interface.h"
#include "core/signal.h"
#include "logging/logger.h"
#include "modules/plugin_runtime/instance.h"
#include "modules/plugin_runtime/restart_rules.h"
#include "modules/plugin_runtime/runtime_options.h"
#include "modules/plugin_runtime/version_resolver.h"

namespace kelmoria::modules::plugin_runtime {

class InstanceTable;
class InstanceTasks;
class PluginEvents;
class RuntimeSettings;
class Stopper;

enum class StartCause {
  kAutostart,       // by name: the plugin controller's StartPlugin, "start_all_ordered" lists
  kControl,         // a "start" request of the control exchange
  kOrdered,         // one step of an ordered start
  kUpgrade,         // a version-changing control start
  kRestart,         // after an exit, by the restart policy
  kOnDemand,        // a command for a plugin that did not run
  kHostTransition,  // the restoration after a host transition
};

// "plugin runtime is stopped": a start refused, or ended, by the runtime's
// stop. It is the stop's doing, not the plugin's fault, so it is not
// reported as a failure and no fallback follows it.
const core::Error& ErrRuntimeStopped();

struct StartRequest {
  std::string name;
  std::string version;    // empty: the active pointer, else the newest
  bool fallback = false;  // a failed start tries "previous.version"
  RestartPolicy policy;
  StartCause cause = StartCause::kControl;
};

class Launcher {
 public:
  struct Hooks {
    // After a registration, which the back-off book has by then.
    std::function<void(const std::string& name, const std::string& instance_id)> on_ready;
  };
  Launcher(const RuntimeOptions& options, const logging::Logger& logger, InstanceTable& table,
           const RuntimeSettings& settings, PluginEvents& events, BackoffBook& backoff,
           Stopper& stopper, InstanceTasks& instance_tasks, const core::Signal& stopped,
           Hooks hooks);

  // Binds the bus, the RPC manager and the gateways' controller (at the
  // module's start, before any Start).
  void Bind(std::shared_ptr<core::MessageBus> bus, std::shared_ptr<core::RpcManagerInterface> rpc,
            core::PluginControllerInterface* controller);

  // The new instance's id once it registered. With `fallback`, a failed
  // start of the resolved version starts "previous.version" and points
  // "active.version" at it. A start that fails once its process runs stops
  // that process (killed if need be) before it returns, unless the
  // process has already ended (its exit is then handled as any other) or
  // the runtime's stop, which stops every instance, ended the start.
  core::Result<std::string> Start(const StartRequest& request);

  // The version folder a start would use.
  core::Result<PluginFileInfo> Resolve(const std::string& name, const std::string& version) const;

 private:
  core::Error CheckStartable() const;
  core::Result<std::string> StartVersion(const StartRequest& request, const PluginFileInfo& info);
  core::Result<std::string> StartFallback(const StartRequest& request);
  core::Result<std::string> Launch(const StartRequest& request, const PluginFileInfo& info,
                                   const std::string& instance_id, const std::string& otp,
                                   const std::string& executable);
  core::Result<std::string> WaitForRegistration(const InstancePtr& inst,
                                                gateway::PluginGRPCServer& gateway);
  // Ends what a start that failed after its process started leaves.
  void EndFailedStart(const InstancePtr& inst, const core::Error& err);
  // Ends the process of a start whose exit nothing could watch.
  void EndUnwatched(const InstancePtr& inst);

  const RuntimeOptions& options_;
  core::Clock& clock_;
  const logging::Logger& logger_;
  InstanceTable& table_;
  // The plugin folder root (empty: not configured), the heartbeat interval
  // and the start timeout.
  const RuntimeSettings& settings_;
  PluginEvents& events_;
  // Hears of every registration: a run that lasts keeps the next restart's
  // delay from growing.
  BackoffBook& backoff_;
  // Releases an instance whose process did not start; stops one that did
  // not register in time.
  Stopper& stopper_;
  // Watches a started instance: its serving, standard error, exit and RPC
  // stream.
  InstanceTasks& instance_tasks_;
  PackageStore& store_;
  platform::ProcessFactory& processes_;
  const VersionResolver resolver_;
  // The runtime's stop: starts are refused once it closed.
  const core::Signal stopped_;
  const Hooks hooks_;
  // Set once by Bind, before any start.
  std::shared_ptr<core::MessageBus> bus_;
  std::shared_ptr<core::RpcManagerInterface> rpc_manager_;
  core::PluginControllerInterface* controller_ = nullptr;
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_LAUNCHER_H_
