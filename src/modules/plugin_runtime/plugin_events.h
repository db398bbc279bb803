// PluginEvents: the runtime's publications on "plugin.v1.event" —
// "<event>.<instance id>" lifecycle events and "workload.idle.<plugin>".
// A publication that fails is logged, never returned: an event nobody
// could be told of changes nothing the runtime does. Thread-safe once
// bound; before Bind (and without a bus) it only warns.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_PLUGIN_EVENTS_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_PLUGIN_EVENTS_H_

#include <memory>
#include <string>

#include "core/bus_types.h"
#include "core/message_bus.h"
#include "logging/logger.h"

namespace kelmoria::modules::plugin_runtime {

class PluginEvents {
 public:
  explicit PluginEvents(const logging::Logger& logger) : logger_(logger) {}
  // At the module's start, before any publication.
  void Bind(std::shared_ptr<core::MessageBus> bus) { bus_ = std::move(bus); }

  void Publish(const std::string& event, const std::string& instance_id,
               const core::Metadata& metadata = {}) const;
  // "workload.idle.<plugin>" with the instance id as payload.
  void PublishWorkloadIdle(const std::string& plugin_name, const std::string& instance_id) const;

 private:
  const logging::Logger& logger_;
  std::shared_ptr<core::MessageBus> bus_;  // set once by Bind
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_PLUGIN_EVENTS_H_
