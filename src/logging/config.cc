/*
 * Builds the default logging settings and turns loosely typed option values into the integers,
 * booleans and file settings the outputs need. ParseFileConfig starts from the defaults in
 * FileOutputConfig, requires a text path, then runs the other options through CoerceInt and
 * CoerceBool. Both coercers settle the value with Resolve first and write their result only on
 * success, which is what lets a refused option leave its default in place.
 */
#include "logging/config.h"

#include <cctype>
#include <charconv>
#include <cstdint>

namespace kelmoria::logging {

namespace {

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.level = "info";
  c.format = "text";
  c.outputs.push_back(OutputConfig{"stderr", {}});
  return c;
}

bool CoerceInt(const Value& value, int64_t* out) {
  Value v = value.Resolve();
  switch (v.kind()) {
    case Value::Kind::kInt64:
      *out = v.AsInt64();
      return true;
    case Value::Kind::kUint64:
      // The comparison comes before the cast because a number above INT64_MAX would turn negative
      // in an int64_t.
      if (v.AsUint64() > static_cast<uint64_t>(INT64_MAX)) return false;
      *out = static_cast<int64_t>(v.AsUint64());
      return true;
    case Value::Kind::kString: {
      std::string_view s = Trim(v.AsString());
      bool negative = false;
      if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
      }
      if (s.empty()) return false;
      // The sign is already off, so a second one, as in "+-2", fails here, and so do inner blanks
      // and exponents.
      for (char c : s) {
        if (c < '0' || c > '9') return false;
      }
      uint64_t magnitude = 0;
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
      if (ec != std::errc() || ptr != s.data() + s.size()) return false;
      // The negative side reaches one further: "-9223372036854775808" has magnitude 2^63 and
      // passes, while the same digits without the sign are refused. Subtracting from 0 in uint64_t
      // avoids negating a signed value that has no positive counterpart.
      uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
      if (magnitude > limit) return false;
      *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
      return true;
    }
    default:
      return false;
  }
}

bool CoerceBool(const Value& value, bool* out) {
  Value v = value.Resolve();
  if (v.kind() == Value::Kind::kBool) {
    *out = v.AsBool();
    return true;
  }
  if (v.kind() != Value::Kind::kString) return false;
  std::string_view s = Trim(v.AsString());
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) {
      *out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

core::Result<FileOutputConfig> ParseFileConfig(const std::map<std::string, Value>& options) {
  FileOutputConfig fc;
  auto path = options.find("path");
  // Only the kind is checked, so an empty text passes.
  if (path == options.end() || path->second.Resolve().kind() != Value::Kind::kString) {
    return core::Unexpected(core::Error("file output requires 'path' parameter"));
  }
  fc.path = path->second.Resolve().AsString();
  auto read_int = [&](const char* key, int64_t* field) {
    auto it = options.find(key);
    int64_t n = 0;
    if (it != options.end() && CoerceInt(it->second, &n)) *field = n;
  };
  read_int("max_size", &fc.max_size);
  read_int("max_age", &fc.max_age);
  read_int("max_files", &fc.max_files);
  auto compress = options.find("compress");
  bool b = false;
  if (compress != options.end() && CoerceBool(compress->second, &b)) fc.compress = b;
  return fc;
}

}  // namespace kelmoria::logging
