/*
 * Splits an on-demand topic into a route and stamps the router's own values onto a command's
 * metadata; both functions return copies, so their results do not depend on the views passed in.
 */
#include "modules/plugin_runtime/ondemand.h"

#include <utility>

#include "plugincontrol/names.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::plugin_runtime {

core::Result<PluginRoute> ParseTopic(std::string_view topic) {
  if (topic.empty()) return core::Unexpected(core::Error("topic cannot be empty"));
  const size_t sep = topic.find('_');
  if (sep == std::string_view::npos || sep == 0 || sep == topic.size() - 1) {
    return core::Unexpected(core::Errorf("invalid topic format {}", pluginidentity::Quote(topic)));
  }
  // For "reload_billing" the separator is at 6, which gives the plugin "billing", the exchange
  // "billing.v1.control" and the method "reload".
  const std::string_view plugin = topic.substr(sep + 1);
  // "a_b_c" ends here: the "b_c" after the first separator still holds one, so neither a method
  // nor a plugin name can contain an underscore.
  if (plugin.find('_') != std::string_view::npos) {
    return core::Unexpected(core::Errorf("invalid topic format {}: multiple underscores",
                                         pluginidentity::Quote(topic)));
  }
  return PluginRoute{std::string(plugin), std::string(plugin) + ".v1.control",
                     std::string(topic.substr(0, sep))};
}

core::Metadata ForwardMetadata(const core::Metadata& envelope_metadata, std::string_view topic,
                               std::string_view source, uint64_t timestamp_ms) {
  core::Metadata m = envelope_metadata;
  m["bus_topic"] = std::string(topic);
  m["bus_source"] = std::string(source);
  m["bus_timestamp_ms"] = std::to_string(timestamp_ms);
  m[plugincontrol::kMetaRouterModule] = plugincontrol::kRuntimeModule;
  return m;
}

}  // namespace kelmoria::modules::plugin_runtime
