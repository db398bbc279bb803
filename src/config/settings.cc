/*
 * Builds the typed settings record out of loosely typed configuration values. The time settings
 * are filled from the built-in defaults first and then overwritten by whatever the store holds in
 * usable form, while the other fields come from the store alone. The logging section goes through
 * its own parser, which starts from fixed values, replaces them option by option and makes sure
 * that at least one output remains. Both paths share the tolerant integer and boolean converters,
 * which answer with an empty optional on refusal, so that the caller's earlier value stands.
 */
#include "config/settings.h"

#include <charconv>
#include <limits>

#include "config/defaults.h"
#include "config/store.h"
#include "config/text.h"
#include "logging/logger.h"

namespace kelmoria::config {

namespace {

logging::Logger& Log() {
  // Never destroyed, so code that runs during program exit can still log through it.
  static auto* l = new logging::Logger(logging::NewModuleLogger("agent-core:config"));
  return *l;
}

int Saturate(int64_t v) {
  // Clamps rather than wraps: 3000000000 becomes 2147483647, where a plain cast would give a
  // negative number.
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  // std::from_chars takes a leading "-" but no "+", so one "+" is removed by hand. The sign check
  // then keeps "+-5" from being read as -5, while "+7" goes on as "7".
  const bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || (plus && s[0] == '-')) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // An error code covers text without digits and values outside int64_t; the pointer check covers
  // leftovers, as in "45s", where parsing stops at the "s".
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

const Value* Find(const Value::Map& map, std::string_view key) {
  // The result points into `map`, so it is valid only while that map lives and the entry stays in
  // it.
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

int AgentConfig::GetHeartbeatIntervalSeconds() const {
  return Saturate(heartbeat_interval_seconds);
}
int AgentConfig::GetPluginStartTimeoutSeconds() const {
  return Saturate(plugin_start_timeout_seconds);
}
int AgentConfig::GetRpcDefaultTimeoutSeconds() const {
  return Saturate(rpc_default_timeout_seconds);
}

logging::Config AgentConfig::GetLoggingConfig() const {
  return logging ? *logging : logging::DefaultConfig();
}

std::optional<int64_t> ConfigInt(std::string_view key, const Value& value) {
  // Only the integer kind passes directly. A floating-point value is refused even when it is
  // whole, so 45.0 ends at the type warning below.
  if (const int64_t* i = value.IfInt()) return *i;
  if (const std::string* s = value.IfString()) {
    if (auto v = ParseDecimal(TrimSpace(*s))) return v;
    Log().Warn("config value is not a valid integer; default retained",
               {{"reason", "configured value could not be parsed as an integer"},
                {"action", "set the configuration key to a valid integer"},
                {"key", key},
                {"value", *s}});
    return std::nullopt;
  }
  Log().Warn("config value has unexpected type for integer field, keeping default",
             {{"reason", "configured value type is not supported for an integer field"},
              {"action", "set the configuration key to an integer or decimal string"},
              {"key", key},
              {"type", value.TypeName()}});
  return std::nullopt;
}

std::optional<bool> ConfigBool(std::string_view key, const Value& value) {
  if (const bool* b = value.IfBool()) return *b;
  if (const std::string* s = value.IfString()) {
    const std::string_view t = TrimSpace(*s);
    // Spellings are compared exactly after trimming, so "tRuE" and "yes" are refused. An integer 1
    // is refused as well, although the text "1" is accepted.
    if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
    if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False")
      return false;
    Log().Warn("config value is not a valid boolean; default retained",
               {{"reason", "configured value could not be parsed as a boolean"},
                {"action", "set the configuration key to a supported boolean value"},
                {"key", key},
                {"value", *s}});
    return std::nullopt;
  }
  Log().Warn("config value has unexpected type for boolean field, keeping default",
             {{"reason", "configured value type is not supported for a boolean field"},
              {"action", "set the configuration key to a boolean or boolean string"},
              {"key", key},
              {"type", value.TypeName()}});
  return std::nullopt;
}

logging::Value ToLoggingValue(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return logging::Value::Nil();
    case Value::Kind::kString:
      return logging::Value(*value.IfString());
    case Value::Kind::kInt:
      return logging::Value(*value.IfInt());
    case Value::Kind::kDouble:
      return logging::Value(*value.IfDouble());
    case Value::Kind::kBool:
      return logging::Value(*value.IfBool());
    case Value::Kind::kDateTime:
      // A date and time crosses over as its text form, so its kind changes here.
      return logging::Value(value.IfDateTime()->ToString());
    case Value::Kind::kList: {
      std::vector<logging::Value> items;
      // Nested elements are converted by the same function, so lists and maps may hold each other
      // to any depth that the stack allows.
      for (const Value& item : *value.IfList()) items.push_back(ToLoggingValue(item));
      return logging::Value::List(std::move(items));
    }
    case Value::Kind::kMap: {
      std::map<std::string, logging::Value> items;
      for (const auto& [k, v] : *value.IfMap()) items.emplace(k, ToLoggingValue(v));
      return logging::Value::Map(std::move(items));
    }
  }
  // Reached only when kind() yields a value outside the cases above.
  return logging::Value::Nil();
}

logging::Config ParseLoggingConfig(const Value::Map& section) {
  logging::Config out;
  // These values stand when an option is absent or refused. A level or format that is not text is
  // passed over without a log line.
  out.level = "info";
  out.format = "text";
  out.add_source = false;
  out.debug_show_all = 0;
  if (const Value* v = Find(section, "level"); v && v->IfString()) out.level = *v->IfString();
  if (const Value* v = Find(section, "format"); v && v->IfString()) out.format = *v->IfString();
  if (const Value* v = Find(section, "add_source")) {
    if (auto b = ConfigBool("logging.add_source", *v)) out.add_source = *b;
  }
  if (const Value* v = Find(section, "outputs"); v && v->IfList()) {
    // Counts rejected elements too, so the logged index is the position in the configured list and
    // not in `out.outputs`.
    int64_t index = 0;
    for (const Value& element : *v->IfList()) {
      const Value::Map* m = element.IfMap();
      if (m == nullptr) {
        Log().Error("logging output is not a valid map structure", {{"output_index", index}});
        ++index;
        continue;
      }
      logging::OutputConfig output;
      // The nested options are held back until the loop ends. Applied last, they overwrite options
      // of the same name beside "type", whatever order the map is walked in.
      const Value* options = nullptr;
      for (const auto& [name, item] : *m) {
        if (name == "type") {
          if (const std::string* t = item.IfString()) output.type = *t;
        } else if (name == "config") {
          if (item.IfMap()) options = &item;
        } else {
          output.config.insert_or_assign(name, ToLoggingValue(item));
        }
      }
      if (options != nullptr) {
        for (const auto& [name, item] : *options->IfMap())
          output.config.insert_or_assign(name, ToLoggingValue(item));
      }
      // This check only reports. The output is still appended, without a type taken from the
      // section, and it keeps the stderr fallback below from stepping in.
      const Value* type = Find(*m, "type");
      if (type == nullptr || type->IfString() == nullptr) {
        Log().Error("logging output missing 'type' field at top level", {{"output_index", index}});
      }
      out.outputs.push_back(std::move(output));
      ++index;
    }
  }
  if (const Value* v = Find(section, "components"); v && v->IfMap()) {
    for (const auto& [name, level] : *v->IfMap()) {
      // Component levels that are not text are skipped silently.
      if (const std::string* s = level.IfString()) out.components.emplace(name, *s);
    }
  }
  if (const Value* v = Find(section, "debug_show_all")) {
    if (auto i = ConfigInt("logging.debug_show_all", *v)) out.debug_show_all = *i;
  }
  out.mute_attrs = 1;
  if (const Value* v = Find(section, "mute_attrs")) {
    if (auto i = ConfigInt("logging.mute_attrs", *v)) out.mute_attrs = *i;
  }
  // Also reached when "outputs" is absent, is not a list, or holds no map at all.
  if (out.outputs.empty()) {
    Log().Warn("no valid logging outputs configured; stderr enabled",
               {{"reason", "logging output configuration was empty or invalid"},
                {"action", "stderr remains active; correct the logging outputs configuration"}});
    out.outputs.push_back(logging::OutputConfig{"stderr", {}});
  }
  return out;
}

AgentConfig GetAgentConfig() {
  AgentConfig out;
  // Kept in a named local because `section` and the pointers found in it refer into this map.
  const Value::Map defaults = GetDefaults();
  if (const Value* agent = Find(defaults, "agent"); agent && agent->IfMap()) {
    const Value::Map& section = *agent->IfMap();
    if (const Value* v = Find(section, "heartbeat_interval_seconds")) {
      // A default that cannot be converted leaves 0, the same value the field has when the default
      // is absent.
      out.heartbeat_interval_seconds =
          ConfigInt("agent.heartbeat_interval_seconds", *v).value_or(0);
    }
    if (const Value* v = Find(section, "plugin_start_timeout_seconds")) {
      out.plugin_start_timeout_seconds =
          ConfigInt("agent.plugin_start_timeout_seconds", *v).value_or(0);
    }
    if (const Value* v = Find(section, "rpc_default_timeout_seconds")) {
      out.rpc_default_timeout_seconds =
          ConfigInt("agent.rpc_default_timeout_seconds", *v).value_or(0);
    }
  }
  if (auto v = Get("agent.plugin_dir"); v && v->IfString()) out.plugin_dir = *v->IfString();
  // Pairs each store key with the field it fills. A field is written only after a successful
  // conversion, so a stored "45s" leaves a default of 30 in place.
  const std::pair<const char*, int64_t*> times[] = {
      {"agent.heartbeat_interval_seconds", &out.heartbeat_interval_seconds},
      {"agent.plugin_start_timeout_seconds", &out.plugin_start_timeout_seconds},
      {"agent.rpc_default_timeout_seconds", &out.rpc_default_timeout_seconds},
  };
  for (const auto& [key, field] : times) {
    if (auto v = Get(key)) {
      if (auto i = ConfigInt(key, *v)) *field = *i;
    }
  }
  // No default is applied here: if the store gives something other than a list, the roster stays
  // empty. Elements that are not text are dropped, so {"a", 1, "b"} gives "a" and "b".
  if (auto v = Get("agent.plugins"); v && v->IfList()) {
    for (const Value& item : *v->IfList()) {
      if (const std::string* s = item.IfString()) out.plugins.push_back(*s);
    }
  }
  if (auto v = Get("agent.config_file_path"); v && v->IfString())
    out.config_file_path = *v->IfString();
  if (auto v = Get("logging"); v && v->IfMap()) {
    // Copies of the record share this one parsed object, which is why it is const.
    out.logging = std::make_shared<const logging::Config>(ParseLoggingConfig(*v->IfMap()));
  }
  return out;
}

}  // namespace kelmoria::config
