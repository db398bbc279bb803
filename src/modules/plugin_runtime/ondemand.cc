#include "modules/plugin_runtime/ondemand.h"

#include <utility>

#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::plugin_runtime {

core::Result<PluginRoute> ParseTopic(std::string_view topic) {
  if (topic.empty()) return core::Unexpected(core::Error("topic cannot be empty"));
  const size_t sep = topic.find('_');
  if (sep == std::string_view::npos || sep == 0 || sep == topic.size() - 1) {
    return core::Unexpected(core::Errorf("invalid topic format {}", pluginidentity::Quote(topic)));
  }
  const std::string_view plugin = topic.substr(sep + 1);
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
  m["router_module"] = kRouterModule;
  return m;
}

core::Error StartSingleFlight::Ensure(const std::string& plugin,
                                      const std::function<bool()>& routable,
                                      const std::function<core::Error()>& start) {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(mu_);
    if (auto it = flights_.find(plugin); it != flights_.end()) flight = it->second;
  }
  if (flight) {
    logger_.Debug("plugin start in progress, waiting for ready", {{"plugin", plugin}});
    flight->done.Wait();
    return flight->err;
  }
  if (routable()) return core::Error();
  return StartOnDemand(plugin, routable, start);
}

core::Error StartSingleFlight::StartOnDemand(const std::string& plugin,
                                             const std::function<bool()>& routable,
                                             const std::function<core::Error()>& start) {
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lock(mu_);
    if (auto it = flights_.find(plugin); it != flights_.end()) {
      std::shared_ptr<Flight> other = it->second;
      lock.unlock();
      logger_.Debug("plugin is already being started, waiting", {{"plugin", plugin}});
      other->done.Wait();
      return other->err;
    }
    // Looked at again under the lock: a start that just ended has left an
    // instance behind.
    if (routable()) return core::Error();
    flight = std::make_shared<Flight>();
    flights_[plugin] = flight;
  }
  flight->err = start();
  {
    std::lock_guard lock(mu_);
    flights_.erase(plugin);
  }
  flight->done.Close();
  return flight->err;
}

}  // namespace kelmoria::modules::plugin_runtime
