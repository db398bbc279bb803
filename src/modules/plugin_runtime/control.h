// ControlExchange: the handler of "plugin.v1.control", every method of the
// exchange: start (under the name's start lock; a version change stops the
// running instance first), stop, the sequential and the parallel (suspend)
// forms of "stop_all_ordered", both forms of "start_all_ordered", the
// look-ups, and the pending-upgrade records, which it alone writes and which
// outlive the plugins' instances.
//
// Threads: Handle may be called from any thread at once (the bus serves
// requests concurrently); a start blocks up to the plugin start timeout, a
// stop up to its plan's waits. Its one lock (the pending-upgrade records')
// is taken alone.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_CONTROL_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_CONTROL_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bus_types.h"
#include "core/error.h"
#include "core/keyed_mutex.h"
#include "core/mutex.h"
#include "core/rpc_manager_interface.h"
#include "core/task_group.h"
#include "logging/logger.h"
#include "modules/plugin_runtime/launcher.h"
#include "modules/plugin_runtime/runtime_options.h"
#include "plugincontrol/messages.h"

namespace kelmoria::modules::plugin_runtime {

class InstanceTable;
class ReadinessWaiter;
class Restarter;
class RuntimeSettings;
class Stopper;
class WorkloadBook;

class ControlExchange {
 public:
  struct Hooks {
    // Publishes a health snapshot (it carries the pending-upgrade records).
    std::function<void()> publish_health;
    // "expected_host_transition" from the one caller allowed to send it.
    std::function<core::RpcResult(const core::RpcRequest&)> expected_host_transition;
  };
  ControlExchange(const RuntimeOptions& options, const logging::Logger& logger,
                  InstanceTable& table, const RuntimeSettings& settings, WorkloadBook& workload,
                  Launcher& launcher, Restarter& restarter, Stopper& stopper,
                  core::KeyedMutex& start_locks, core::TaskGroup& tasks, Hooks hooks);
  ControlExchange(const ControlExchange&) = delete;
  ControlExchange& operator=(const ControlExchange&) = delete;

  // At the module's start, before the exchange is served.
  void Bind(std::shared_ptr<core::RpcManagerInterface> rpc, ReadinessWaiter* readiness);

  core::RpcResult Handle(const core::RpcRequest& request);

  // A start by name at the default version, under the name's start lock
  // and only when no instance of it runs (no error then).
  core::Error StartIfNotRunning(const std::string& name, StartCause cause);

  // The pending-upgrade record of a plugin, as "set_pending_upgrade" left it.
  std::optional<plugincontrol::PendingUpgradeStatus> PendingUpgradeFor(
      const std::string& plugin) const;

 private:
  // The "start" operation: the plugin name and the request metadata in,
  // the new instance identity or the start's own error out. Starts of one
  // name are serialised, so a second start waits for the first and then
  // finds its instance running.
  core::Result<std::string> StartFromControl(const std::string& name,
                                             const core::Metadata& metadata, StartCause cause);
  plugincontrol::AutostartResult StartAllOrdered(const plugincontrol::AutostartRequest& request);

  core::RpcResult HandleStartRequest(const core::RpcRequest& request);
  core::RpcResult HandleStopRequest(const core::RpcRequest& request);
  core::RpcResult HandleStopAllOrderedRequest(const core::RpcRequest& request);
  core::RpcResult HandleStartAllOrderedRequest(const core::RpcRequest& request);
  core::RpcResult HandleArePluginsStoppedRequest(const core::RpcRequest& request);
  core::RpcResult HandleGetRunningPluginsRequest(const core::RpcRequest& request);
  core::RpcResult HandleGetWorkloadStateRequest(const core::RpcRequest& request);
  core::RpcResult HandleSetPendingUpgradeRequest(const core::RpcRequest& request);
  core::RpcResult HandleClearPendingUpgradeRequest(const core::RpcRequest& request);
  core::RpcResult HandleGetPluginInstanceIdRequest(const core::RpcRequest& request);
  core::RpcResult HandleExpectedHostTransitionRequest(const core::RpcRequest& request);
  // The start order, or the configured roster before anything started,
  // narrowed by the request.
  std::vector<std::string> FilterPluginList(const plugincontrol::PluginListRequest& request) const;
  void StopPluginsSequential(const std::vector<std::string>& selection);
  void StopPluginsInParallel(const std::vector<std::string>& selection);
  void StartPluginsListed(const std::vector<std::string>& selection);
  void PendingUpgradesChanged();

  const RuntimeOptions& options_;
  core::Clock& clock_;
  const logging::Logger& logger_;
  InstanceTable& table_;
  const RuntimeSettings& settings_;
  WorkloadBook& workload_;
  Launcher& launcher_;
  Restarter& restarter_;
  Stopper& stopper_;
  core::KeyedMutex& start_locks_;
  core::TaskGroup& tasks_;
  const Hooks hooks_;
  // Set once by Bind.
  std::shared_ptr<core::RpcManagerInterface> rpc_manager_;
  ReadinessWaiter* readiness_ = nullptr;

  // Pending-upgrade records by plugin name; they outlive the instances.
  mutable core::Mutex pending_upgrades_mu_;  // taken alone
  std::map<std::string, plugincontrol::PendingUpgradeStatus> pending_upgrades_
      KELMORIA_GUARDED_BY(pending_upgrades_mu_);
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_CONTROL_H_
