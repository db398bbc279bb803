/*
 * Converts plugin control requests and replies between C++ structs and what travels on the bus:
 * JSON bodies, plain text and metadata. Encoders build an ordered JSON value and write it with
 * Dump. Decoders parse with ParseJson or ParseObject, then read field by field with the Read
 * helpers and stop at the first error. The decoders for start and list requests also check names,
 * and the one for replies run through ReplyResult, which marks their errors with ErrInvalidReply.
 */
#include "plugincontrol/messages.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <utility>

#include "packagestore/version.h"
#include "plugincontrol/names.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::plugincontrol {
namespace {

using Json = nlohmann::ordered_json;

// Never throws: text that is not valid UTF-8 (a name from metadata, a
// plugin's detail) is written with replacement characters.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Repeats the general text in front of the detail and keeps the general error as the cause, so
// callers can still match ErrInvalidInput by identity.
core::Error InvalidInput(const std::string& detail) {
  return core::Error(core::ErrInvalidInput().Message() + ": " + detail, core::ErrInvalidInput());
}

// Turns the library's exception into an error value, so the decoders need no try block for
// malformed text. An empty payload is not valid JSON and fails here too.
core::Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // The library's texts start with a bracketed code that says nothing to
    // a reader of our logs.
    std::string_view what = e.what();
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != what.npos) {
      what.remove_prefix(pos + 2);
    }
    return core::Unexpected(core::Errorf("invalid JSON: {}", what));
  }
}

// The object check matters because a lookup in a non-object finds nothing: "[]" would otherwise
// decode as a message with its fields all absent.
core::Result<Json> ParseObject(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return j;
  if (!j->is_object()) return core::Unexpected(core::Error("JSON body must be an object"));
  return j;
}

core::Error FieldError(std::string_view key, std::string_view want) {
  return core::Errorf("JSON field {} must be {}", pluginidentity::Quote(key), want);
}

// The value of `key`, or nullptr when it is absent or null.
const Json* Field(const Json& obj, const char* key) {
  // The pointer returned refers into obj, so it is good only while the parsed document lives.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Sets the contract of the Read helpers: an absent or null field is success and leaves *out as it
// was, so the struct's default stands; a value of the wrong type is an error and also leaves *out
// alone.
core::Error ReadText(const Json& obj, const char* key, std::string* out) {
  const Json* v = Field(obj, key);
  if (!v) return core::Error();
  if (!v->is_string()) return FieldError(key, "a text");
  *out = v->get<std::string>();
  return core::Error();
}

core::Error ReadBool(const Json& obj, const char* key, bool* out) {
  const Json* v = Field(obj, key);
  if (!v) return core::Error();
  if (!v->is_boolean()) return FieldError(key, "a boolean");
  *out = v->get<bool>();
  return core::Error();
}

core::Error ReadInt64(const Json& obj, const char* key, int64_t* out) {
  const Json* v = Field(obj, key);
  if (!v) return core::Error();
  // The parser stores non-negative integers as unsigned, so they are tested first.
  // 9223372036854775807 fits; 9223372036854775808 is refused, as the cast below would not keep its
  // value.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return FieldError(key, "a signed 64-bit integer");
    }
    *out = static_cast<int64_t>(v->get<uint64_t>());
    return core::Error();
  }
  // Reached by negative integers and by values of other types. A number written as 5.0 is a
  // floating-point value and is refused.
  if (!v->is_number_integer()) return FieldError(key, "a signed 64-bit integer");
  *out = v->get<int64_t>();
  return core::Error();
}

core::Error ReadUint64(const Json& obj, const char* key, uint64_t* out) {
  const Json* v = Field(obj, key);
  if (!v) return core::Error();
  // Zero and up are stored as unsigned by the parser, so 0 passes and -1 is refused instead of
  // wrapping to a huge value.
  if (!v->is_number_unsigned()) return FieldError(key, "an unsigned 64-bit integer");
  *out = v->get<uint64_t>();
  return core::Error();
}

