/*
 * Checks, stores and reports the list of plugins started with the agent. Validate and Apply each
 * decode the document on their own; Apply puts the names into the store as a list under
 * kPluginsKey and then calls OnApplied if it is set. GetActual reads that key back and falls back
 * to DefaultAutostart when it holds no list.
 */
#include "modules/agent_config/plugins_handler.h"

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "modules/agent_config/config_values.h"
#include "pluginidentity/pluginidentity.h"
#include "sdk/configsync/record.h"

namespace kelmoria::modules::agent_config {
namespace {

// The default roster is spelled out again in DefaultAutostart; the two must stay equal.
constexpr char kPluginsSchema[] = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "required": ["autostart"],
  "additionalProperties": false,
  "properties": {
    "autostart": {
      "type": "array",
      "items": {"type": "string", "minLength": 1},
      "default": ["database", "api-gateway", "auditor", "monitoring"],
      "description": "Plugins started automatically on agent boot and reconciled by the periodic checker. On-demand plugins (start_mode: on-demand, e.g. os-patching, remote-control) must NOT be listed - the On-Demand Router launches them per command."
    }
  }
})";

core::Result<PluginsConfig> DecodePlugins(std::string_view document) {
  PluginsConfig cfg;
  if (core::Error err =
          configsync::RecordDecoder().StringList("autostart", &cfg.autostart).Decode(document)) {
    return core::Unexpected(core::Wrap(err, "invalid agent.plugins config JSON"));
  }
  return cfg;
}

}  // namespace

std::vector<std::string> DefaultAutostart() {
  return {"database", "api-gateway", "auditor", "monitoring"};
}

std::string PluginsHandler::Schema() const { return kPluginsSchema; }

core::Error PluginsHandler::Validate(std::string_view document) {
  if (core::Error err = RequireFields(document, {"autostart"}))
    return core::Wrap(err, "agent.plugins");
  auto cfg = DecodePlugins(document);
  if (!cfg) return cfg.error();
  // Compares each name with those before it: in a, b, a the third matches the first. The cost is
  // quadratic in the length of the roster.
  for (size_t i = 0; i < cfg->autostart.size(); ++i) {
    const std::string& name = cfg->autostart[i];
    if (name.empty()) return core::Error("autostart entries must be non-empty");
    for (size_t j = 0; j < i; ++j) {
      if (cfg->autostart[j] == name) {
        return core::Errorf("duplicate autostart entry {}", pluginidentity::Quote(name));
      }
    }
  }
  return core::Error();
}

core::Error PluginsHandler::Apply(std::string_view document) {
  auto cfg = DecodePlugins(document);
  if (!cfg) return cfg.error();
  config::Value::List roster(cfg->autostart.begin(), cfg->autostart.end());
  if (core::Error err = config::Set(kPluginsKey, config::Value(std::move(roster)))) {
    return core::Wrap(err, "overlay agent.plugins");
  }
  // Runs after the store has the new roster, so a callback that reads the key sees it.
  if (OnApplied) OnApplied();
  return core::Error();
}

core::Result<std::optional<std::string>> PluginsHandler::GetActual() {
  nlohmann::ordered_json doc;
  // An empty stored list is reported as empty, not as the default.
  doc["autostart"] = StringSliceFromConfig(kPluginsKey, DefaultAutostart());
  // A name set through the configuration service need not be UTF-8.
  return std::optional<std::string>(
      doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace kelmoria::modules::agent_config
