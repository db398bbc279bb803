/*
 * Builds and takes apart the text form of an instance identity, and makes rejected text printable.
 * IsValidPart holds the one character rule; Format and Parse both apply it, so whatever Format
 * builds, Parse splits back into the same two parts. BelongsTo and IsPluginSource only ask Parse,
 * and Quote serves its error text.
 */
#include "pluginidentity/pluginidentity.h"

#include <fmt/format.h>

namespace kelmoria::pluginidentity {

const core::Error& ErrInvalidInstanceIdentity() {
  // Allocated once and never freed, so the returned reference stays valid even while static
  // objects are destroyed.
  static const core::Error* err = new core::Error("invalid plugin instance identity");
  return *err;
}

bool IsValidPart(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    // Explicit ranges keep the rule independent of the locale. The dot is left out on purpose: it
    // may only stand between the two parts.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

core::Result<std::string> Format(std::string_view plugin_name, std::string_view instance) {
  if (!IsValidPart(plugin_name) || !IsValidPart(instance))
    return core::Unexpected(ErrInvalidInstanceIdentity());
  std::string id(plugin_name);
  id += '.';
  id += instance;
  return id;
}

core::Result<std::pair<std::string, std::string>> Parse(std::string_view identity) {
  // Splitting at the first dot is enough: "a.b.c" gives "a" and "b.c", and the second part fails
  // on its dot.
  auto dot = identity.find('.');
  if (dot != std::string_view::npos) {
    auto name = identity.substr(0, dot);
    auto instance = identity.substr(dot + 1);
    if (IsValidPart(name) && IsValidPart(instance))
      return std::make_pair(std::string(name), std::string(instance));
  }
  return core::Unexpected(
      core::Error(fmt::format("{}: {}", ErrInvalidInstanceIdentity(), Quote(identity)),
                  ErrInvalidInstanceIdentity()));
}

bool BelongsTo(std::string_view identity, std::string_view plugin_name) {
  auto parsed = Parse(identity);
  return parsed && parsed->first == plugin_name;
}

bool IsPluginSource(std::string_view source) { return Parse(source).has_value(); }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        // Continues the for loop, not the switch, so the byte skips the generic handling below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Pass valid UTF-8 sequences through; escape stray bytes.
      int len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
      // The length check runs first, so a sequence cut off at the end never reads past the text.
      bool valid = len > 0 && i + len <= s.size();
      for (int k = 1; valid && k < len; ++k)
        valid = (static_cast<unsigned char>(s[i + k]) >> 6) == 0x2;
      if (valid) {
        out.append(s.substr(i, len));
        // The loop's own ++i adds the remaining step.
        i += len - 1;
      } else {
        out += fmt::format("\\x{:02x}", c);
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace kelmoria::pluginidentity