core::Error ReadTextList(const Json& obj, const char* key, std::vector<std::string>* out) {
  const Json* v = Field(obj, key);
  if (!v) return core::Error();
  if (!v->is_array()) return FieldError(key, "an array of texts");
  // Filled aside and moved out at the end, so a bad element in the middle leaves the caller's list
  // untouched.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) return FieldError(key, "an array of texts");
    list.push_back(e.get<std::string>());
  }
  *out = std::move(list);
  return core::Error();
}

core::Error ReadTextMap(const Json& obj, const char* key, std::map<std::string, std::string>* out) {
  const Json* v = Field(obj, key);
  if (!v) return core::Error();
  if (!v->is_object()) return FieldError(key, "an object of texts");
  // As with the list, the caller's map changes only when the whole object is good. std::map sorts
  // by key, so the order of the keys on the wire is not kept.
  std::map<std::string, std::string> map;
  for (const auto& [k, e] : v->items()) {
    if (!e.is_string()) return FieldError(key, "an object of texts");
    map[k] = e.get<std::string>();
  }
  *out = std::move(map);
  return core::Error();
}

// Stops at the first bad name and says which list it was in. An empty list passes, and repeated
// names are not refused.
core::Error CheckNames(const std::vector<std::string>& names, const char* key) {
  for (const auto& n : names) {
    if (!pluginidentity::IsValidPart(n)) {
      return InvalidInput(fmt::format("plugin name {} in {}", pluginidentity::Quote(n),
                                      pluginidentity::Quote(key)));
    }
  }
  return core::Error();
}

Json TextArray(const std::vector<std::string>& list) {
  // Starts as an explicit array because a default Json is null: an empty list must be written as
  // "[]".
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

Json TextObject(const std::map<std::string, std::string>& map) {
  // Explicit for the same reason: an empty map is written as "{}". Keys come out in the map's
  // sorted order.
  Json o = Json::object();
  for (const auto& [k, v] : map) o[k] = v;
  return o;
}

// Keeps the text and carries two causes, the original error and ErrInvalidReply, so a caller can
// match either. No error passes through unchanged.
core::Error Reply(core::Error err) {
  if (!err) return err;
  return core::Error(err.Message(), {err, ErrInvalidReply()});
}

template <typename T>
core::Result<T> ReplyResult(core::Result<T> r) {
  if (r) return r;
  return core::Unexpected(Reply(r.error()));
}

}  // namespace

const core::Error& ErrInvalidReply() {
  // One static object, built on first use, so that each call returns the same identity for Is to
  // match.
  static const core::Error err("invalid plugin control reply");
  return err;
}

// --- start ----------------------------------------------------------------

core::Metadata StartMetadata(const StartRequest& request) {
  // Empty fields are left out instead of sent empty; DecodeStartRequest reads a missing key and an
  // empty value alike. The name is not here, as it travels as the payload.
  core::Metadata m;
  if (!request.version.empty()) m[kMetaVersion] = request.version;
  if (request.fallback) m[kMetaFallback] = kTrue;
  if (!request.restart_policy.empty()) m[kMetaRestartPolicy] = request.restart_policy;
  // Tests whether a delay is present, not whether it is non-zero: a delay of 0 is sent as "0".
  if (request.restart_delay_seconds) {
    m[kMetaRestartDelaySeconds] = std::to_string(*request.restart_delay_seconds);
  }
  return m;
}

