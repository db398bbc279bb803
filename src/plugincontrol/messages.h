// The bodies of the plugin control exchange, with their encoders and
// decoders. Encoders write compact JSON with the keys in the exchange's own
// order (never sorted unless a writer's format says so), so replies are the
// same bytes every time; decoders give the exact errors the runtime answers
// or logs.
//
// Reading rules shared by every decoder: the text must be JSON (valid
// UTF-8); the top value must be an object (an array for the running-plugin
// list); keys are matched exactly and unknown ones are ignored; a key whose
// value is null counts as absent; a key present with a value of the wrong
// type fails the decode ("JSON field %q must be %s"). Plugin names and
// versions that a request asks the runtime to act on pass the identity and
// version rules of "start" while decoding, so no path is ever built from a
// name that could leave the plugin folder.
//
// Pure functions and value types; safe from any thread.
#ifndef KELMORIA_PLUGINCONTROL_MESSAGES_H_
#define KELMORIA_PLUGINCONTROL_MESSAGES_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bus_types.h"
#include "core/error.h"

namespace kelmoria::plugincontrol {

// Matches every decoding failure of a reply, so callers can tell a failed
// request from an unreadable answer without comparing texts. The error's
// text is the decoder's own.
const core::Error& ErrInvalidReply();

// --- requests -------------------------------------------------------------

// "start": the payload is the plugin name, the options travel as metadata.
struct StartRequest {
  std::string name;
  std::string version;  // empty: the default version resolution
  bool fallback = false;
  std::string restart_policy;                    // empty: the runtime's default
  std::optional<int64_t> restart_delay_seconds;  // none: the runtime's default
};
// The metadata of a "start" request; keys are left out when empty or unset.
core::Metadata StartMetadata(const StartRequest& request);
// Fails with the plain "invalid input provided" sentinel when the name is
// empty or not a valid identity part, or when a non-empty "version" is not
// a version-folder name. "fallback" is on only for exactly "true";
// "restart_delay_seconds" counts only when it is a decimal integer
// (optional sign) within range.
core::Result<StartRequest> DecodeStartRequest(std::string_view payload,
                                              const core::Metadata& metadata);

// `PluginListRequest`: the selection of "stop_all_ordered" and of the list
// form of "start_all_ordered".
struct PluginListRequest {
  std::vector<std::string> only;    // non-empty: only these plugins
  std::vector<std::string> except;  // never these plugins
};
// {"only":[...],"except":[...]}, both keys always written.
std::string EncodePluginListRequest(const PluginListRequest& request);
// An empty `only` or `except` may also be absent or null. A name that is
// not a valid identity part fails with
// "invalid input provided: plugin name %q in %q" (matching the sentinel).
core::Result<PluginListRequest> DecodePluginListRequest(std::string_view payload);

// `filterPluginList` without the choice of the base list: the entries of
// `base` that `only` names (all of them when `only` is empty) and `except`
// does not, in base order.
std::vector<std::string> FilterPluginList(const std::vector<std::string>& base,
                                          const PluginListRequest& request);

// `AutostartRequest`: the ordered form of "start_all_ordered".
struct AutostartRequest {
  std::vector<std::string> ordered_names;
  std::map<std::string, std::string> versions;  // missing or "": default resolution
};
// {"ordered_names":[...],"versions":{...}}, versions in key order.
std::string EncodeAutostartRequest(const AutostartRequest& request);
// Names in `ordered_names` and the keys of `versions` must be valid
// identity parts ("invalid input provided: plugin name %q in %q"); every
// non-empty version must be a version-folder name ("invalid input provided:
// version %q of plugin %q").
core::Result<AutostartRequest> DecodeAutostartRequest(std::string_view payload);
// `parseAutostartRequest`: the request when the payload is non-empty,
// decodes, and has a non-empty `ordered_names`; nothing otherwise, and the
// list form serves the payload.
std::optional<AutostartRequest> ParseAutostartRequest(std::string_view payload);

// `pendingUpgradeStatus`: the body of "set_pending_upgrade". The runtime
// keeps it as it comes and reads no field but `plugin`.
struct PendingUpgradeStatus {
  std::string plugin;
  std::string target_version;
  std::string reason;
  std::string workload_class;  // "class"
  std::string detail;
  int64_t deadline_unix = 0;  // 0: no deadline
  std::string deferral_id;
  std::string blocking_plugin;

