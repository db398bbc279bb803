/*
 * Turns the six-section JSON policy document into flat "power_events." store keys and back.
 * DecodeInto carries a document into a PowerEventsConfig, and Validate and Apply both go through
 * it. Apply decodes over the defaults and then writes one store value per setting, while GetActual
 * reads the same keys, with the same defaults as fallback, and builds a document of the same
 * shape. The setting names therefore have to agree between the schema, the decoders, the key
 * writes and the key reads.
 */
#include "modules/agent_config/power_events_handler.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "config/store.h"
#include "jsontext/json.h"
#include "modules/agent_config/config_values.h"
#include "sdk/configsync/record.h"

namespace kelmoria::modules::agent_config {
namespace {

// The "default" entries are annotations under JSON Schema and fill in nothing by themselves; the
// values come from DefaultPowerEventsConfig, so a changed default belongs in both places. With
// "additionalProperties" false at both levels, a new setting has to be declared here too before a
// document that carries it conforms.
constexpr char kPowerEventsSchema[] = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "additionalProperties": false,
  "required": ["sleep", "suspend", "hibernate", "resume", "screen_off", "screen_on"],
  "properties": {
    "sleep": {
      "type": "object", "additionalProperties": false,
      "default": {"keep_running_plugins": [], "stop_plugins": true, "notify_backend": true},
      "description": "S0 Modern Standby policy.",
      "properties": {
        "keep_running_plugins": {"type": "array", "items": {"type": "string", "minLength": 1}, "default": []},
        "stop_plugins": {"type": "boolean", "default": true},
        "notify_backend": {"type": "boolean", "default": true}
      }
    },
    "suspend": {
      "type": "object", "additionalProperties": false,
      "default": {"keep_running_plugins": [], "stop_plugins": true, "notify_backend": true},
      "description": "S3/S4 traditional sleep policy.",
      "properties": {
        "keep_running_plugins": {"type": "array", "items": {"type": "string", "minLength": 1}, "default": []},
        "stop_plugins": {"type": "boolean", "default": true},
        "notify_backend": {"type": "boolean", "default": true}
      }
    },
    "hibernate": {
      "type": "object", "additionalProperties": false,
      "default": {"keep_running_plugins": [], "stop_plugins": true, "notify_backend": true},
      "description": "S4 hibernate policy.",
      "properties": {
        "keep_running_plugins": {"type": "array", "items": {"type": "string", "minLength": 1}, "default": []},
        "stop_plugins": {"type": "boolean", "default": true},
        "notify_backend": {"type": "boolean", "default": true}
      }
    },
    "resume": {
      "type": "object", "additionalProperties": false,
      "default": {"notify_backend": true},
      "description": "Resume policy (all resume events).",
      "properties": {
        "notify_backend": {"type": "boolean", "default": true}
      }
    },
    "screen_off": {
      "type": "object", "additionalProperties": false,
      "default": {"stop_plugins": false, "notify_backend": true},
      "description": "Screen-off policy.",
      "properties": {
        "stop_plugins": {"type": "boolean", "default": false},
        "notify_backend": {"type": "boolean", "default": true}
      }
    },
    "screen_on": {
      "type": "object", "additionalProperties": false,
      "default": {"notify_backend": true},
      "description": "Screen-on policy.",
      "properties": {
        "notify_backend": {"type": "boolean", "default": true}
      }
    }
  }
})";

// Apply pairs these names by index with its own array of policies, so the order sleep, suspend,
// hibernate must be the same in both.
constexpr const char* kSleepEvents[] = {"sleep", "suspend", "hibernate"};

// A nested object decoded over the record it fills; a null leaves it.
std::function<core::Error(const jsontext::JsonValue&)> Nested(configsync::RecordDecoder decoder) {
  // The closure owns its decoder by move, because it is called after this function and its
  // parameter are gone.
  return [decoder = std::move(decoder)](const jsontext::JsonValue& v) { return decoder.Decode(v); };
}

