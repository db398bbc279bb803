// PluginRuntime: the built-in module "agent-core:plugin-runtime". It owns
// every running plugin instance: it resolves the version to start from the
// package store, starts the plugin executable as a child process whose
// standard input and output carry a yamux session (the agent is the client)
// and whose standard error is read as log records and crash dumps, gives
// each instance its own gateway (PluginGRPCServer) on its own gRPC server
// over that session, waits for the plugin to register, supervises its RPC
// stream, restarts it by policy with back-off when it exits, and stops it
// (workload grace, the session's end, a kill after the stop timeout). It
// serves "plugin.v1.control" directly on the bus, and is the gateways'
// PluginControllerInterface.
//
// The runtime is a face over small owners: RuntimeSettings (what it reads
// of the configuration), PluginEvents (what it publishes), InstanceTable
// (the table and start order, the only holder of the table lock),
// WorkloadBook (workload reports), Launcher (every start, from one
// StartRequest, with the VersionResolver over the PackageStore),
// BackoffBook (the per-plugin back-off), Restarter (the restart decision
// and the restart tasks),
// Stopper (every stop from one StopPlan, the one release),
// StreamSupervisor (the RPC streams and their monitors), ControlExchange
// ("plugin.v1.control" and the pending-upgrade records), the restart rules
// (restart_rules.h), and InstanceTasks (one watcher task for every instance's
// exit, standard error and serving; the exit handling on a task named after
// the instance).
//
// Ownership: the module registers one PluginRuntime at process start; tests
// make their own. Instances, their processes, sessions, gateways and
// servers belong to the runtime; their tasks run on the runtime's task
// group and are joined by Stop. An instance's gateway and server are torn
// down by its exit handling (a runtime task) once it was released, never
// on a gateway or gRPC thread.
//
// Threads: every public method may be called from any thread at any time.
// Starts block their caller up to the plugin start timeout; a stop up to
// the workload grace plus the stop timeout, the kill wait and the server's
// stop grace. After Stop, starts are refused and "plugin.v1.control" keeps
// answering from the (then empty) instance table. Every wait runs on the
// clock of RuntimeOptions.
//
// Locks, in the order they may be taken (outer first); a lock marked
// "alone" is never held while another lock of the runtime is taken.
//
//   1. a plugin name's start lock (start_locks_, a core::KeyedMutex).
//      Held across a whole start: version resolution, the launch, the
//      registration wait and, for a version-changing control start, the
//      stop before it. It is the serialisation itself: the test that no
//      instance runs and the start must be one step. No holder takes
//      another name's start lock and nobody waits for one while holding
//      any other lock below, so it cannot deadlock; a second start of a
//      name waits for the first. The on-demand commands for one plugin
//      share one start through the same KeyedMutex (Share), which holds no
//      lock while that start runs.
//   2. the health snapshotter's publish lock (health_snapshot.h): held
//      across the folder read, the table read and the bus publish, so that
//      generations reach subscribers in the order they were made. The
//      publish never waits for a subscriber (a publisher socket drops what
//      it cannot pass on), and only the table and pending-upgrade locks
//      are taken under it.
//   3. a gateway's own lock (gateway/), when it calls back into the runtime.
//   4. the instance table's lock (InstanceTable): only inside its moves;
//      UnderLock runs the stream admission, which takes 5 and 7.
//   5. an instance's stream-state lock (StreamState, stream_state.h); the
//      stream supervisor holds it across arming and disarming the grace
//      timer, so 6 comes after it.
//   6. the stream supervisor's timer queue's lock (core/timer_queue.h);
//      the first timer starts the queue's task under it, which takes the
//      lock of the queue's own task group.
//   7. the RPC manager's lock (rpc/).
//   Alone: the pending-upgrade records' lock; the workload book's (then a
//   record's); the back-off book's; the restarter's pending restarts'; a
//   connection's; the start locks' map lock; the child watcher's
//   (child_watcher.h; its first registration starts its task under it,
//   which takes the lock of the watcher's own task group); a child
//   process's (platform/, held while reaping or signalling); the runtime's
//   task group's; the suspend stop's list of survivors. The readiness
//   waiter, the on-demand dispatcher and the host-transition service state
//   theirs in their headers and take them alone.
//
// Beyond 1 and 2, no lock is held while waiting for a process, requesting
// on the bus, publishing or logging.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_PLUGIN_RUNTIME_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_PLUGIN_RUNTIME_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/agent_config_interface.h"
#include "core/context.h"
#include "core/error.h"
#include "core/keyed_mutex.h"
#include "core/message_bus.h"
#include "core/module.h"
#include "core/plugin_controller_interface.h"
#include "core/rpc_manager_interface.h"
#include "core/signal.h"
#include "core/task_group.h"
#include "gateway/plugin_grpc_server.h"
#include "logging/logger.h"
#include "logging/operational.h"
#include "modules/plugin_runtime/plugin_events.h"
#include "modules/plugin_runtime/restart_rules.h"
#include "modules/plugin_runtime/runtime_options.h"
#include "modules/plugin_runtime/runtime_settings.h"
#include "modules/plugin_runtime/stopper.h"
#include "modules/plugin_runtime/version_resolver.h"
#include "modules/plugin_runtime/workload.h"
#include "plugincontrol/messages.h"
#include "plugincontrol/names.h"
#include "yamux/session.h"

