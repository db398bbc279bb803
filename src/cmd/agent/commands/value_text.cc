/*
 * Converts text into typed config values and config values back into text. ConvertValue tries the
 * boolean words, then a decimal integer, then a floating-point literal, and keeps the trimmed text
 * as a string when none fits, so a failed parse is not an error. The parsers report failure with
 * nullopt, which is what lets the next one try. FormatValue goes the other way, calling itself for
 * the items of lists and maps.
 */
#include "cmd/agent/commands/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

#include "config/text.h"
#include "core/ascii.h"

namespace kelmoria::commands {

namespace {

// The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined
// behaviour.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

// Takes an optional sign and plain digits only; empty text, a lone sign, an underscore or a value
// outside int64 gives nullopt.
std::optional<int64_t> ParseDecimalInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With
    // 1844674407370955161 so far, a next digit of 5 still fits and 6 is refused.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    // The magnitude of the smallest int64 is one more than the largest positive value, so it
    // cannot be cast and then negated.
    if (magnitude == kMaxPositive + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Underscores may only stand between two digits, or between a base prefix
// and a digit.
bool UnderscoresOk(std::string_view number, bool hex) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (hex) {
    i = 2;
    // Counting the prefix as a digit lets 0x_1p0 pass, while a leading underscore as in _1 fails.
    saw = '0';
  }
  for (; i < number.size(); ++i) {
    char c = number[i];
    if (IsDigit(c) || (hex && IsHexDigit(c))) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      // An underscore must be followed by a digit, so 1_.5 and 1_e5 are refused here.
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// A floating-point literal without its sign: a decimal mantissa with an
// optional e exponent, or 0x, a hexadecimal mantissa and a required p
// exponent. Returns the digits with underscores removed and the prefix cut,
// ready for from_chars.
std::optional<std::string> FloatLiteralDigits(std::string_view s, bool* hex) {
  *hex = s.size() > 2 && s[0] == '0' && Lower(s[1]) == 'x';
  // In hexadecimal e is itself a mantissa digit, so only p can start the exponent.
  const char exp_char = *hex ? 'p' : 'e';
  size_t i = *hex ? 2 : 0;
  bool saw_digit = false;
  bool saw_dot = false;
  bool has_underscore = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      has_underscore = true;
    } else if (c == '.') {
      if (saw_dot) return std::nullopt;
      saw_dot = true;
    } else if (*hex ? IsHexDigit(c) : IsDigit(c)) {
      saw_digit = true;
    } else {
      break;
    }
  }
  if (!saw_digit) return std::nullopt;
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool exp_digit = false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        has_underscore = true;
      } else {
        exp_digit = true;
      }
    }
    if (!exp_digit) return std::nullopt;
  } else if (*hex) {
    // Without a p exponent, 0x10 is no float, and ConvertValue leaves it a string.
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Checks the original text, because the underscores and the prefix are gone from the result.
  if (has_underscore && !UnderscoresOk(s, *hex)) return std::nullopt;
  std::string digits;
  for (char c : s.substr(*hex ? 2 : 0)) {
    if (c != '_') digits.push_back(c);
  }
  return digits;
}

// The sign is cut here because from_chars accepts no leading plus; multiplying by it at the end
// also keeps negative zero.
std::optional<double> ParseFloatLiteral(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (core::EqualFoldAscii(s, "inf") || core::EqualFoldAscii(s, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (core::EqualFoldAscii(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  bool hex = false;
  std::optional<std::string> digits = FloatLiteralDigits(s, &hex);
  if (!digits) return std::nullopt;
  double value = 0;
  const char* first = digits->data();
  const char* last = first + digits->size();
  auto [end, ec] = std::from_chars(first, last, value,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  // An out-of-range literal such as 1e400 fails here.
  if (ec != std::errc() || end != last) return std::nullopt;
  return sign * value;
}

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";
  char buf[64];
  // The shortest digits in scientific form tell the decimal exponent.
  auto sci = std::to_chars(buf, buf + sizeof buf - 1, d, std::chars_format::scientific);
  *sci.ptr = '\0';
  std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  // atoi needs the terminator written above, as to_chars adds none.
  const int exponent = std::atoi(buf + text.find('e') + 1);
  // 100000 has exponent 5 and prints in full; 1234567 has exponent 6 and prints as 1.234567e+06.
  if (d == 0 || (exponent >= -4 && exponent < 6)) {
    char fixed[64];
    auto f = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed);
    return std::string(fixed, f.ptr);
  }
  return std::string(text);
}

}  // namespace

config::Value ConvertValue(std::string_view text) {
  std::string_view s = config::TrimSpace(text);
  if (s == "true") return config::Value(true);
  if (s == "false") return config::Value(false);
  // Integers must come before floats, which would also accept 42. One too large for int64 falls
  // through and becomes a double, as does 1_000.
  if (std::optional<int64_t> i = ParseDecimalInt(s)) return config::Value(*i);
  if (std::optional<double> d = ParseFloatLiteral(s)) return config::Value(*d);
  return config::Value(std::string(s));
}

std::string FormatValue(const config::Value& value) {
  using Kind = config::Value::Kind;
  switch (value.kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kString:
      // Strings are not quoted, so the string true and the boolean true look the same.
      return *value.IfString();
    case Kind::kInt:
      return std::to_string(*value.IfInt());
    case Kind::kDouble:
      return FormatDouble(*value.IfDouble());
    case Kind::kBool:
      return *value.IfBool() ? "true" : "false";
    case Kind::kDateTime:
      return value.IfDateTime()->ToString();
    case Kind::kList: {
      std::string out = "[";
      bool first = true;
      for (const config::Value& item : *value.IfList()) {
        if (!first) out.push_back(' ');
        first = false;
        out += FormatValue(item);
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : *value.IfMap()) {
        if (!first) out.push_back(' ');
        first = false;
        // Nested values expand in place, for example map[a:1 b:[x y]], with keys in the map's
        // iteration order.
        out += key + ":" + FormatValue(item);
      }
      return out + "]";
    }
  }
  return "";
}

}  // namespace kelmoria::commands
