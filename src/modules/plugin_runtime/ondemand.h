// On-demand dispatch, the parts that need no plugin process: the topic
// convention of "api.v1.ondemand" (method, "_", plugin name), the metadata
// a forwarded command carries, and the single-flight start per plugin name
// (concurrent commands for a plugin that does not run cause one start and
// share its outcome).
//
// Threads: StartSingleFlight may be used from any number of tasks at once;
// its lock (`startingMu`) is taken before the runtime's instance-table lock
// (inside `routable`) and never held while starting or waiting.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_ONDEMAND_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_ONDEMAND_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/bus_types.h"
#include "core/error.h"
#include "core/signal.h"
#include "logging/logger.h"

namespace kelmoria::modules::plugin_runtime {

inline constexpr char kOnDemandExchange[] = "api.v1.ondemand";
inline constexpr char kRouterModule[] = "agent-core:plugin-runtime";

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

class StartSingleFlight {
 public:
  explicit StartSingleFlight(logging::Logger logger) : logger_(std::move(logger)) {}
  StartSingleFlight(const StartSingleFlight&) = delete;
  StartSingleFlight& operator=(const StartSingleFlight&) = delete;

  // `ensurePluginRunning`: no error once a routable instance exists. Waits
  // for a start of the plugin already in flight and returns its outcome;
  // otherwise, unless `routable` says one runs, runs `start` (the start and
  // its readiness wait) as the one start of the name.
  core::Error Ensure(const std::string& plugin, const std::function<bool()>& routable,
                     const std::function<core::Error()>& start);

 private:
  struct Flight {
    core::Signal done;
    core::Error err;  // written before done closes
  };
  core::Error StartOnDemand(const std::string& plugin, const std::function<bool()>& routable,
                            const std::function<core::Error()>& start);

  const logging::Logger logger_;
  std::mutex mu_;  // guards flights_
  // Plugin name -> the start in flight; present only while it runs.
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_ONDEMAND_H_
