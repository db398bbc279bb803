// The names of the plugin control exchange: the exchange itself, its
// methods, the metadata keys its requests and replies carry, the fixed reply
// words and the sources its callers use. The runtime serves these; the
// plugin manager, the agent host and power events call them.
#ifndef KELMORIA_PLUGINCONTROL_NAMES_H_
#define KELMORIA_PLUGINCONTROL_NAMES_H_

namespace kelmoria::plugincontrol {

inline constexpr char kExchange[] = "plugin.v1.control";

// Methods.
inline constexpr char kMethodStart[] = "start";
inline constexpr char kMethodStop[] = "stop";
inline constexpr char kMethodStopAllOrdered[] = "stop_all_ordered";
inline constexpr char kMethodStartAllOrdered[] = "start_all_ordered";
inline constexpr char kMethodArePluginsStopped[] = "are_plugins_stopped";
inline constexpr char kMethodGetRunningPlugins[] = "get_running_plugins";
inline constexpr char kMethodGetWorkloadState[] = "get_workload_state";
inline constexpr char kMethodSetPendingUpgrade[] = "set_pending_upgrade";
inline constexpr char kMethodClearPendingUpgrade[] = "clear_pending_upgrade";
inline constexpr char kMethodGetPluginInstanceId[] = "get_plugin_instance_id";
inline constexpr char kMethodExpectedHostTransition[] = "expected_host_transition";

// Request metadata of "start" (all optional).
inline constexpr char kMetaVersion[] = "version";
inline constexpr char kMetaFallback[] = "fallback";
inline constexpr char kMetaRestartPolicy[] = "restart_policy";
inline constexpr char kMetaRestartDelaySeconds[] = "restart_delay_seconds";
// Request metadata of "stop_all_ordered": "true" selects the parallel stop.
inline constexpr char kMetaSuspend[] = "suspend";
// The one text that switches a flag of the metadata on; any other value,
// another casing included, leaves it off.
inline constexpr char kTrue[] = "true";
// "get_plugin_instance_id" answers the instance's version under kMetaVersion.

// Fixed reply words: raw bytes, no line end.
inline constexpr char kReplyStarted[] = "started";
inline constexpr char kReplyStopped[] = "stopped";
inline constexpr char kReplyOk[] = "ok";

// Sources of the callers.
inline constexpr char kSourcePluginManager[] = "plugin_manager";
inline constexpr char kSourcePowerEvents[] = "agent-core:power-events";
inline constexpr char kSourcePowerEventsController[] = "power_events_controller";
inline constexpr char kSourceCore[] = "core";

}  // namespace kelmoria::plugincontrol

#endif  // KELMORIA_PLUGINCONTROL_NAMES_H_