core::Result<StartRequest> DecodeStartRequest(std::string_view payload,
                                              const core::Metadata& metadata) {
  auto meta = [&](const char* key) {
    auto it = metadata.find(key);
    return it == metadata.end() ? std::string() : it->second;
  };
  StartRequest r;
  r.name = std::string(payload);
  r.version = meta(kMetaVersion);
  // Needs the exact word of kTrue; other text, "1" for instance, counts as false and is no error.
  r.fallback = meta(kMetaFallback) == kTrue;
  r.restart_policy = meta(kMetaRestartPolicy);
  // Both become parts of paths.
  if (!pluginidentity::IsValidPart(r.name) ||
      (!r.version.empty() && !packagestore::IsParseableVersion(r.version))) {
    // Either fault gives the bare error, without saying whether the name or the version was wrong.
    // An empty version is allowed.
    return core::Unexpected(core::ErrInvalidInput());
  }
  // A decimal integer with an optional sign; anything else leaves the
  // runtime's default.
  const std::string delay = meta(kMetaRestartDelaySeconds);
  std::string_view number = delay;
  const bool plus = number.starts_with('+');
  // std::from_chars takes a leading minus but no plus, so the plus is removed by hand.
  if (plus) number.remove_prefix(1);
  // Drops a minus just for the digit check, while number keeps it for the conversion. After a plus
  // nothing more is dropped, so "+-5" still has a '-' among its digits and is ignored; "-5" gives
  // -5 and "+5" gives 5.
  std::string_view digits = !plus && number.starts_with('-') ? number.substr(1) : number;
  if (!digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Catches overflow: "9223372036854775808" is all digits but out of range, so the delay stays
    // unset and the request is still accepted.
    if (ec == std::errc() && end == number.data() + number.size()) r.restart_delay_seconds = value;
  }
  return r;
}

// --- lists ----------------------------------------------------------------

std::string EncodePluginListRequest(const PluginListRequest& request) {
  Json j = Json::object();
  j["only"] = TextArray(request.only);
  j["except"] = TextArray(request.except);
  return Dump(j);
}

// Absent lists are left empty, so "{}" selects without limits in FilterPluginList. An empty
// payload is an error, since it is not JSON.
core::Result<PluginListRequest> DecodePluginListRequest(std::string_view payload) {
  auto j = ParseObject(payload);
  if (!j) return core::Unexpected(j.error());
  PluginListRequest r;
  if (core::Error err = ReadTextList(*j, "only", &r.only)) return core::Unexpected(err);
  if (core::Error err = ReadTextList(*j, "except", &r.except)) return core::Unexpected(err);
  if (core::Error err = CheckNames(r.only, "only")) return core::Unexpected(err);
  if (core::Error err = CheckNames(r.except, "except")) return core::Unexpected(err);
  return r;
}

// Keeps the order and any repeats of base. With base a, b, c, "only" a, b and "except" b, the
// result is a.
std::vector<std::string> FilterPluginList(const std::vector<std::string>& base,
                                          const PluginListRequest& request) {
  std::set<std::string> only(request.only.begin(), request.only.end());
  std::set<std::string> except(request.except.begin(), request.except.end());
  std::vector<std::string> out;
  for (const auto& name : base) {
    // An empty "only" means no restriction, not an empty selection. Names in it that base lacks
    // have no effect.
    if (!only.empty() && !only.contains(name)) continue;
    if (except.contains(name)) continue;
    out.push_back(name);
  }
  return out;
}

std::string EncodeAutostartRequest(const AutostartRequest& request) {
  Json j = Json::object();
  // The start order is carried by this array alone; "versions" is an object sorted by name.
  j["ordered_names"] = TextArray(request.ordered_names);
  j["versions"] = TextObject(request.versions);
  return Dump(j);
}

core::Result<AutostartRequest> DecodeAutostartRequest(std::string_view payload) {
  auto j = ParseObject(payload);
  if (!j) return core::Unexpected(j.error());
  AutostartRequest r;
  if (core::Error err = ReadTextList(*j, "ordered_names", &r.ordered_names)) {
    return core::Unexpected(err);
  }
  if (core::Error err = ReadTextMap(*j, "versions", &r.versions)) return core::Unexpected(err);
  if (core::Error err = CheckNames(r.ordered_names, "ordered_names")) return core::Unexpected(err);
  // Checks the entries on their own: a version for a name outside ordered_names is neither refused
  // nor dropped. An empty version passes.
  for (const auto& [name, version] : r.versions) {
    if (!pluginidentity::IsValidPart(name)) {
      return core::Unexpected(
          InvalidInput(fmt::format("plugin name {} in \"versions\"", pluginidentity::Quote(name))));
    }
    if (!version.empty() && !packagestore::IsParseableVersion(version)) {
      return core::Unexpected(InvalidInput(fmt::format(
          "version {} of plugin {}", pluginidentity::Quote(version), pluginidentity::Quote(name))));
    }
  }
  return r;
}