  bool operator==(const PendingUpgradeStatus&) const = default;
};
// The record as the runtime shows it (the health snapshot's
// `pending_deferred`): plugin, target_version, reason, class, detail,
// deadline_unix, deferral_id, blocking_plugin; class and detail left out
// when empty, deadline_unix when zero.
nlohmann::ordered_json PendingUpgradeStatusJson(const PendingUpgradeStatus& status);
std::string EncodePendingUpgradeStatus(const PendingUpgradeStatus& status);
// The request body as the plugin manager writes it: every key, in
// alphabetical order.
std::string EncodePendingUpgradeRequest(const PendingUpgradeStatus& status);
// "invalid pending upgrade payload: %w" when the body does not decode;
// "pending upgrade record requires a plugin name" when `plugin` is empty.
core::Result<PendingUpgradeStatus> DecodePendingUpgradeStatus(std::string_view payload);

// --- replies --------------------------------------------------------------

// `AutostartResult`: the reply of the ordered form.
struct AutostartResult {
  std::vector<std::string> started;           // request order
  std::map<std::string, std::string> failed;  // plugin name -> error text

  bool operator==(const AutostartResult&) const = default;
};
// {"started":[...],"failed":{...}}, "[]" and "{}" when empty.
std::string EncodeAutostartResult(const AutostartResult& result);
core::Result<AutostartResult> DecodeAutostartResult(std::string_view payload);

// `runningPluginStatus`: one element of the "get_running_plugins" reply.
struct RunningPluginStatus {
  std::string name;
  std::string version;

  bool operator==(const RunningPluginStatus&) const = default;
};
// The JSON array sorted by name, then version (byte order); "[]" when empty.
std::string EncodeRunningPlugins(std::vector<RunningPluginStatus> plugins);
core::Result<std::vector<RunningPluginStatus>> DecodeRunningPlugins(std::string_view payload);

// `workloadStateReply`: the reply of "get_workload_state".
struct WorkloadStateReply {
  bool busy = false;
  std::string workload_class;  // "class", left out when empty
  std::string detail;          // left out when empty

  bool operator==(const WorkloadStateReply&) const = default;
};
std::string EncodeWorkloadStateReply(const WorkloadStateReply& reply);
core::Result<WorkloadStateReply> DecodeWorkloadStateReply(std::string_view payload);

// The body of "are_plugins_stopped" that names the plugins a caller
// watches: a JSON array of the names. The runtime answers for every plugin
// it runs, whatever the body.
std::string EncodeMonitoredPlugins(const std::vector<std::string>& names);

// `PluginsStoppedStatus`: the reply of "are_plugins_stopped".
struct PluginsStoppedStatus {
  bool all_stopped = false;
  std::vector<std::string> stopped_plugins;  // always written as "[]"
  std::vector<std::string> running_plugins;  // instance identities

  bool operator==(const PluginsStoppedStatus&) const = default;
};
// The reply for the identities in the instance table: `all_stopped` exactly
// when there are none.
PluginsStoppedStatus StoppedStatusFor(std::vector<std::string> running_instance_ids);
std::string EncodePluginsStoppedStatus(const PluginsStoppedStatus& status);
core::Result<PluginsStoppedStatus> DecodePluginsStoppedStatus(std::string_view payload);

// `ExpectedHostTransitionReply`: the reply of "expected_host_transition".
struct ExpectedHostTransitionReply {
  bool active = false;
  std::string transition_id;  // left out when empty
  uint64_t revision = 0;      // left out when zero

  bool operator==(const ExpectedHostTransitionReply&) const = default;
};
std::string EncodeExpectedHostTransitionReply(const ExpectedHostTransitionReply& reply);
core::Result<ExpectedHostTransitionReply> DecodeExpectedHostTransitionReply(
    std::string_view payload);

// --- error texts the exchange answers with --------------------------------

// "unknown method topic: %s"
core::Error UnknownMethodError(std::string_view method);
// "unauthorized expected host transition caller %q"
core::Error UnauthorizedExpectedHostTransitionCaller(std::string_view source);
// "get_workload_state requires a plugin name payload"
core::Error WorkloadStateNeedsPluginName();
// "clear_pending_upgrade requires a plugin name payload"
core::Error ClearPendingUpgradeNeedsPluginName();

}  // namespace kelmoria::plugincontrol

#endif  // KELMORIA_PLUGINCONTROL_MESSAGES_H_
