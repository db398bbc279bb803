/*
 * Turns configuration values into power-event decisions. A policy method builds the key for the
 * event and setting, reads it through get_ on every call, and converts whatever type it finds. A
 * missing key quietly gives the default, while a value of the wrong kind gives it with a warning,
 * so callers get a usable answer either way.
 */
#include "modules/power_events/policy.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "config/store.h"

namespace kelmoria::modules::power_events {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view Trim(std::string_view s) {
  // A text of only white space must return early, because substr throws when its start is npos.
  // Past that check a last character exists too: " a " gives begin 1, last 1 and length 1.
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// Matching is exact, so "tRUE" and "yes" give nothing, which keeps "not a boolean" apart from
// false.
std::optional<bool> BoolText(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (std::string_view t : kTrue)
    if (text == t) return true;
  for (std::string_view f : kFalse)
    if (text == f) return false;
  return std::nullopt;
}

std::string Key(EventType type, std::string_view setting) {
  return fmt::format("power_events.{}.{}", EventTypeKey(type), setting);
}

}  // namespace

std::optional<bool> ParsePowerEventBool(const logging::Logger& logger, std::string_view key,
                                        const std::optional<config::Value>& value) {
  if (value) {
    // Numbers are not converted: the text "1" is true, but the number 1 falls through to the type
    // warning below.
    if (const bool* b = value->IfBool()) return *b;
    if (const std::string* text = value->IfString()) {
      if (std::optional<bool> parsed = BoolText(Trim(*text))) return parsed;
      logger.Warn("power event setting defaulted",
                  {{"reason", "configured value is not a valid boolean"},
                   {"action", "correct the power event configuration"},
                   {"key", std::string(key)},
                   {"value", *text}});
      return std::nullopt;
    }
  }
  logger.Warn("power event setting defaulted",
              {{"reason", "configured value has an invalid type"},
               {"action", "correct the power event configuration"},
               {"key", std::string(key)},
               {"value_type", value ? std::string(value->TypeName()) : std::string("nil")}});
  return std::nullopt;
}

// An empty std::function would throw when called, so it is replaced here by a reader of the store.
PowerPolicy::PowerPolicy(logging::Logger logger, ConfigGetter get)
    : logger_(std::move(logger)),
      get_(get ? std::move(get)
               : ConfigGetter([](std::string_view key) { return config::Get(key); })) {}

bool PowerPolicy::BoolPowerEventConfig(EventType type, std::string_view setting,
                                       bool fallback) const {
  const std::string key = Key(type, setting);
  std::optional<config::Value> value = get_(key);
  // Returning before the parser keeps a missing key silent; the parser would log it with value
  // type "nil".
  if (!value) return fallback;
  return ParsePowerEventBool(logger_, key, value).value_or(fallback);
}

std::vector<std::string> PowerPolicy::GetKeepRunningPlugins(EventType type) const {
  std::optional<config::Value> value = get_(Key(type, "keep_running_plugins"));
  std::vector<std::string> names;
  if (!value) {
    logger_.Debug("no keep_running_plugins config found", {{"event_type", EventTypeName(type)}});
    return names;
  }
  if (const config::Value::List* items = value->IfList()) {
    // Items that are not text are skipped without a log line; order and duplicates are kept.
    for (const config::Value& item : *items) {
      if (const std::string* name = item.IfString()) names.push_back(*name);
    }
    return names;
  }
  if (const std::string* text = value->IfString()) {
    // The loop below adds at least one piece, so without this check an empty text would give one
    // empty name, as " " does.
    if (text->empty()) return names;
    std::string_view rest = *text;
    while (true) {
      const size_t comma = rest.find(',');
      // For the last piece `comma` is npos and substr takes the whole rest. ",database,, x " gives
      // "", "database", "" and "x".
      names.emplace_back(Trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return names;
  }
  logger_.Warn("power event plugin exclusions defaulted",
               {{"reason", "keep-running plugin configuration has an invalid type"},
                {"action", "correct the keep-running plugin configuration"},
                {"event_type", EventTypeName(type)},
                {"value_type", std::string(value->TypeName())}});
  return names;
}

}  // namespace kelmoria::modules::power_events
