// On-demand dispatch, the parts that need no plugin process: the topic
// convention of "api.v1.ondemand" (method, "_", plugin name) and the
// metadata a forwarded command carries. Pure functions.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_ONDEMAND_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_ONDEMAND_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bus_types.h"
#include "core/error.h"

namespace kelmoria::modules::plugin_runtime {

inline constexpr char kOnDemandExchange[] = "api.v1.ondemand";

// `PluginRoute`: where a command goes.
struct PluginRoute {
  std::string plugin_name;
  std::string exchange;  // the plugin name + ".v1.control"
  std::string method;
};

// "topic cannot be empty"; "invalid topic format %q" without a "_" or with
// it first or last; "invalid topic format %q: multiple underscores".
core::Result<PluginRoute> ParseTopic(std::string_view topic);

// The sender's metadata with "bus_topic", "bus_source", "bus_timestamp_ms"
// and "router_module" set (replacing the sender's own values).
core::Metadata ForwardMetadata(const core::Metadata& envelope_metadata, std::string_view topic,
                               std::string_view source, uint64_t timestamp_ms);

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_ONDEMAND_H_