// Gives nullopt alike for an empty body, one that does not decode and one without ordered names. A
// list body such as {"only":["database"]} decodes, because unknown keys are ignored, but ends up
// in the last group.
std::optional<AutostartRequest> ParseAutostartRequest(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  auto r = DecodeAutostartRequest(payload);
  if (!r || r->ordered_names.empty()) return std::nullopt;
  return *r;
}

// --- pending upgrades -----------------------------------------------------

nlohmann::ordered_json PendingUpgradeStatusJson(const PendingUpgradeStatus& s) {
  // The keys are written in the order they are set here, because the JSON type keeps insertion
  // order.
  Json j = Json::object();
  j["plugin"] = s.plugin;
  j["target_version"] = s.target_version;
  j["reason"] = s.reason;
  // Class, detail and deadline are left out when empty or zero; the decoder reads their absence as
  // the default, so nothing is lost.
  if (!s.workload_class.empty()) j["class"] = s.workload_class;
  if (!s.detail.empty()) j["detail"] = s.detail;
  if (s.deadline_unix != 0) j["deadline_unix"] = s.deadline_unix;
  j["deferral_id"] = s.deferral_id;
  j["blocking_plugin"] = s.blocking_plugin;
  return j;
}

std::string EncodePendingUpgradeStatus(const PendingUpgradeStatus& status) {
  return Dump(PendingUpgradeStatusJson(status));
}

// Differs from EncodePendingUpgradeStatus in two ways: the fields are all written even when empty
// or zero, and in alphabetical order. The order of these statements is the order on the wire.
// DecodePendingUpgradeStatus reads both forms.
std::string EncodePendingUpgradeRequest(const PendingUpgradeStatus& s) {
  Json j = Json::object();
  j["blocking_plugin"] = s.blocking_plugin;
  j["class"] = s.workload_class;
  j["deadline_unix"] = s.deadline_unix;
  j["deferral_id"] = s.deferral_id;
  j["detail"] = s.detail;
  j["plugin"] = s.plugin;
  j["reason"] = s.reason;
  j["target_version"] = s.target_version;
  return Dump(j);
}

core::Result<PendingUpgradeStatus> DecodePendingUpgradeStatus(std::string_view payload) {
  // The lambda gathers the parse and field errors in one place, so the prefix is added once below.
  auto decode = [&]() -> core::Result<PendingUpgradeStatus> {
    auto j = ParseObject(payload);
    if (!j) return core::Unexpected(j.error());
    PendingUpgradeStatus s;
    for (auto [key, field] : {std::pair{"plugin", &s.plugin},
                              {"target_version", &s.target_version},
                              {"reason", &s.reason},
                              {"class", &s.workload_class},
                              {"detail", &s.detail},
                              {"deferral_id", &s.deferral_id},
                              {"blocking_plugin", &s.blocking_plugin}}) {
      if (core::Error err = ReadText(*j, key, field)) return core::Unexpected(err);
    }
    if (core::Error err = ReadInt64(*j, "deadline_unix", &s.deadline_unix)) {
      return core::Unexpected(err);
    }
    return s;
  };
  auto s = decode();
  if (!s) return core::Unexpected(core::Wrap(s.error(), "invalid pending upgrade payload"));
  // Catches a missing, a null and an empty name alike. This error has a text of its own without
  // the prefix, and neither kind is marked with ErrInvalidReply.
  if (s->plugin.empty()) {
    return core::Unexpected(core::Error("pending upgrade record requires a plugin name"));
  }
  return s;
}

