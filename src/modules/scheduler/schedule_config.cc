/*
 * Converts schedule documents between JSON and definitions, and checks them. Reading runs through
 * Parse, ReadSchedules and ReadDefinition, and the first bad item ends it with an error that names
 * its place, such as schedules[2].cron. Decoding checks only JSON types; the rules on the values
 * are in ValidateSchedule, which ValidateScheduleDocument applies after decoding. Writing runs
 * through WriteDefinition and Dump, whose fixed member order also makes HashDefinition repeatable.
 * The functions share no mutable state.
 */
#include "modules/scheduler/schedule_config.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/duration.h"
#include "sdk/configsync/hash.h"

namespace kelmoria::modules::scheduler {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Reads `key` of `object` into `out` when it is there and not null.
core::Error ReadString(const Json& object, const char* key, std::string* out,
                       const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return core::Error();
  if (!it->is_string())
    return core::Errorf("{}.{}: expected a string, got {}", where, key, it->type_name());
  *out = it->get<std::string>();
  return core::Error();
}

// Keeps absent and empty apart: a missing key or a null leaves `out` as it was, while "" sets it
// to an empty string. ReadString reports success in both cases, so the key has to be looked up
// here first.
core::Error ReadOptionalString(const Json& object, const char* key, std::optional<std::string>* out,
                               const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return core::Error();
  std::string value;
  if (core::Error err = ReadString(object, key, &value, where)) return err;
  *out = std::move(value);
  return core::Error();
}

// Nothing is converted: 1 or "true" is an error, not true.
core::Error ReadBool(const Json& object, const char* key, bool* out, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return core::Error();
  if (!it->is_boolean())
    return core::Errorf("{}.{}: expected a boolean, got {}", where, key, it->type_name());
  *out = it->get<bool>();
  return core::Error();
}

// Checks types only; a missing schedule_id passes here and is refused by ValidateSchedule. Unknown
// keys are ignored, which lets DecodeActualConfig read its extra members from the same item. On an
// error `d` may be partly filled, and the callers drop it.
core::Error ReadDefinition(const Json& item, const std::string& where, ScheduleDefinition* d) {
  if (!item.is_object())
    return core::Errorf("{}: expected an object, got {}", where, item.type_name());
  // The first entry spells out std::pair because the element type of the list is deduced from it;
  // the bare braces after it could not supply one.
  for (auto [key, out] : {std::pair{"schedule_id", &d->schedule_id},
                          {"plugin_name", &d->plugin_name},
                          {"action", &d->action},
                          {"cron", &d->cron},
                          {"timezone", &d->timezone},
                          {"jitter", &d->jitter},
                          {"payload", &d->payload}}) {
    if (core::Error err = ReadString(item, key, out, where)) return err;
  }
  if (core::Error err = ReadOptionalString(item, "run_at", &d->run_at, where)) return err;
  if (core::Error err = ReadBool(item, "enabled", &d->enabled, where)) return err;
  return ReadBool(item, "catch_up", &d->catch_up, where);
}

// The array member "schedules" of a parsed document, item by item.
template <typename Fn>
core::Error ReadSchedules(const Json& doc, Fn&& read_item) {
  if (!doc.is_object()) return core::Errorf("expected an object, got {}", doc.type_name());
  auto it = doc.find("schedules");
  // No list reads as an empty one. A document that must have the member is checked by
  // ValidateScheduleDocument.
  if (it == doc.end() || it->is_null()) return core::Error();
  if (!it->is_array()) return core::Errorf("schedules: expected an array, got {}", it->type_name());
  // Items before a bad one have already gone to `read_item`, so a caller must discard what it
  // collected when this fails.
  for (size_t i = 0; i < it->size(); ++i) {
    if (core::Error err = read_item((*it)[i], fmt::format("schedules[{}]", i))) return err;
  }
  return core::Error();
}

// The JSON library reports malformed text by throwing; the exception ends here, so callers only
// deal with a Result.
core::Result<Json> Parse(std::string_view document) {
  try {
    return Json::parse(document);
  } catch (const Json::exception& e) {
    return core::Unexpected(core::Error(e.what()));
  }
}

// The hash covers this text, so reordering members, or writing an empty one that is now left out,
// changes the hash of definitions that did not change. `always_timezone` writes the timezone even
// when it is empty.
void WriteDefinition(const ScheduleDefinition& d, bool always_timezone, OrderedJson* out) {
  OrderedJson& j = *out;
  j["schedule_id"] = d.schedule_id;
  j["plugin_name"] = d.plugin_name;
  j["action"] = d.action;
  if (!d.cron.empty()) j["cron"] = d.cron;
  // Tests for presence, not for content: a run_at of "" is written, unlike an empty cron.
  if (d.run_at) j["run_at"] = *d.run_at;
  if (always_timezone || !d.timezone.empty()) j["timezone"] = d.timezone;
  j["enabled"] = d.enabled;
  j["catch_up"] = d.catch_up;
  if (!d.jitter.empty()) j["jitter"] = d.jitter;
  if (!d.payload.empty()) j["payload"] = d.payload;
}

// Texts from outside may hold invalid UTF-8; they are written with
// replacement characters instead of failing the whole document.
std::string Dump(const OrderedJson& j) {
  // The -1 gives compact text on one line, and false leaves non-ASCII characters unescaped. Both
  // settings are part of what gets hashed.
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Nothing here evaluates this schema, so its names and types have to be kept in step with
// ReadDefinition and WriteDefinition by hand. The rule that exactly one of cron and run_at is set
// stands only in ValidateSchedule.
constexpr char kSchema[] = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "properties": {
    "schedules": {
      "type": "array",
      "default": [],
      "items": {
        "type": "object",
        "properties": {
          "schedule_id": {"type": "string"},
          "plugin_name": {"type": "string"},
          "action": {"type": "string"},
          "cron": {"type": "string"},
          "run_at": {"type": "string"},
          "timezone": {"type": "string", "default": "UTC"},
          "enabled": {"type": "boolean", "default": true},
          "catch_up": {"type": "boolean", "default": false},
          "jitter": {"type": "string", "default": ""},
          "payload": {"type": "string", "default": ""}
        },
        "required": ["schedule_id", "plugin_name", "action"],
        "additionalProperties": false
      }
    }
  },
  "required": ["schedules"],
  "additionalProperties": false
})";

}  // namespace

