/*
 * Helpers for configuration documents and settings: one checks that a JSON document has the
 * required fields, the others read a typed setting and return the caller's default when it is
 * missing or of the wrong type.
 */
#include "modules/agent_config/config_values.h"

#include <cmath>

#include "config/store.h"
#include "jsontext/json.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::agent_config {

// Only presence counts: a field set to null passes. A document that is just null is treated as {},
// so it fails with the first entry of `names`, or passes if there is none.
core::Error RequireFields(std::string_view document, const std::vector<std::string>& names) {
  auto parsed = jsontext::ParseJson(document);
  if (!parsed) return core::Wrap(parsed.error(), "invalid config JSON");
  if (parsed->is_null()) parsed = jsontext::JsonValue::Object({});
  if (parsed->kind() != jsontext::JsonValue::Kind::kObject) {
    return core::Wrap(core::Error("document is not a JSON object"), "invalid config JSON");
  }
  for (const auto& name : names) {
    bool found = false;
    for (const auto& [key, value] : parsed->members()) {
      if (key == name) {
        found = true;
        break;
      }
    }
    if (!found) return core::Errorf("missing required field {}", pluginidentity::Quote(name));
  }
  return core::Error();
}

int64_t IntFromConfig(std::string_view key, int64_t def) {
  auto v = config::Get(key);
  if (!v) return def;
  if (const int64_t* i = v->IfInt()) return *i;
  // The limit is 2^63, which does not fit an int64_t, while -2^63 does; hence >= above and <
  // below. Fractions are cut toward zero: 45.9 gives 45 and -1.5 gives -1.
  if (const double* d = v->IfDouble()) {
    // Out-of-range or non-finite values cannot be truncated meaningfully.
    if (!std::isfinite(*d) || *d >= 9.2233720368547758e18 || *d < -9.2233720368547758e18)
      return def;
    return static_cast<int64_t>(std::trunc(*d));
  }
  return def;
}

bool BoolFromConfig(std::string_view key, bool def) {
  auto v = config::Get(key);
  if (!v) return def;
  if (const bool* b = v->IfBool()) return *b;
  return def;
}

// Entries that are not strings are skipped, so ["a", 5] gives {"a"}. A list without strings gives
// an empty result, not `def`.
std::vector<std::string> StringSliceFromConfig(std::string_view key,
                                               const std::vector<std::string>& def) {
  auto v = config::Get(key);
  if (!v) return def;
  const config::Value::List* list = v->IfList();
  if (!list) return def;
  std::vector<std::string> out;
  for (const auto& item : *list) {
    if (const std::string* s = item.IfString()) out.push_back(*s);
  }
  return out;
}

}  // namespace kelmoria::modules::agent_config
