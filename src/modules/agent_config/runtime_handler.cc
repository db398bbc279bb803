/*
 * Checks, stores and reports five integer timings, all driven by the kFields table. DecodeRuntime,
 * Validate, Apply and GetActual loop over that table, so a field's JSON name, store key, range and
 * struct member are tied together in one row. Apply runs Validate before it writes, and GetActual
 * reads the same keys back with DefaultRuntimeConfig as fallback.
 */
#include "modules/agent_config/runtime_handler.h"

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "modules/agent_config/config_values.h"
#include "sdk/configsync/record.h"

namespace kelmoria::modules::agent_config {
namespace {

// The ranges here repeat those in kFields, which Validate enforces, and the defaults repeat
// DefaultRuntimeConfig. A change to either has to be made in both places.
constexpr char kRuntimeSchema[] = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "required": ["heartbeat_interval_seconds", "plugin_start_timeout_seconds", "rpc_default_timeout_seconds",
               "manifest_interval_seconds", "manifest_connect_jitter_seconds"],
  "additionalProperties": false,
  "properties": {
    "heartbeat_interval_seconds": {
      "type": "integer", "minimum": 5, "maximum": 3600, "default": 30,
      "description": "Agent heartbeat interval. Applies to plugins started after the change; running plugins pick it up on restart."
    },
    "plugin_start_timeout_seconds": {
      "type": "integer", "minimum": 5, "maximum": 600, "default": 60,
      "description": "Timeout for a plugin to become ready after start. Applies to plugin launches after the change."
    },
    "rpc_default_timeout_seconds": {
      "type": "integer", "minimum": 1, "maximum": 300, "default": 10,
      "description": "Default timeout for internal RPC requests. Applies at agent startup (restart to apply)."
    },
    "manifest_interval_seconds": {
      "type": "integer", "minimum": 30, "maximum": 3600, "default": 330,
      "description": "Config-sync manifest heartbeat interval. The gateway re-reads it each cycle, so a change applies without a reconnect."
    },
    "manifest_connect_jitter_seconds": {
      "type": "integer", "minimum": 0, "maximum": 600, "default": 60,
      "description": "Random delay window for the connect manifest, spreading reconnect waves. Scale with fleet size."
    }
  }
})";

// One field of the record: its JSON name, store key, range and default.
struct Field {
  const char* name;
  const char* key;
  // Both bounds are inclusive: 5 and 3600 are accepted for the heartbeat interval.
  int64_t min;
  int64_t max;
  // Selects the field in any RuntimeConfig, so one row serves both the decoded record and the
  // defaults; the default itself is not in the table.
  int64_t RuntimeConfig::*member;
};

constexpr Field kFields[] = {
    {"heartbeat_interval_seconds", "agent.heartbeat_interval_seconds", 5, 3600,
     &RuntimeConfig::heartbeat_interval_seconds},
    {"plugin_start_timeout_seconds", "agent.plugin_start_timeout_seconds", 5, 600,
     &RuntimeConfig::plugin_start_timeout_seconds},
    {"rpc_default_timeout_seconds", "agent.rpc_default_timeout_seconds", 1, 300,
     &RuntimeConfig::rpc_default_timeout_seconds},
    {"manifest_interval_seconds", "agent.manifest_interval_seconds", 30, 3600,
     &RuntimeConfig::manifest_interval_seconds},
    {"manifest_connect_jitter_seconds", "agent.manifest_connect_jitter_seconds", 0, 600,
     &RuntimeConfig::manifest_connect_jitter_seconds},
};

// Checks that the document decodes, not the ranges, which are left to Validate.
core::Result<RuntimeConfig> DecodeRuntime(std::string_view document) {
  RuntimeConfig cfg;
  configsync::RecordDecoder decoder;
  for (const Field& f : kFields) decoder.Int64(f.name, &(cfg.*f.member));
  if (core::Error err = decoder.Decode(document)) {
    return core::Unexpected(core::Wrap(err, "invalid agent.runtime config JSON"));
  }
  return cfg;
}

}  // namespace

// Positional, in the order the members are declared in RuntimeConfig; reordering the struct would
// silently shift these values.
RuntimeConfig DefaultRuntimeConfig() { return {30, 60, 10, 330, 60}; }

std::string RuntimeHandler::Schema() const { return kRuntimeSchema; }

// Reports the first field out of range in table order: a heartbeat of 4 gives
// "heartbeat_interval_seconds must be 5-3600, got 4".
core::Error RuntimeHandler::Validate(std::string_view document) {
  std::vector<std::string> names;
  for (const Field& f : kFields) names.emplace_back(f.name);
  // Has to come before the range check, because RuntimeConfig starts at zero and 0 is a valid
  // manifest_connect_jitter_seconds, so its absence would not show there.
  if (core::Error err = RequireFields(document, names)) return core::Wrap(err, "agent.runtime");
  auto cfg = DecodeRuntime(document);
  if (!cfg) return cfg.error();
  for (const Field& f : kFields) {
    int64_t v = (*cfg).*f.member;
    if (v < f.min || v > f.max)
      return core::Errorf("{} must be {}-{}, got {}", f.name, f.min, f.max, v);
  }
  return core::Error();
}

// Validating first means a value out of range stops the call before any key is written. The
// document is decoded a second time because Validate returns just an error.
core::Error RuntimeHandler::Apply(std::string_view document) {
  if (core::Error err = Validate(document)) return err;
  auto cfg = DecodeRuntime(document);
  if (!cfg) return cfg.error();
  for (const Field& f : kFields) {
    if (core::Error err = config::Set(f.key, config::Value((*cfg).*f.member))) {
      return core::Wrapf(err, "overlay {}", f.key);
    }
  }
  return core::Error();
}

// Emits the fields in table order, each missing key replaced by its default.
core::Result<std::optional<std::string>> RuntimeHandler::GetActual() {
  const RuntimeConfig def = DefaultRuntimeConfig();
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const Field& f : kFields) doc[f.name] = IntFromConfig(f.key, def.*f.member);
  return std::optional<std::string>(doc.dump());
}

}  // namespace kelmoria::modules::agent_config