// The decoder holds pointers into `p`, not a copy, so the policy has to stay in place until
// decoding is over. DecodeInto meets this by passing members of the caller's config.
configsync::RecordDecoder PolicyDecoder(PowerEventPolicy* p) {
  configsync::RecordDecoder d;
  d.StringList("keep_running_plugins", &p->keep_running_plugins)
      .Bool("stop_plugins", &p->stop_plugins)
      .Bool("notify_backend", &p->notify_backend);
  return d;
}

// Fills `cfg` in place: a member the document leaves out keeps the value `cfg` came with. Over the
// defaults, {"sleep":{"stop_plugins":false}} changes that one flag and leaves sleep.notify_backend
// true. After an error `cfg` may be partly filled, and both callers drop it then.
core::Error DecodeInto(std::string_view document, PowerEventsConfig* cfg) {
  configsync::RecordDecoder screen_off;
  screen_off.Bool("stop_plugins", &cfg->screen_off.stop_plugins)
      .Bool("notify_backend", &cfg->screen_off.notify_backend);
  configsync::RecordDecoder d;
  d.Field("sleep", Nested(PolicyDecoder(&cfg->sleep)))
      .Field("suspend", Nested(PolicyDecoder(&cfg->suspend)))
      .Field("hibernate", Nested(PolicyDecoder(&cfg->hibernate)))
      .Field("resume", Nested(configsync::RecordDecoder().Bool("notify_backend",
                                                               &cfg->resume.notify_backend)))
      .Field("screen_off", Nested(screen_off))
      .Field("screen_on", Nested(configsync::RecordDecoder().Bool("notify_backend",
                                                                  &cfg->screen_on.notify_backend)));
  // A core::Error tests true when it holds a failure, so this branch is the error path and a
  // default-made Error means success.
  if (core::Error err = d.Decode(document))
    return core::Wrap(err, "invalid agent.power-events config JSON");
  return core::Error();
}

// Key("sleep", "stop_plugins") gives "power_events.sleep.stop_plugins".
std::string Key(std::string_view event, std::string_view setting) {
  return "power_events." + std::string(event) + "." + std::string(setting);
}

// An ordered_json keeps members in the order they are inserted, so the output follows the schema's
// order instead of the alphabet. An empty plugin list comes out as [], not null.
nlohmann::ordered_json PolicyJson(const PowerEventPolicy& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["keep_running_plugins"] = p.keep_running_plugins;
  j["stop_plugins"] = p.stop_plugins;
  j["notify_backend"] = p.notify_backend;
  return j;
}

}  // namespace

// Every flag that defaults to true has to be set here, since the structs themselves start with all
// flags false. The three sleep-like events stop plugins with no exceptions and notify the backend;
// screen off notifies but leaves plugins running.
PowerEventsConfig DefaultPowerEventsConfig() {
  PowerEventsConfig c;
  for (PowerEventPolicy* p : {&c.sleep, &c.suspend, &c.hibernate}) *p = {{}, true, true};
  c.resume.notify_backend = true;
  c.screen_off = {false, true};
  c.screen_on.notify_backend = true;
  return c;
}

// The fallback works per key, not per policy: if the store holds just
// "power_events.sleep.stop_plugins", the plugin list and notify_backend still come from `def`.
PowerEventPolicy PowerPolicyFromConfig(const std::string& event, const PowerEventPolicy& def) {
  PowerEventPolicy p;
  p.keep_running_plugins =
      StringSliceFromConfig(Key(event, "keep_running_plugins"), def.keep_running_plugins);
  p.stop_plugins = BoolFromConfig(Key(event, "stop_plugins"), def.stop_plugins);
  p.notify_backend = BoolFromConfig(Key(event, "notify_backend"), def.notify_backend);
  return p;
}

std::string PowerEventsHandler::Schema() const { return kPowerEventsSchema; }

