// PluginRuntime: the built-in module "agent-core:plugin-runtime". It owns
// every running plugin instance: it resolves the version to start from the
// package store, starts the plugin executable as a child process whose
// standard input and output carry a yamux session (the agent is the client)
// and whose standard error is read as log lines, gives each instance its
// own gateway (PluginGRPCServer) on its own gRPC server over that session,
// waits for the plugin to register, and stops instances by closing their
// session and, after the stop timeout, killing them. It serves
// "plugin.v1.control" ("start", "stop", "are_plugins_stopped") directly on
// the bus, and is the gateways' PluginControllerInterface.
//
// Ownership: the module registers one PluginRuntime at process start; tests
// make their own. Instances, their processes, sessions, gateways and
// servers belong to the runtime; their tasks run on the runtime's task
// group and are joined by Stop. An instance is destroyed only on a thread
// of the runtime's own callers (never on a gateway or gRPC thread), once
// nothing else holds it.
//
// Threads: every public method may be called from any thread at any time.
// Starts block their caller up to the plugin start timeout; stops up to the
// stop timeout plus the kill wait and the server's stop grace. After Stop,
// starts are refused and "plugin.v1.control" keeps answering from the
// (then empty) instance table.
//
// Locks: a gateway's own lock, then `mu_` (instance table and start order),
// then an instance's stream-state lock, then the RpcManager's. No runtime
// lock is held while waiting for a process, requesting, publishing or
// logging.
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
#include <string>
#include <vector>

#include "core/agent_config_interface.h"
#include "core/context.h"
#include "core/error.h"
#include "core/message_bus.h"
#include "core/module.h"
#include "core/plugin_controller_interface.h"
#include "core/rpc_manager_interface.h"
#include "core/signal.h"
#include "gateway/plugin_grpc_server.h"
#include "gateway/task_group.h"
#include "logging/logger.h"
#include "yamux/session.h"

namespace kelmoria::platform {
class ChildProcess;
}  // namespace kelmoria::platform

namespace kelmoria::modules::plugin_runtime {

inline constexpr char kModuleName[] = "agent-core:plugin-runtime";
inline constexpr char kControlExchange[] = "plugin.v1.control";
inline constexpr char kEventExchange[] = "plugin.v1.event";
inline constexpr char kOtpVariable[] = "KELMORIA_AGENT_OTP";

// Timings and hooks; the defaults are the production values. Tests shorten
// them so the slow paths run fast.
struct RuntimeOptions {
  // How long a stop waits for the process to exit before it kills it.
  std::chrono::nanoseconds plugin_stop_timeout = std::chrono::seconds(10);
  // How long a stop waits for the process after the kill.
  std::chrono::nanoseconds kill_wait = std::chrono::seconds(5);
  // Graceful stop of an instance's gRPC server, then a forced one.
  std::chrono::nanoseconds server_stop_grace = std::chrono::seconds(3);
  // After the process ended, how long its standard error may still be read
  // before the reader is stopped (a grandchild may hold the pipe open).
  std::chrono::nanoseconds stderr_drain = std::chrono::seconds(2);
  // Forced termination of one plugin process; null: SIGKILL to it alone.
  std::function<core::Error(platform::ChildProcess&)> terminate_process;
  // Settings of each instance's gateway and stdio session.
  gateway::GatewayOptions gateway;
  yamux::Config session;
};

// One startable version folder of a plugin.
struct PluginFileInfo {
  std::string name;
  std::string version;
  std::string dir;
  std::string entrypoint;
  std::vector<std::string> requires_list;
};

struct RestartPolicy {
  std::string policy;
  int64_t restart_delay_seconds = 0;
};

struct PluginInstance;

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
  // served. Stop stops every instance (last started first) and always
  // succeeds; a second call returns at once.
  std::string Name() const override { return kModuleName; }
  core::Error Start(const core::Context& ctx, const std::string& name, std::shared_ptr<core::MessageBus> bus,
                    std::shared_ptr<const core::AgentConfigInterface> config,
                    std::shared_ptr<core::RpcManagerInterface> rpc) override;
  core::Error Stop() override;

  // The host-transition methods on "actions.v1.core" (not implemented yet).
  core::RpcHandlerTable GetRpcHandlers() override;

  // core::PluginControllerInterface, called by the gateways.
  std::pair<core::PluginStreamHandlePtr, bool> AdmitPluginRPCStream(
      const std::string& instance_id, const std::function<core::PluginStreamHandlePtr()>& make) override;
  void NotifyPluginDraining(const std::string& instance_id, const std::string& reason) override;
  void NotifyPluginOversizedMessage(const std::string& instance_id, int64_t observed_bytes,
                                    int64_t limit_bytes) override;
  void NotifyPluginRpcStreamClosed(const std::string& instance_id) override;
  void NotifyPluginWorkloadState(const std::string& instance_id, bool busy, const std::string& workload_class,
                                 const std::string& detail) override;
  // Start by name at the default version with the default restart policy.
  core::Result<std::string> StartPlugin(const std::string& plugin_name) override;
  // Stop with the reason "shutdown".
  core::Error StopPlugin(const std::string& instance_id) override;
  core::Error UpdateRestartPolicyFromManifest(const std::string& instance_id,
                                              const ::plugin::v1::RestartPolicy* policy) override;

