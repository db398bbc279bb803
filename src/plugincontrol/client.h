// ControlClient: the typed caller of "plugin.v1.control" for the modules
// that act on plugins through the runtime (the plugin manager, the agent
// host, power events). Each method is one bus request with the caller's
// source and time-out; a time-out bounds only the caller's wait.
//
// Errors: a failed request comes back as the bus's error, unchanged (its
// text carries the runtime's answer). A reply that cannot be read, or a
// fixed reply word that is not the expected one, fails with an error that
// matches ErrInvalidReply(), so callers tell the two apart by identity.
//
// Holds the bus; copyable; safe from any thread.
#ifndef KELMORIA_PLUGINCONTROL_CLIENT_H_
#define KELMORIA_PLUGINCONTROL_CLIENT_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/message_bus.h"
#include "plugincontrol/messages.h"

namespace kelmoria::plugincontrol {

// The running instance that "get_plugin_instance_id" names.
struct InstanceRef {
  std::string instance_id;
  std::string version;  // the reply metadata "version"
};

class ControlClient {
 public:
  ControlClient(std::shared_ptr<core::MessageBus> bus, std::string source);

  // "start": the new instance identity.
  core::Result<std::string> Start(const StartRequest& request,
                                  std::chrono::nanoseconds timeout) const;
  // "stop" of one instance; the reply must be "stopped".
  core::Error Stop(const std::string& instance_id, std::chrono::nanoseconds timeout) const;
  // "stop_all_ordered"; `suspend` sends "suspend" = "true".
  core::Error StopAllOrdered(const PluginListRequest& selection, bool suspend,
                             std::chrono::nanoseconds timeout) const;
  // "start_all_ordered" in its ordered form.
  core::Result<AutostartResult> StartAllOrdered(const AutostartRequest& request,
                                                std::chrono::nanoseconds timeout) const;
  // "start_all_ordered" in its list form; the reply must be "started".
  core::Error StartAllListed(const PluginListRequest& selection,
                             std::chrono::nanoseconds timeout) const;
  // "are_plugins_stopped" with an empty body, or naming `monitored`
  // (EncodeMonitoredPlugins) when it has names.
  core::Result<PluginsStoppedStatus> ArePluginsStopped(
      std::chrono::nanoseconds timeout, const std::vector<std::string>& monitored = {}) const;
  core::Result<std::vector<RunningPluginStatus>> GetRunningPlugins(
      std::chrono::nanoseconds timeout) const;
  core::Result<WorkloadStateReply> GetWorkloadState(const std::string& plugin,
                                                    std::chrono::nanoseconds timeout) const;
  // The body is written as the plugin manager writes it; the reply must be "ok".
  core::Error SetPendingUpgrade(const PendingUpgradeStatus& status,
                                std::chrono::nanoseconds timeout) const;
  core::Error ClearPendingUpgrade(const std::string& plugin,
                                  std::chrono::nanoseconds timeout) const;
  // Fails (with the runtime's "plugin executable not found") when no
  // instance of the plugin runs.
  core::Result<InstanceRef> GetPluginInstanceId(const std::string& plugin,
                                                std::chrono::nanoseconds timeout) const;
  core::Result<ExpectedHostTransitionReply> ExpectedHostTransition(
      std::chrono::nanoseconds timeout) const;

 private:
  core::RpcResult Call(const char* method, core::Metadata metadata, std::string_view payload,
                       std::chrono::nanoseconds timeout) const;
  core::Error ExpectWord(const core::RpcResult& reply, std::string_view word) const;

  std::shared_ptr<core::MessageBus> bus_;
  std::string source_;
};

}  // namespace kelmoria::plugincontrol

#endif  // KELMORIA_PLUGINCONTROL_CLIENT_H_