// --- replies --------------------------------------------------------------

std::string EncodeAutostartResult(const AutostartResult& result) {
  Json j = Json::object();
  j["started"] = TextArray(result.started);
  j["failed"] = TextObject(result.failed);
  return Dump(j);
}

core::Result<AutostartResult> DecodeAutostartResult(std::string_view payload) {
  // Returning early from a lambda lets the one ReplyResult call below mark whichever error comes
  // out; the other reply decoders use the same shape. With "{}" both fields stay empty and
  // decoding succeeds.
  auto decode = [&]() -> core::Result<AutostartResult> {
    auto j = ParseObject(payload);
    if (!j) return core::Unexpected(j.error());
    AutostartResult r;
    if (core::Error err = ReadTextList(*j, "started", &r.started)) return core::Unexpected(err);
    if (core::Error err = ReadTextMap(*j, "failed", &r.failed)) return core::Unexpected(err);
    return r;
  };
  return ReplyResult(decode());
}

// Takes the list by value, so sorting does not disturb the caller's. Sorting makes the same set of
// plugins give the same text whatever order it came in.
std::string EncodeRunningPlugins(std::vector<RunningPluginStatus> plugins) {
  std::sort(plugins.begin(), plugins.end(), [](const auto& a, const auto& b) {
    // Compares versions as text, where "10.0" comes before "9.0"; the order is for stable output
    // and not for ranking versions.
    return std::tie(a.name, a.version) < std::tie(b.name, b.version);
  });
  Json a = Json::array();
  for (const auto& p : plugins) {
    Json e = Json::object();
    e["name"] = p.name;
    e["version"] = p.version;
    a.push_back(std::move(e));
  }
  return Dump(a);
}

core::Result<std::vector<RunningPluginStatus>> DecodeRunningPlugins(std::string_view payload) {
  auto decode = [&]() -> core::Result<std::vector<RunningPluginStatus>> {
    // The body is an array at the top level, so ParseObject does not fit and the type is checked
    // by hand.
    auto j = ParseJson(payload);
    if (!j) return core::Unexpected(j.error());
    if (!j->is_array()) return core::Unexpected(core::Error("JSON body must be an array"));
    std::vector<RunningPluginStatus> out;
    for (const auto& e : *j) {
      // One element that is not an object fails the whole reply; no partial list is returned.
      if (!e.is_object()) {
        return core::Unexpected(core::Error("JSON array elements must be objects"));
      }
      RunningPluginStatus p;
      if (core::Error err = ReadText(e, "name", &p.name)) return core::Unexpected(err);
      if (core::Error err = ReadText(e, "version", &p.version)) return core::Unexpected(err);
      out.push_back(std::move(p));
    }
    return out;
  };
  return ReplyResult(decode());
}

std::string EncodeWorkloadStateReply(const WorkloadStateReply& reply) {
  Json j = Json::object();
  j["busy"] = reply.busy;
  // Left out when empty, while "busy" is written even when false.
  if (!reply.workload_class.empty()) j["class"] = reply.workload_class;
  if (!reply.detail.empty()) j["detail"] = reply.detail;
  return Dump(j);
}

core::Result<WorkloadStateReply> DecodeWorkloadStateReply(std::string_view payload) {
  auto decode = [&]() -> core::Result<WorkloadStateReply> {
    auto j = ParseObject(payload);
    if (!j) return core::Unexpected(j.error());
    WorkloadStateReply r;
    if (core::Error err = ReadBool(*j, "busy", &r.busy)) return core::Unexpected(err);
    if (core::Error err = ReadText(*j, "class", &r.workload_class)) return core::Unexpected(err);
    if (core::Error err = ReadText(*j, "detail", &r.detail)) return core::Unexpected(err);
    return r;
  };
  return ReplyResult(decode());
}