// All or nothing: one bad item fails the whole document, and the items read before it are dropped.
core::Result<ScheduleConfig> DecodeScheduleConfig(std::string_view document) {
  auto doc = Parse(document);
  if (!doc) return core::Unexpected(core::Wrap(doc.error(), "invalid schedule config JSON"));
  ScheduleConfig config;
  core::Error err = ReadSchedules(*doc, [&](const Json& item, const std::string& where) {
    ScheduleDefinition d;
    if (core::Error e = ReadDefinition(item, where, &d)) return e;
    config.schedules.push_back(std::move(d));
    return core::Error();
  });
  if (err) return core::Unexpected(core::Wrap(err, "invalid schedule config JSON"));
  return config;
}

core::Error ValidateScheduleDocument(std::string_view document) {
  auto doc = Parse(document);
  // The object check comes first because `contains` is false for an array or a number, which would
  // then be reported as a missing field.
  if (!doc || !doc->is_object()) {
    return core::Wrap(
        doc ? core::Errorf("expected an object, got {}", doc->type_name()) : doc.error(),
        "invalid schedule config JSON");
  }
  // DecodeScheduleConfig takes a missing list for an empty one, so its absence has to be caught
  // here.
  if (!doc->contains("schedules")) return core::Errorf("missing required field {:?}", "schedules");
  auto config = DecodeScheduleConfig(document);
  // Returned unwrapped, since the decoder has already put its prefix on the error.
  if (!config) return config.error();
  for (const ScheduleDefinition& d : config->schedules) {
    if (core::Error err = ValidateSchedule(d))
      return core::Wrapf(err, "schedule {:?}", d.schedule_id);
  }
  return core::Error();
}

core::Error ValidateSchedule(const ScheduleDefinition& d) {
  if (d.schedule_id.empty()) return core::Error("schedule_id is required");
  if (d.plugin_name.empty()) return core::Error("plugin_name is required");
  if (d.action.empty()) return core::Error("action is required");
  // An empty cron counts as not set, but run_at counts as set once it is present. So run_at ""
  // next to a cron fails with "got both", and without a cron it fails as a timestamp.
  if (d.cron.empty()) {
    if (!d.run_at) return core::Error("exactly one of cron or run_at must be set");
    auto at = ParseRfc3339(*d.run_at);
    if (!at) return core::Wrap(at.error(), "invalid run_at timestamp");
  } else if (d.run_at) {
    return core::Error("exactly one of cron or run_at must be set, got both");
  }
  // Empty means not set for the timezone and the jitter, so only a given text is checked.
  if (!d.timezone.empty()) {
    auto zone = LoadZone(d.timezone);
    if (!zone) return core::Wrapf(zone.error(), "invalid timezone {:?}", d.timezone);
  }
  if (!d.jitter.empty()) {
    auto jitter = core::ParseDuration(d.jitter);
    if (!jitter) return core::Wrapf(jitter.error(), "invalid jitter duration {:?}", d.jitter);
  }
  return core::Error();
}

