/*
 * Checks, stores and reports the deferral cap and stop grace of the workload classes that
 * lifecyclepolicy knows. A document passes the presence check, is decoded into a map by class name
 * and has its ranges checked; Apply repeats that whole path before it writes two store keys per
 * class. GetActual does not read those keys itself but asks lifecyclepolicy for the policy in
 * force. Classes outside the known set may appear in a document, but are neither range-checked nor
 * written.
 */
#include "modules/agent_config/lifecycle_handler.h"

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "jsontext/json.h"
#include "lifecyclepolicy/lifecyclepolicy.h"
#include "modules/agent_config/config_values.h"
#include "sdk/configsync/record.h"

namespace kelmoria::modules::agent_config {
namespace {

// The limits are repeated by hand in Validate and the defaults come from lifecyclepolicy in the
// report, so a change here has to be made there too. Decoding does not apply the defaults given
// here.
constexpr char kLifecycleSchema[] = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "additionalProperties": false,
  "required": ["interactive-session", "job", "critical-job"],
  "properties": {
    "interactive-session": {
      "type": "object", "additionalProperties": false,
      "default": {"deferral_cap_seconds": 0, "stop_grace_seconds": 60},
      "description": "Deferral runs until the sessions end (cap 0 = uncapped).",
      "properties": {
        "deferral_cap_seconds": {"type": "integer", "minimum": 0, "default": 0},
        "stop_grace_seconds": {"type": "integer", "minimum": 1, "maximum": 3600, "default": 60}
      }
    },
    "job": {
      "type": "object", "additionalProperties": false,
      "default": {"deferral_cap_seconds": 900, "stop_grace_seconds": 60},
      "description": "Bounded deferral for batch-style work. Unknown workload classes also resolve to these values.",
      "properties": {
        "deferral_cap_seconds": {"type": "integer", "minimum": 0, "default": 900},
        "stop_grace_seconds": {"type": "integer", "minimum": 1, "maximum": 3600, "default": 60}
      }
    },
    "critical-job": {
      "type": "object", "additionalProperties": false,
      "default": {"deferral_cap_seconds": 14400, "stop_grace_seconds": 60},
      "description": "Long deferral for interruption-intolerant work (e.g. backups).",
      "properties": {
        "deferral_cap_seconds": {"type": "integer", "minimum": 0, "default": 14400},
        "stop_grace_seconds": {"type": "integer", "minimum": 1, "maximum": 3600, "default": 60}
      }
    }
  }
})";

bool IsKnown(const std::string& name) {
  for (const auto& c : KnownLifecycleClasses()) {
    if (c == name) return true;
  }
  return false;
}

// A null document gives an empty map. Unknown classes are decoded as well, so a malformed one
// refuses the whole document even though its values would be ignored later.
core::Result<LifecycleConfig> DecodeLifecycle(std::string_view document) {
  auto fail = [](core::Error err) {
    return core::Unexpected(core::Wrap(err, "invalid agent.plugin-lifecycle config JSON"));
  };
  auto parsed = jsontext::ParseJson(document);
  if (!parsed) return fail(parsed.error());
  LifecycleConfig cfg;
  if (parsed->is_null()) return cfg;
  if (parsed->kind() != jsontext::JsonValue::Kind::kObject)
    return fail(core::Error("document is not a JSON object"));
  for (const auto& [name, value] : parsed->members()) {
    // Each member replaces what an earlier one of the same name gave.
    ClassPolicyConfig policy;
    // Decodes into a fresh policy, so a field that is left out stays 0.
    if (core::Error err = configsync::RecordDecoder()
                              .Int64("deferral_cap_seconds", &policy.deferral_cap_seconds)
                              .Int64("stop_grace_seconds", &policy.stop_grace_seconds)
                              .Decode(value)) {
      return fail(core::Wrapf(err, "class {}", name));
    }
    cfg[name] = policy;
  }
  return cfg;
}

// For job this gives "plugin_lifecycle.job.deferral_cap_seconds". The form must match what the
// lifecycle policy reads, or applied values would have no effect.
std::string CapKey(const std::string& cls) {
  return "plugin_lifecycle." + cls + ".deferral_cap_seconds";
}
std::string GraceKey(const std::string& cls) {
  return "plugin_lifecycle." + cls + ".stop_grace_seconds";
}

}  // namespace

std::vector<std::string> KnownLifecycleClasses() {
  std::vector<std::string> out;
  for (const auto& [name, policy] : lifecyclepolicy::Defaults()) out.push_back(name);
  return out;
}

std::string LifecycleHandler::Schema() const { return kLifecycleSchema; }

// Presence goes first, so a missing class is reported before any fault in the others. The ranges
// are then checked in name order, and the first failure ends the check.
core::Error LifecycleHandler::Validate(std::string_view document) {
  if (core::Error err = RequireFields(document, {"interactive-session", "job", "critical-job"})) {
    return core::Wrap(err, "agent.plugin-lifecycle");
  }
  auto cfg = DecodeLifecycle(document);
  if (!cfg) return cfg.error();
  for (const auto& [name, p] : *cfg) {
    if (!IsKnown(name)) continue;
    if (p.deferral_cap_seconds < 0) {
      return core::Errorf("{}: deferral_cap_seconds must be >= 0 (0 = uncapped), got {}", name,
                          p.deferral_cap_seconds);
    }
    // A grace of 0 is refused, which also catches a class that omits the field.
    if (p.stop_grace_seconds < 1 || p.stop_grace_seconds > 3600) {
      return core::Errorf("{}: stop_grace_seconds must be 1-3600, got {}", name,
                          p.stop_grace_seconds);
    }
  }
  return core::Error();
}

core::Error LifecycleHandler::Apply(std::string_view document) {
  // Validating the whole document first keeps a bad class from leaving earlier ones written.
  if (core::Error err = Validate(document)) return err;
  auto cfg = DecodeLifecycle(document);
  if (!cfg) return cfg.error();
  for (const auto& [name, p] : *cfg) {
    if (!IsKnown(name)) continue;
    for (const auto& [key, value] : {std::pair{CapKey(name), p.deferral_cap_seconds},
                                     std::pair{GraceKey(name), p.stop_grace_seconds}}) {
      // A store error ends the loop and names its key; keys written before it keep their new
      // values.
      if (core::Error err = config::Set(key, config::Value(value)))
        return core::Wrapf(err, "overlay {}", key);
    }
  }
  return core::Error();
}

core::Result<std::optional<std::string>> LifecycleHandler::GetActual() {
  // An ordered object keeps insertion order, so the class order comes from the loop below.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // Defaults() is ordered by name, which is the order the document needs.
  for (const auto& name : KnownLifecycleClasses()) {
    // Yields stored values where there are some and the defaults elsewhere, so a report exists
    // even before the first Apply.
    lifecyclepolicy::ClassPolicy p = lifecyclepolicy::For(name);
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["deferral_cap_seconds"] = p.DeferralCap.count();
    entry["stop_grace_seconds"] = p.StopGrace.count();
    doc[name] = entry;
  }
  return std::optional<std::string>(doc.dump());
}

}  // namespace kelmoria::modules::agent_config
