/*
 * Turns lifecycle events and idle notices into bus publications. Both paths end a failure here, in
 * the log at most, so callers go on the same way whether or not the event went out.
 */
#include "modules/plugin_runtime/plugin_events.h"

#include "plugincontrol/names.h"

namespace kelmoria::modules::plugin_runtime {

void PluginEvents::Publish(const std::string& event, const std::string& instance_id,
                           const core::Metadata& metadata) const {
  if (!bus_) {
    logger_.Warn("plugin event publication unavailable",
                 {{"reason", "message bus is not initialized"},
                  {"action", "verify plugin runtime initialization"}});
    return;
  }
  // "ready" for the instance "database.Ab12Cd34" becomes "ready.database.Ab12Cd34".
  std::string topic = event + "." + instance_id;
  if (core::Error err = bus_->Publish(plugincontrol::kEventExchange, topic,
                                      plugincontrol::kRuntimeModule, metadata, "")) {
    logger_.Error("failed to publish event", {{"topic", topic}, logging::Err(err)});
  }
}

void PluginEvents::PublishWorkloadIdle(const std::string& plugin_name,
                                       const std::string& instance_id) const {
  // Without a bus an idle notice is dropped silently, while a lifecycle event logs a warning.
  if (!bus_) return;
  if (core::Error err = bus_->Publish(plugincontrol::kEventExchange,
                                      plugincontrol::kTopicWorkloadIdlePrefix + plugin_name,
                                      plugincontrol::kRuntimeModule, {}, instance_id)) {
    // Logged at debug, where a lost lifecycle event is an error.
    logger_.Debug("workload idle event publish failed",
                  {{"plugin_id", instance_id}, logging::Err(err)});
  }
}

}  // namespace kelmoria::modules::plugin_runtime