// Equal definitions give equal hashes, but the hash goes by text, not meaning: an empty timezone
// is left out while "UTC" is written, so the two hash differently.
std::string HashDefinition(const ScheduleDefinition& d) {
  OrderedJson j = OrderedJson::object();
  WriteDefinition(d, false, &j);
  return configsync::Sha256Hex(Dump(j));
}

std::string EncodeScheduleConfig(const ScheduleConfig& config) {
  // A default JSON value is null; starting from array() makes an empty config come out as
  // {"schedules":[]}.
  OrderedJson list = OrderedJson::array();
  for (const ScheduleDefinition& d : config.schedules) {
    OrderedJson j = OrderedJson::object();
    WriteDefinition(d, false, &j);
    list.push_back(std::move(j));
  }
  OrderedJson doc = OrderedJson::object();
  doc["schedules"] = std::move(list);
  return Dump(doc);
}

std::string EncodeActualConfig(const std::vector<ScheduleActualEntry>& entries) {
  OrderedJson list = OrderedJson::array();
  for (const ScheduleActualEntry& e : entries) {
    OrderedJson j = OrderedJson::object();
    // The runtime members are added to the same flat object, after those of the definition.
    WriteDefinition(e.definition, true, &j);
    j["status"] = e.status;
    if (e.last_fired_at) j["last_fired_at"] = *e.last_fired_at;
    if (e.next_fire_at) j["next_fire_at"] = *e.next_fire_at;
    if (!e.error.empty()) j["error"] = e.error;
    list.push_back(std::move(j));
  }
  OrderedJson doc = OrderedJson::object();
  doc["schedules"] = std::move(list);
  return Dump(doc);
}

// Members that EncodeActualConfig left out keep the values of a default-constructed entry. The
// definitions are not run through ValidateSchedule.
core::Result<std::vector<ScheduleActualEntry>> DecodeActualConfig(std::string_view document) {
  auto doc = Parse(document);
  if (!doc) return core::Unexpected(core::Wrap(doc.error(), "invalid schedule runtime state JSON"));
  std::vector<ScheduleActualEntry> entries;
  core::Error err = ReadSchedules(*doc, [&](const Json& item, const std::string& where) {
    ScheduleActualEntry e;
    if (core::Error r = ReadDefinition(item, where, &e.definition)) return r;
    if (core::Error r = ReadString(item, "status", &e.status, where)) return r;
    if (core::Error r = ReadOptionalString(item, "last_fired_at", &e.last_fired_at, where))
      return r;
    if (core::Error r = ReadOptionalString(item, "next_fire_at", &e.next_fire_at, where)) return r;
    if (core::Error r = ReadString(item, "error", &e.error, where)) return r;
    entries.push_back(std::move(e));
    return core::Error();
  });
  if (err) return core::Unexpected(core::Wrap(err, "invalid schedule runtime state JSON"));
  return entries;
}

std::string ScheduleSchema() { return kSchema; }

// The result is an instant and the offset in the text is not kept: 11:00:00+01:00 and 10:00:00Z on
// the same day give the same value.
core::Result<WallTime> ParseRfc3339(std::string_view text) {
  absl::Time t;
  std::string err;
  // abseil's parser also takes a lower-case "t" and "z", as RFC 3339 allows.
  if (!absl::ParseTime(absl::RFC3339_full, std::string(text), &t, &err)) {
    return core::Unexpected(
        core::Errorf("parsing time {:?} as RFC 3339: {}", std::string(text), err));
  }
  // A WallTime spans only the years 1677 to 2262; abseil would clamp a time
  // outside them to the nearest end, a fire time nobody asked for.
  if (t < absl::FromChrono(WallTime::min()) || t > absl::FromChrono(WallTime::max())) {
    // abseil also parses the words "infinite-future" and "infinite-past", and the range check
    // refuses those too.
    return core::Unexpected(core::Errorf(
        "parsing time {:?} as RFC 3339: year outside the supported range", std::string(text)));
  }
  return absl::ToChronoTime(t);
}

// Fractions of a second are cut off, so 10:00:30.9 becomes 10:00:30Z and parsing it back gives a
// slightly earlier time.
std::string FormatRfc3339(WallTime t) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", absl::FromChrono(t), absl::UTCTimeZone());
}

}  // namespace kelmoria::modules::scheduler
