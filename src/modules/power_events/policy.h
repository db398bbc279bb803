// The per-event power policies: whether the backend is told of an event,
// whether plugins are stopped for it and which keep running. Each is one
// key "power_events.<event>.<setting>" of the configuration store, read at
// the moment an event is handled (never cached), with this module's own
// fallback when the key is missing or its value unusable. Unusable values
// are logged as WARN lines and never fail the caller.
//
// Thread-safe: reads take only the store's read lock.
#ifndef KELMORIA_MODULES_POWER_EVENTS_POLICY_H_
#define KELMORIA_MODULES_POWER_EVENTS_POLICY_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"
#include "logging/logger.h"
#include "modules/power_events/event_type.h"

namespace kelmoria::modules::power_events {

// Reads one key of the configuration store; nothing when it is not found.
using ConfigGetter = std::function<std::optional<::kelmoria::config::Value>(std::string_view key)>;

// A boolean, or the text of one ("1", "t", "T", "TRUE", "true", "True" and
// the same for false, surrounding white space ignored). Anything else logs
// WARN "power event setting defaulted" and gives nothing.
std::optional<bool> ParsePowerEventBool(const logging::Logger& logger, std::string_view key,
                                        const std::optional<::kelmoria::config::Value>& value);

class PowerPolicy {
 public:
  // `get` defaults to the process's configuration store.
  explicit PowerPolicy(logging::Logger logger, ConfigGetter get = {});

  // "power_events.<type>.<setting>" as a boolean, or `fallback`.
  bool BoolPowerEventConfig(EventType type, std::string_view setting, bool fallback) const;

  // "power_events.<type>.keep_running_plugins": a list (its text items) or
  // a comma-separated text (pieces trimmed; empty pieces kept). Never
  // nothing: no plugins is an empty list.
  std::vector<std::string> GetKeepRunningPlugins(EventType type) const;

 private:
  const logging::Logger logger_;
  const ConfigGetter get_;
};

}  // namespace kelmoria::modules::power_events

#endif  // KELMORIA_MODULES_POWER_EVENTS_POLICY_H_