  // The handler of "plugin.v1.control".
  core::RpcResult HandleRpcRequest(const core::RpcRequest& request);

  // Start at `version` (empty: the default resolution); with `fallback`, a
  // failed start tries the version named by "previous.version". The
  // metadata may carry "restart_policy" and "restart_delay_seconds".
  core::Result<std::string> StartPluginWithVersion(const std::string& name, const std::string& version,
                                                   bool fallback, const core::Metadata& metadata);

  struct StopResult {
    bool forced = false;     // the process had to be killed
    bool not_found = false;  // no such instance in the table
    core::Error error;
  };
  StopResult StopPluginDetailed(const std::string& instance_id, const std::string& reason);

  // The version folder a start would use.
  core::Result<PluginFileInfo> ResolvePluginVersion(const std::string& name, const std::string& version);

  // A view of one running instance.
  struct InstanceInfo {
    std::string plugin_name;
    std::string instance_id;
    std::string version;
    pid_t pid = 0;
    RestartPolicy restart_policy;
  };
  std::vector<InstanceInfo> RunningInstances() const;

 private:
  // Settings.
  std::string FetchConfigValue(const std::string& key, const std::string& fallback);
  void ReadSettings();
  int64_t CurrentHeartbeatIntervalSecs();
  std::chrono::seconds CurrentPluginStartTimeout();

  // Start.
  core::Result<std::string> StartByName(const std::string& name, const RestartPolicy& policy);
  core::Result<std::string> StartInternal(const std::string& name, const std::string& version,
                                          const std::string& entrypoint, const RestartPolicy& policy);
  core::Result<std::string> AttemptFallbackStart(const std::string& name, const core::Metadata& metadata);
  // Steps shared by every start once the executable is known.
  core::Result<std::string> LaunchInstance(const std::string& name, const std::string& version,
                                           const std::string& instance_id, const std::string& otp,
                                           const std::string& executable, const RestartPolicy& policy);
  core::Result<std::vector<PluginFileInfo>> FindPluginVersions(const std::string& name);
  void LogPluginDirDiagnostic(const std::string& name, const std::string& plugin_dir);
  core::Error CheckStartable() const;
  core::Result<std::string> WaitForPluginRegistration(const std::shared_ptr<PluginInstance>& inst);
  void StartInstanceTasks(const std::shared_ptr<PluginInstance>& inst);
  void TrackPluginStart(const std::string& name);
  RestartPolicy PolicyFromMetadata(const core::Metadata& metadata) const;

  // Exit and stop.
  void HandleExit(const std::shared_ptr<PluginInstance>& inst);
  void EstablishTerminalPluginStop(const std::shared_ptr<PluginInstance>& inst);
  void CleanupPluginResources(const std::shared_ptr<PluginInstance>& inst, bool publish_stopped,
                              const std::string& reason);
  bool RetainUnterminatedPlugin(const std::shared_ptr<PluginInstance>& inst, const std::string& reason);
  core::Error TerminatePluginProcess(platform::ChildProcess& process);
  // Keeps a finished instance until nothing else holds it.
  void Retire(const std::shared_ptr<PluginInstance>& inst);
  // Destroys retired instances nobody else holds; never under a lock.
  void PurgeRetired();

  // Control requests.
  core::RpcResult HandleStartRequest(const core::RpcRequest& request);
  core::RpcResult HandleStopRequest(const core::RpcRequest& request);
  core::RpcResult HandleArePluginsStoppedRequest();

  void PublishPluginEvent(const std::string& event, const std::string& instance_id,
                          const core::Metadata& metadata = {});
  std::shared_ptr<PluginInstance> FindInstance(const std::string& instance_id) const;
  std::shared_ptr<PluginInstance> FindRunningByName(const std::string& name) const;

  const RuntimeOptions options_;
  const logging::Logger logger_;

  // Set once by Start; read-only afterwards.
  core::Context module_ctx_;
  std::shared_ptr<core::MessageBus> bus_;
  std::shared_ptr<const core::AgentConfigInterface> agent_config_;
  std::shared_ptr<core::RpcManagerInterface> rpc_manager_;
  std::string plugin_dir_;
  int64_t heartbeat_interval_secs_ = 30;
  std::string default_restart_policy_ = "always";
  int64_t default_restart_delay_secs_ = 10;
  std::atomic<bool> started_{false};

  // Closed once by Stop; starts are refused from then on.
  core::Signal stop_signal_;
  std::once_flag stop_once_;

  // The instance table and the start order (names in the order of their
  // first successful start; never shrinks).
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<PluginInstance>> running_;
  std::vector<std::string> start_order_;

  // Workload reports by instance id: busy, class, detail.
  struct WorkloadState {
    bool busy = false;
    std::string workload_class;
    std::string detail;
  };
  std::mutex workload_mu_;  // guards workload_states_
  std::map<std::string, WorkloadState> workload_states_;

  // Finished instances kept until no gateway or task refers to them.
  std::mutex retired_mu_;  // guards retired_
  std::vector<std::shared_ptr<PluginInstance>> retired_;

  // The module's watcher and every instance task (serve watch, standard
  // error, exit waiter, retained-process waiters). Last member: joined
  // first on destruction.
  gateway::TaskGroup tasks_;
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_PLUGIN_RUNTIME_H_