PluginsStoppedStatus StoppedStatusFor(std::vector<std::string> running_instance_ids) {
  PluginsStoppedStatus s;
  // Must be read before the move on the next line, which may leave the vector empty and so report
  // everything as stopped. One running id "a.1" gives false.
  s.all_stopped = running_instance_ids.empty();
  s.running_plugins = std::move(running_instance_ids);
  return s;
}

std::string EncodePluginsStoppedStatus(const PluginsStoppedStatus& status) {
  Json j = Json::object();
  j["all_stopped"] = status.all_stopped;
  j["stopped_plugins"] = TextArray(status.stopped_plugins);
  j["running_plugins"] = TextArray(status.running_plugins);
  return Dump(j);
}

// A bare array, unlike the object bodies of the list requests. An empty list would give "[]",
// which the client avoids by sending an empty body instead.
std::string EncodeMonitoredPlugins(const std::vector<std::string>& names) {
  return Dump(TextArray(names));
}

core::Result<PluginsStoppedStatus> DecodePluginsStoppedStatus(std::string_view payload) {
  auto decode = [&]() -> core::Result<PluginsStoppedStatus> {
    auto j = ParseObject(payload);
    if (!j) return core::Unexpected(j.error());
    PluginsStoppedStatus s;
    // Taken as sent and not worked out again from running_plugins, so the two are not checked
    // against each other.
    if (core::Error err = ReadBool(*j, "all_stopped", &s.all_stopped)) return core::Unexpected(err);
    if (core::Error err = ReadTextList(*j, "stopped_plugins", &s.stopped_plugins)) {
      return core::Unexpected(err);
    }
    if (core::Error err = ReadTextList(*j, "running_plugins", &s.running_plugins)) {
      return core::Unexpected(err);
    }
    return s;
  };
  return ReplyResult(decode());
}

std::string EncodeExpectedHostTransitionReply(const ExpectedHostTransitionReply& reply) {
  Json j = Json::object();
  j["active"] = reply.active;
  if (!reply.transition_id.empty()) j["transition_id"] = reply.transition_id;
  // Zero is left out and decodes back to the field's default.
  if (reply.revision != 0) j["revision"] = reply.revision;
  return Dump(j);
}

core::Result<ExpectedHostTransitionReply> DecodeExpectedHostTransitionReply(
    std::string_view payload) {
  auto decode = [&]() -> core::Result<ExpectedHostTransitionReply> {
    auto j = ParseObject(payload);
    if (!j) return core::Unexpected(j.error());
    ExpectedHostTransitionReply r;
    if (core::Error err = ReadBool(*j, "active", &r.active)) return core::Unexpected(err);
    if (core::Error err = ReadText(*j, "transition_id", &r.transition_id)) {
      return core::Unexpected(err);
    }
    // Read as unsigned to cover the full 64-bit range; a negative revision makes the reply
    // invalid.
    if (core::Error err = ReadUint64(*j, "revision", &r.revision)) return core::Unexpected(err);
    return r;
  };
  return ReplyResult(decode());
}

// --- errors ---------------------------------------------------------------

core::Error UnknownMethodError(std::string_view method) {
  return core::Errorf("unknown method topic: {}", method);
}

core::Error UnauthorizedExpectedHostTransitionCaller(std::string_view source) {
  // The source is quoted so that where it begins and ends is clear in the message.
  return core::Errorf("unauthorized expected host transition caller {}",
                      pluginidentity::Quote(source));
}

// A plain error without ErrInvalidInput as its cause, so it can be told by its text but not
// matched as invalid input; the same goes for the next function.
core::Error WorkloadStateNeedsPluginName() {
  return core::Error("get_workload_state requires a plugin name payload");
}

core::Error ClearPendingUpgradeNeedsPluginName() {
  return core::Error("clear_pending_upgrade requires a plugin name payload");
}

}  // namespace kelmoria::plugincontrol