// Checks that the six sections are present, then that the document decodes. Settings inside a
// section are not required here, so "sleep":{} passes.
core::Error PowerEventsHandler::Validate(std::string_view document) {
  if (core::Error err = RequireFields(
          document, {"sleep", "suspend", "hibernate", "resume", "screen_off", "screen_on"})) {
    return core::Wrap(err, "agent.power-events");
  }
  // A scratch target: the decoded values are thrown away, so the defaults are not needed.
  PowerEventsConfig cfg;
  return DecodeInto(document, &cfg);
}

// Decodes the whole document before the first write, so one that fails to decode leaves the store
// untouched. Settings left out are written with their defaults, which means a successful run sets
// all thirteen keys and no earlier value of them survives.
core::Error PowerEventsHandler::Apply(std::string_view document) {
  PowerEventsConfig cfg = DefaultPowerEventsConfig();
  if (core::Error err = DecodeInto(document, &cfg)) return err;
  std::vector<std::pair<std::string, config::Value>> values;
  const PowerEventPolicy* policies[] = {&cfg.sleep, &cfg.suspend, &cfg.hibernate};
  for (int i = 0; i < 3; ++i) {
    const PowerEventPolicy& p = *policies[i];
    values.emplace_back(Key(kSleepEvents[i], "keep_running_plugins"),
                        config::Value(config::Value::List(p.keep_running_plugins.begin(),
                                                          p.keep_running_plugins.end())));
    values.emplace_back(Key(kSleepEvents[i], "stop_plugins"), config::Value(p.stop_plugins));
    values.emplace_back(Key(kSleepEvents[i], "notify_backend"), config::Value(p.notify_backend));
  }
  values.emplace_back("power_events.resume.notify_backend",
                      config::Value(cfg.resume.notify_backend));
  values.emplace_back("power_events.screen_off.stop_plugins",
                      config::Value(cfg.screen_off.stop_plugins));
  values.emplace_back("power_events.screen_off.notify_backend",
                      config::Value(cfg.screen_off.notify_backend));
  values.emplace_back("power_events.screen_on.notify_backend",
                      config::Value(cfg.screen_on.notify_backend));
  // The first key the store refuses ends the loop, and the returned error names it.
  for (auto& [key, value] : values) {
    if (core::Error err = config::Set(key, std::move(value)))
      return core::Wrapf(err, "overlay {}", key);
  }
  return core::Error();
}

// Builds the document from the store, not from the last one applied, so it also shows values that
// reached the keys by another way. The fallbacks for resume, screen_off and screen_on are literals
// that must match DefaultPowerEventsConfig.
core::Result<std::optional<std::string>> PowerEventsHandler::GetActual() {
  const PowerEventsConfig def = DefaultPowerEventsConfig();
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["sleep"] = PolicyJson(PowerPolicyFromConfig("sleep", def.sleep));
  doc["suspend"] = PolicyJson(PowerPolicyFromConfig("suspend", def.suspend));
  doc["hibernate"] = PolicyJson(PowerPolicyFromConfig("hibernate", def.hibernate));
  // The library turns a braced list of pairs that start with a string into an object, so this
  // gives {"notify_backend":true} when the fallback is used.
  doc["resume"] = {{"notify_backend", BoolFromConfig("power_events.resume.notify_backend", true)}};
  nlohmann::ordered_json screen_off = nlohmann::ordered_json::object();
  screen_off["stop_plugins"] = BoolFromConfig("power_events.screen_off.stop_plugins", false);
  screen_off["notify_backend"] = BoolFromConfig("power_events.screen_off.notify_backend", true);
  doc["screen_off"] = screen_off;
  doc["screen_on"] = {
      {"notify_backend", BoolFromConfig("power_events.screen_on.notify_backend", true)}};
  // A keep-running name set through the configuration service need not be UTF-8.
  return std::optional<std::string>(
      doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace kelmoria::modules::agent_config
