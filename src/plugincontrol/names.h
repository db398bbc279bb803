// The names of the plugin control exchange: the exchange itself, its
// methods, the metadata keys its requests and replies carry, the fixed reply
// words and the sources its callers use. The runtime serves these; the
// plugin manager, the agent host and power events call them. Also the
// plugin event exchange with its topics, which the runtime, the gateways,
// the host and power events publish and the modules listen to.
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

// The runtime's module name: the source of its events and of the requests
// its on-demand router forwards.
inline constexpr char kRuntimeModule[] = "agent-core:plugin-runtime";
// The metadata key naming the module that routed an on-demand request.
inline constexpr char kMetaRouterModule[] = "router_module";

// The plugin event exchange.
inline constexpr char kEventExchange[] = "plugin.v1.event";
// The autostart sequence is due (the host once every module started, power
// events after a resume).
inline constexpr char kTopicAutostartBegin[] = "autostart.begin";
// The autostart roster changed.
inline constexpr char kTopicAutostartChanged[] = "autostart.changed";
// Topic prefixes; the topic goes on with an instance id ("ready.db.Ab12Cd34")
// or, for idle workloads, with the plugin's name.
inline constexpr char kTopicReadyPrefix[] = "ready.";
inline constexpr char kTopicStartFailedPrefix[] = "startfailed.";
inline constexpr char kTopicHeartbeatPrefix[] = "heartbeat.";
inline constexpr char kTopicWorkloadIdlePrefix[] = "workload.idle.";
// The payload of the host's "autostart.begin".
inline constexpr char kAutostartAllModulesReady[] = "all_modules_ready";

}  // namespace kelmoria::plugincontrol

#endif  // KELMORIA_PLUGINCONTROL_NAMES_H_