namespace kelmoria::platform {
class Process;
}  // namespace kelmoria::platform

namespace kelmoria::modules::plugin_runtime {

class ControlExchange;
class HealthSnapshotter;
class InstanceTasks;
class Launcher;
class Restarter;
class StreamSupervisor;
enum class StartCause;
class OnDemandDispatcher;
struct OnDemandCounts;
class ReadinessWaiter;
namespace host_transition {
class HostTransitionService;
}  // namespace host_transition
namespace testing {
class RuntimePeer;
}  // namespace testing

// The module's name, as the plugin control names spell it.
inline constexpr const char* kModuleName = plugincontrol::kRuntimeModule;
inline constexpr char kOtpVariable[] = "KELMORIA_AGENT_OTP";

struct PluginInstance;
class InstanceTable;

class PluginRuntime : public core::Module,
                      public core::RpcHandlerProvider,
                      public core::PluginControllerInterface {
 public:
  explicit PluginRuntime(RuntimeOptions options = {});
  ~PluginRuntime() override;
  PluginRuntime(const PluginRuntime&) = delete;
  PluginRuntime& operator=(const PluginRuntime&) = delete;

  // core::Module. Start fails only without settings ("plugin runtime
  // module requires AgentConfig") or when the control exchange cannot be
  // served. Stop gives busy plugins their workload grace, then stops every
  // instance (last started first, one at a time) and always succeeds; a
  // second call returns at once.
  std::string Name() const override { return kModuleName; }
  core::Error Start(const core::Context& ctx, const std::string& name,
                    std::shared_ptr<core::MessageBus> bus,
                    std::shared_ptr<const core::AgentConfigInterface> config,
                    std::shared_ptr<core::RpcManagerInterface> rpc) override;
  core::Error Stop() override;

  // The host-transition methods on "actions.v1.core".
  core::RpcHandlerTable GetRpcHandlers() override;
  // Builds and publishes one health snapshot (no-op before Start). The
  // caller holds no runtime lock.
  void PublishHealthSnapshot();
  // What became of the on-demand commands received so far (all zero
  // before Start).
  OnDemandCounts OnDemandOutcomes() const;

  // core::PluginControllerInterface, called by the gateways.
  std::pair<core::PluginStreamHandlePtr, bool> AdmitPluginRPCStream(
      const std::string& instance_id,
      const std::function<core::PluginStreamHandlePtr()>& make) override;
  void NotifyPluginDraining(const std::string& instance_id, const std::string& reason) override;
  void NotifyPluginOversizedMessage(const std::string& instance_id, int64_t observed_bytes,
                                    int64_t limit_bytes) override;
  void NotifyPluginRpcStreamClosed(const std::string& instance_id) override;
  void NotifyPluginWorkloadState(const std::string& instance_id, bool busy,
                                 const std::string& workload_class,
                                 const std::string& detail) override;
  // Start by name at the default version with the default restart policy.
  core::Result<std::string> StartPlugin(const std::string& plugin_name) override;
  // Stop with the reason "shutdown".
  core::Error StopPlugin(const std::string& instance_id) override;
  core::Error UpdateRestartPolicyFromManifest(const std::string& instance_id,
                                              const ::plugin::v1::RestartPolicy* policy) override;

  // The handler of "plugin.v1.control": every method of the exchange.
  core::RpcResult HandleRpcRequest(const core::RpcRequest& request);

  // The pending-upgrade record of a plugin, as "set_pending_upgrade" left it.
  std::optional<plugincontrol::PendingUpgradeStatus> PendingUpgradeFor(
      const std::string& plugin) const;

  using StopResult = Stopper::Result;
  // One stop: out of the table, the workload grace (for "upgrade" and
  // "shutdown", once per instance), "stopping", the session's end and the
  // gateway's stop, the graceful wait, a kill, release and "stopped". A
  // process that survives the kill keeps the instance listed until it ends.
  StopResult StopPluginDetailed(const std::string& instance_id, const std::string& reason);

  // The suspend stop: every instance of the named plugins at once, with
  // short fixed waits and no workload grace; nothing is retained. Returns
  // the ids it stopped.
  std::vector<std::string> StopPluginsParallel(const std::set<std::string>& names,
                                               const std::string& reason = "suspend");

  // The latest workload report of an instance.
  std::optional<WorkloadBook::Snapshot> WorkloadState(const std::string& instance_id) const;

  // The version folder a start would use.
  core::Result<PluginFileInfo> ResolvePluginVersion(const std::string& name,
                                                    const std::string& version);

  // A view of one running instance.
  struct InstanceInfo {
    std::string plugin_name;
    std::string instance_id;
    std::string version;
    pid_t pid = 0;
    RestartPolicy restart_policy;
  };
  std::vector<InstanceInfo> RunningInstances() const;
  // The start order: plugin names in the order of their first start.
  std::vector<std::string> StartOrder() const;

 private:
  friend class testing::RuntimePeer;

  // After a registration, and after an instance ended for good.
  void OnPluginReady(const std::string& name, const std::string& instance_id);
  void OnPluginStopped(const std::string& name, const std::string& instance_id,
                       const std::string& reason);

  // On-demand dispatch, health snapshot and host transitions.
  std::shared_ptr<host_transition::HostTransitionService> MakeHostTransitionService();
  void StartServices();

  void PublishWorkloadIdleTransition(const std::string& instance_id);

  const RuntimeOptions options_;
  core::Clock& clock_;
  const logging::Logger logger_;

  // Set once by Start; read-only afterwards.
  core::Context module_ctx_;
  std::shared_ptr<core::MessageBus> bus_;
  std::shared_ptr<core::RpcManagerInterface> rpc_manager_;
  std::atomic<bool> started_{false};
  // Bound by Start; read-only afterwards.
  RuntimeSettings settings_;
  PluginEvents events_;

  // Closed once by Stop; starts are refused from then on.
  core::Signal stop_signal_;
  std::once_flag stop_once_;
  // Logs the module context's end (set by Start, reset by Stop), and
  // whether it or Stop came first.
  std::optional<std::stop_callback<std::function<void()>>> ctx_watch_;
  std::atomic<bool> stop_seen_{false};

  // Every registered instance and the start order.
  std::unique_ptr<InstanceTable> table_;
  // Workload reports by instance id.
  WorkloadBook workload_;
  // Back-off state by plugin name, which outlives instances: the launcher
  // marks registrations, the restarter schedules from it.
  BackoffBook backoff_;
  // One start per plugin name at a time (Lock), and one on-demand start
  // for the commands that arrive meanwhile (Share).
  core::KeyedMutex start_locks_;
  // Every start; then the exit handling and restarts (which start through
  // the launcher).
  std::unique_ptr<Launcher> launcher_;
  std::unique_ptr<Restarter> restarter_;
  // Every stop and the release of what an instance holds.
  std::unique_ptr<Stopper> stopper_;
  // The instances' RPC streams and their monitors.
  std::unique_ptr<StreamSupervisor> supervisor_;
  // What each instance's process needs watched: its exit, standard error
  // and serving.
  std::unique_ptr<InstanceTasks> instance_tasks_;

  // "plugin.v1.control" and the pending-upgrade records.
  std::unique_ptr<ControlExchange> control_;

  // The host-transition service (its coordinator is made at the first
  // request), made with the runtime and never replaced.
  const std::shared_ptr<host_transition::HostTransitionService> host_transitions_;

  // Readiness waits of ordered (and on-demand) starts; made by Start.
  std::unique_ptr<ReadinessWaiter> readiness_;

  // The health snapshot's builder; made by Start.
  std::unique_ptr<HealthSnapshotter> health_;
  // "api.v1.ondemand"; made by Start, its loop and workers run on tasks_.
  std::unique_ptr<OnDemandDispatcher> ondemand_;

  // The module's watcher, every instance task and the restarters. Last
  // member: joined first on destruction.
  core::TaskGroup tasks_{logging::TaskStopReport(logger_)};
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_PLUGIN_RUNTIME_H_
