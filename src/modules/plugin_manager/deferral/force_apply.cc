/*
 * Carries out a bus command to apply a parked change at once instead of waiting for idle plugins
 * or a deadline. A frame is split and its envelope decoded, the envelope's source is compared with
 * the instance id the runtime reports for the gateway plugin, and only then is the payload decoded
 * and handed to the deferral engine. The reconcile mutex is held from that comparison until the
 * engine returns. Each stage returns an error that HandleFrame logs, so a rejected command leaves
 * a log record and no change.
 */
#include "modules/plugin_manager/deferral/force_apply.h"

#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "logging/operational.h"
#include "plugincontrol/client.h"
#include "plugincontrol/names.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::plugin_manager {
namespace {

using Json = nlohmann::json;

// Puts the shared "invalid command payload" text before the detail and passes the sentinel along
// with it. Text from parsers goes in as an argument to "{}", never as the format, because braces
// in it would be read as placeholders.
template <typename... Args>
core::Error Invalid(fmt::format_string<Args...> format, Args&&... args) {
  const core::Error& sentinel = ErrForceApplyInvalidPayload();
  return core::Error(
      fmt::format("{}: {}", sentinel.Message(), fmt::format(format, std::forward<Args>(args)...)),
      sentinel);
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first JSON value of `s` ends, found by bracket and string
// matching alone; the parser then judges the value itself. A value that
// never closes runs to the end, so the parser sees what is wrong with it.
size_t FirstValueEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsJsonSpace(s[i])) ++i;
  // Blank input yields its full length, so the parser is given the blanks and reports the error.
  if (i == s.size()) return i;
  auto skip_string = [&](size_t j) {  // j at the opening quote
    for (++j; j < s.size(); ++j) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      // If the backslash is the last character, the loop ends and the whole length is returned.
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == '"') {
        return j + 1;
      }
    }
    return s.size();
  };
  if (s[i] == '"') return skip_string(i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both kinds of bracket, so "{]" also counts as closed; the parser rejects
    // it later. Strings are skipped whole, so in {"a":"}"} x the brace in quotes is ignored and
    // the value ends at offset 9.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skip_string(i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  // A number or word ends at a blank, quote, comma or bracket. For "1 2" the end is 1, and the
  // caller then refuses the 2 as trailing content.
  while (i < s.size() && !IsJsonSpace(s[i]) &&
         std::string_view("{}[],\"").find(s[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

// One code point at the front or the back of valid UTF-8 (the JSON parser
// has checked it).
char32_t FirstCodePoint(std::string_view s) {
  // The text must not be empty. The first byte gives the length, and the mask keeps its payload
  // bits: E2 80 89 has length 3, 0x7F >> 3 is 0x0F, which leaves 2, and the next two bytes extend
  // that to 0x2009.
  auto c = static_cast<unsigned char>(s[0]);
  int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (int k = 1; k < n && k < static_cast<int>(s.size()); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  }
  return cp;
}
// Steps back over continuation bytes (10xxxxxx) to the start of the last character. Empty text
// would make the index wrap around, so the caller checks for that first.
char32_t LastCodePoint(std::string_view s) {
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return FirstCodePoint(s.substr(i));
}

// The Unicode White_Space property.
bool IsUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Null fields are skipped and keep their initial value, which leaves it to the checks in
// DecodeForceApplyPayload to refuse an empty name or id. An unknown key is an error, so a
// misspelled field is not silently ignored.
core::Error DecodeCommandObject(const Json& j, ForceApplyCommand* out) {
  if (j.is_null()) return core::Error();  // every field left empty
  if (!j.is_object()) return core::Error("command must be a JSON object");
  for (const auto& [key, value] : j.items()) {
    if (key == "schema_version") {
      if (value.is_null()) continue;
      if (!value.is_number_integer())
        return core::Error("field \"schema_version\" must be an integer");
      // A larger unsigned value would not fit the signed field and would change in the conversion.
      if (value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX) {
        return core::Error("field \"schema_version\" is out of range");
      }
      out->schema_version = value.get<int64_t>();
    } else if (key == "plugin_name" || key == "deferral_id") {
      if (value.is_null()) continue;
      if (!value.is_string())
        return core::Errorf("field {} must be a string", pluginidentity::Quote(key));
      (key == "plugin_name" ? out->plugin_name : out->deferral_id) = value.get<std::string>();
    } else {
      return core::Errorf("unknown field {}", pluginidentity::Quote(key));
    }
  }
  return core::Error();
}

}  // namespace

// The three sentinels are allocated once and never freed, so the references stay valid even while
// other static objects are being destroyed at exit.
const core::Error& ErrForceApplyUnauthenticated() {
  static const core::Error* e =
      new core::Error("plugin force apply: unauthenticated command source");
  return *e;
}
const core::Error& ErrForceApplyInvalidPayload() {
  static const core::Error* e = new core::Error("plugin force apply: invalid command payload");
  return *e;
}
const core::Error& ErrForceApplyStaleDeferral() {
  static const core::Error* e = new core::Error("plugin force apply: deferral ID is not current");
  return *e;
}

core::Result<bus::v1::Envelope> DecodeForceApplyFrame(std::string_view frame) {
  auto parts = bus::v1::SplitFrame(frame);
  // The topic is compared before the envelope is decoded, so a frame for another topic is refused
  // without looking further.
  if (!parts || parts->topic != kForceApplyTopic) {
    return core::Unexpected(Invalid("unexpected bus frame or topic"));
  }
  auto envelope = bus::v1::DecodeEnvelope(parts->envelope);
  if (!envelope) return core::Unexpected(Invalid("decode bus envelope: {}", envelope.error()));
  return envelope;
}

// Accepts the plain 36-character form, the same with a urn:uuid: prefix or in braces, and 32 hex
// digits without hyphens. All of them are reduced to the same 16 raw bytes.
core::Result<std::string> ParseUuid(std::string_view text) {
  std::string_view s = text;
  switch (s.size()) {
    case 36:
      break;
    case 45:  // urn:uuid:xxxxxxxx-...
      if (!core::EqualFoldAscii(s.substr(0, 9), "urn:uuid:"))
        return core::Unexpected(core::Error("invalid UUID format"));
      s.remove_prefix(9);
      break;
    case 38:  // {xxxxxxxx-...}
      if (s.front() != '{' || s.back() != '}')
        return core::Unexpected(core::Error("invalid UUID format"));
      s = s.substr(1, 36);
      break;
    case 32:
      break;
    default:
      return core::Unexpected(core::Errorf("invalid UUID length: {}", text.size()));
  }
  std::string bytes;
  bytes.reserve(16);
  const bool hyphens = s.size() == 36;
  size_t i = 0;
  while (i < s.size()) {
    // The groups between the hyphens have 8, 4, 4, 4 and 12 digits. All are even, so a pair of
    // digits never straddles a hyphen.
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return core::Unexpected(core::Error("invalid UUID format"));
      ++i;
      continue;
    }
    int hi = HexValue(s[i]);
    int lo = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
    if (hi < 0 || lo < 0) return core::Unexpected(core::Error("invalid UUID format"));
    bytes.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return bytes;
}

// The size limits come first, so an oversized payload is never parsed. The value is cut out before
// parsing so that content behind it gets its own error message.
core::Result<ForceApplyCommand> DecodeForceApplyPayload(std::string_view payload) {
  if (payload.empty() || payload.size() > kMaxForceApplyPayload) {
    return core::Unexpected(Invalid("payload size is outside bounds"));
  }
  size_t end = FirstValueEnd(payload);
  ForceApplyCommand cmd;
  try {
    Json j = Json::parse(payload.substr(0, end));
    if (core::Error err = DecodeCommandObject(j, &cmd)) return core::Unexpected(Invalid("{}", err));
  } catch (const Json::exception& e) {
    return core::Unexpected(Invalid("{}", e.what()));
  }
  for (size_t i = end; i < payload.size(); ++i) {
    if (!IsJsonSpace(payload[i])) return core::Unexpected(Invalid("payload has trailing content"));
  }
  const std::string& name = cmd.plugin_name;
  // The empty check must stand before the code point helpers, which read the first and last byte.
  // The length limit counts bytes, not characters.
  if (cmd.schema_version != 1 || name.empty() || name.size() > kMaxForceApplyPluginName ||
      IsUnicodeSpace(FirstCodePoint(name)) || IsUnicodeSpace(LastCodePoint(name))) {
    return core::Unexpected(Invalid("unsupported schema or plugin name"));
  }
  // Only the form of the id is checked here; the command keeps the text as it was sent, and
  // whether it is current is for the engine to say.
  if (auto uuid = ParseUuid(cmd.deferral_id); !uuid) {
    return core::Unexpected(Invalid("deferral ID: {}", uuid.error()));
  }
  return cmd;
}

// The engine and the mutex are held by reference and must outlive the handler.
ForceApplyHandler::ForceApplyHandler(std::shared_ptr<core::MessageBus> bus, DeferralEngine& engine,
                                     core::Mutex& reconcile_mu, logging::Logger log,
                                     std::chrono::nanoseconds request_timeout)
    : bus_(std::move(bus)),
      engine_(engine),
      reconcile_mu_(reconcile_mu),
      log_(std::move(log)),
      request_timeout_(request_timeout) {}

// The source is checked before the payload is decoded, so an unknown sender gets the same error
// whatever it sent. A missing envelope, a blank command id, a missing bus and a failed look-up all
// count as unauthenticated.
core::Error ForceApplyHandler::HandleEnvelope(const bus::v1::Envelope* envelope) {
  if (envelope == nullptr) return ErrForceApplyUnauthenticated();
  auto id = envelope->metadata.find(kCommandIdKey);
  if (id == envelope->metadata.end() ||
      id->second.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
    return ErrForceApplyUnauthenticated();
  }

  // Held until the return, across the bus request as well, so no other holder of this mutex can
  // reconcile between the check of the sender and the apply. A slow look-up therefore delays
  // reconciling too.
  core::MutexLock reconcile(reconcile_mu_);
  if (!bus_) return ErrForceApplyUnauthenticated();
  plugincontrol::ControlClient client(bus_, plugincontrol::kSourcePluginManager);
  auto gateway = client.GetPluginInstanceId(kApiGatewayPlugin, request_timeout_);
  // An empty instance id is refused on its own, since it would otherwise equal an empty source.
  if (!gateway || gateway->instance_id.empty() || gateway->instance_id != envelope->source) {
    return ErrForceApplyUnauthenticated();
  }
  auto cmd = DecodeForceApplyPayload(envelope->payload);
  if (!cmd) return cmd.error();
  // Only a stale id is reported as an error; every other outcome of the engine counts as a handled
  // command.
  if (engine_.ForceApply(cmd->plugin_name, cmd->deferral_id) ==
      DeferralEngine::ForceOutcome::kStale) {
    return ErrForceApplyStaleDeferral();
  }
  return core::Error();
}

// Nothing is returned to the caller: a rejection ends here as one log entry with the underlying
// error as its detail.
void ForceApplyHandler::HandleFrame(std::string_view frame) {
  core::Error err;
  if (auto envelope = DecodeForceApplyFrame(frame); !envelope) {
    err = envelope.error();
  } else {
    err = HandleEnvelope(&*envelope);
  }
  if (err) {
    logging::LogDegradation(
        log_, "plugin force-apply command rejected",
        "the command failed authentication, identity fencing, or strict decoding",
        "re-read current plugin state and submit through the authenticated API gateway route",
        "plugin force-apply rejection details", err);
  }
}

}  // namespace kelmoria::modules::plugin_manager
