/*
 * Turns the text of the main configuration file into a flat map of settings. The text is split
 * into lines that are views into the caller's buffer, each line is cut at its first "=", its key
 * is mapped from an alias and lower-cased, and a last pass takes the quotes off the collected
 * values. One overlong line fails the whole parse, so no partial map comes back.
 */
#include "config/main_file.h"

#include <fmt/format.h>

#include "config/text.h"

namespace kelmoria::config {

const core::Error& ErrLineTooLong() {
  // Allocated once and never freed, so the reference stays valid during program exit too.
  static const core::Error* err = new core::Error("line too long");
  return *err;
}

core::Result<std::vector<std::string_view>> ScanLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  size_t number = 0;
  while (start < text.size()) {
    ++number;
    const size_t nl = text.find('\n', start);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    // `end` lies past the newline, so the newline counts: 65535 bytes plus "\n" pass, 65536 plus
    // "\n" fail.
    if (end - start > kMaxLineBytes) {
      return core::Unexpected(core::Error(
          fmt::format("line {} is longer than {} bytes", number, kMaxLineBytes), ErrLineTooLong()));
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // Without a newline the "\r" is not part of an ending and stays: a final "a\r" keeps both
    // bytes.
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    start = end;
  }
  return lines;
}

std::string_view AliasedKey(std::string_view key) {
  if (key == "UEM_HOST") return "api_gateway.UEM_HOST";
  if (key == "UEM_DEPLOYMENT_KEY") return "api_gateway.UEM_DEPLOYMENT_KEY";
  return key;
}

core::Result<Value::Map> ParseMainConfig(std::string_view text) {
  if (text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());
  auto lines = ScanLines(text);
  if (!lines) return core::Unexpected(lines.error());
  Value::Map flat;
  for (std::string_view raw : *lines) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = TrimSpace(line.substr(0, eq));
    const std::string_view value = TrimSpace(line.substr(eq + 1));
    // Lower-cased here rather than when merging, so that the last of
    // several spellings of one key is the one that counts.
    flat.insert_or_assign(LowerCase(AliasedKey(key)), Value(value));
  }
  return StripQuotes(flat);
}

Value::Map StripQuotes(const Value::Map& map) {
  Value::Map out;
  for (const auto& [key, value] : map) {
    if (const std::string* s = value.IfString()) {
      // Text that is not a complete literal falls through to the plain copy below.
      if (auto unquoted = UnquoteLiteral(*s)) {
        out.emplace(key, Value(std::move(*unquoted)));
        continue;
      }
    } else if (const Value::Map* nested = value.IfMap()) {
      out.emplace(key, Value(StripQuotes(*nested)));
      continue;
    }
    out.emplace(key, value);
  }
  return out;
}

}  // namespace kelmoria::config
