#include "modules/config/reader_access.h"

#include "core/ascii.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::config {

namespace {

using kelmoria::config::Value;

constexpr char kTrustedPlugin[] = "api-gateway";
constexpr std::string_view kDeploymentKeys[] = {"api_gateway.uem_deployment_key",
                                                "uem_deployment_key"};
constexpr std::string_view kRedacted = "REDACTED";

bool IsSchemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool IsScheme(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!IsSchemeChar(s[i], i == 0)) return false;
  }
  return true;
}

// `path` names the value; a section's entries are looked at by their own
// paths below it, so the key is found however the read was spelled.
Value Restrict(const std::string& path, const Value& value) {
  if (const std::string* text = value.IfString()) return Value(RedactUserInfo(*text));
  if (const Value::List* list = value.IfList()) {
    Value::List out;
    out.reserve(list->size());
    for (const Value& item : *list) out.push_back(Restrict(path, item));
    return Value(std::move(out));
  }
  if (const Value::Map* map = value.IfMap()) {
    Value::Map out;
    for (const auto& [name, item] : *map) {
      std::string below = path + "." + name;
      if (IsDeploymentKey(below)) continue;
      out.emplace(name, Restrict(below, item));
    }
    return Value(std::move(out));
  }
  return value;
}

}  // namespace

bool ReadsEverything(std::string_view source) {
  return !pluginidentity::IsPluginSource(source) ||
         pluginidentity::BelongsTo(source, kTrustedPlugin);
}

bool IsDeploymentKey(std::string_view key) {
  for (std::string_view k : kDeploymentKeys) {
    if (core::EqualFoldAscii(key, k)) return true;
  }
  return false;
}

Value ForRestrictedReader(std::string_view key, const Value& value) {
  return Restrict(std::string(key), value);
}

std::string RedactUserInfo(std::string_view text) {
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || !IsScheme(text.substr(0, scheme_end)))
    return std::string(text);
  const size_t start = scheme_end + 3;
  const std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::string(text);
  std::string out(text.substr(0, start));
  out += kRedacted;
  if (authority.substr(0, at).find(':') != std::string_view::npos) {
    out += ':';
    out += kRedacted;
  }
  out += text.substr(start + at);
  return out;
}

}  // namespace kelmoria::modules::config
