/*
 * Turns a Value tree into YAML text and back. EncodeYaml walks the tree with Emit, and DecodeYaml
 * loads nodes without aliases and walks them with FromNode. The two sides depend on each other:
 * texts are written in double quotes so that the reader takes them as texts, and plain scalars are
 * typed by their form in PlainScalar. Bytes that are no UTF-8 travel as !!binary in both
 * directions, for map keys as well as values.
 */
#include "config/yaml_value.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "config/text.h"
#include "config/yaml_load.h"

namespace kelmoria::config {

namespace {

bool IsUtf8(std::string_view s) {
  while (!s.empty()) {
    char32_t r;
    bool valid;
    s.remove_prefix(DecodeRune(s, &r, &valid));
    if (!valid) return false;
  }
  return true;
}

// A YAML text holds characters, not bytes: bytes that are no UTF-8 go as
// base64 tagged !!binary, which YAML readers decode to the bytes again.
void EmitText(YAML::Emitter& out, const std::string& s) {
  if (IsUtf8(s)) {
    // The quotes keep the type: without them the texts "true", "12" and "~" would read back as a
    // boolean, a number and null.
    out << YAML::DoubleQuoted << s;
  } else {
    out << YAML::Binary(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  }
}

void Emit(YAML::Emitter& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out << YAML::Null;
      break;
    case Value::Kind::kString:
      EmitText(out, *v.IfString());
      break;
    case Value::Kind::kInt:
      out << *v.IfInt();
      break;
    case Value::Kind::kDouble: {
      double d = *v.IfDouble();
      if (std::isnan(d)) {
        out << ".nan";
      } else if (std::isinf(d)) {
        out << (d > 0 ? ".inf" : "-.inf");
      } else {
        // fmt writes the shortest digits that give the same double. 3.0 comes out as "3" and needs
        // the ".0", while 1e+21 already has its "e".
        std::string text = fmt::format("{}", d);
        // A float must not read back as an integer.
        if (text.find_first_of(".eE") == std::string::npos) text += ".0";
        out << text;
      }
      break;
    }
    case Value::Kind::kBool:
      out << (*v.IfBool() ? "true" : "false");
      break;
    case Value::Kind::kDateTime:
      // PlainScalar knows no date form, so a date-time comes back from DecodeYaml as a text.
      out << v.IfDateTime()->ToString();
      break;
    case Value::Kind::kList:
      out << YAML::BeginSeq;
      for (const auto& item : *v.IfList()) Emit(out, item);
      out << YAML::EndSeq;
      break;
    case Value::Kind::kMap:
      out << YAML::BeginMap;
      for (const auto& [k, item] : *v.IfMap()) {
        out << YAML::Key;
        EmitText(out, k);
        out << YAML::Value;
        Emit(out, item);
      }
      out << YAML::EndMap;
      break;
  }
}

// The number forms of plain scalars, scanned by hand: scalars come from
// files and peers and may be long, and the library's regular expressions
// recurse once per repeated character.
bool IsDec(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsOct(char c) { return c >= '0' && c <= '7'; }

// How many characters from `i` on satisfy `is`.
size_t Span(std::string_view s, size_t i, bool (*is)(char)) {
  size_t n = 0;
  while (i + n < s.size() && is(s[i + n])) ++n;
  return n;
}

size_t SignLength(std::string_view s) { return !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0; }

// [-+]?[0-9]+
bool IsDecimalForm(std::string_view s) {
  const size_t sign = SignLength(s);
  // A sign alone has no digits and is no number, so "-" stays a text.
  const size_t digits = Span(s, sign, IsDec);
  return digits > 0 && sign + digits == s.size();
}

// `prefix` then one or more characters of `is`.
bool IsPrefixedForm(std::string_view s, std::string_view prefix, bool (*is)(char)) {
  if (!s.starts_with(prefix)) return false;
  const size_t digits = Span(s, prefix.size(), is);
  return digits > 0 && prefix.size() + digits == s.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloatForm(std::string_view s) {
  // In "-1.5e+3" the sign moves i to 1, the whole part to 2, the point and fraction to 4, the "e"
  // to 5, its sign to 6 and the exponent to 7, the length of the text. Anything left over fails
  // the last comparison.
  size_t i = SignLength(s);
  const size_t whole = Span(s, i, IsDec);
  i += whole;
  if (i < s.size() && s[i] == '.') {
    const size_t fraction = Span(s, i + 1, IsDec);
    // "1." and ".5" are numbers, but a point with no digit on either side is not.
    if (whole == 0 && fraction == 0) return false;
    i += 1 + fraction;
  } else if (whole == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    i += SignLength(s.substr(i));
    const size_t exponent = Span(s, i, IsDec);
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == s.size();
}

// The forms are tried from narrow to wide, and a form that matches but does not fit falls through.
// The decimal 99999999999999999999 exceeds 64 bits and becomes a double, while a hexadecimal
// number that is too large matches nothing further and stays a text.
Value PlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  // The sign is taken off by hand because from_chars accepts no "+", and no "-" for an unsigned
  // type. Nothing is returned if the number does not fit int64_t.
  auto as_int = [&](std::string_view digits, int base) -> std::optional<Value> {
    bool neg = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    if (!neg && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Value(static_cast<int64_t>(u));
    // The negative side reaches one further. For -9223372036854775808, u is 2^63; subtracting it
    // from 0 wraps to 2^63 again, and the cast turns that into the smallest int64_t.
    if (neg && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      return Value(static_cast<int64_t>(0 - u));
    }
    return std::nullopt;
  };
  if (IsDecimalForm(s)) {
    if (auto v = as_int(s, 10)) return *v;
  }
  if (IsPrefixedForm(s, "0x", IsHex)) {
    // The prefix has to come first, so "-0x1F" is not a number here and stays a text.
    if (auto v = as_int(std::string_view(s).substr(2), 16)) return *v;
  }
  if (IsPrefixedForm(s, "0o", IsOct)) {
    if (auto v = as_int(std::string_view(s).substr(2), 8)) return *v;
  }
  if (IsFloatForm(s)) return Value(std::strtod(s.c_str(), nullptr));
  if (s == ".inf" || s == "+.inf" || s == ".Inf" || s == ".INF")
    return Value(std::numeric_limits<double>::infinity());
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF")
    return Value(-std::numeric_limits<double>::infinity());
  if (s == ".nan" || s == ".NaN" || s == ".NAN")
    return Value(std::numeric_limits<double>::quiet_NaN());
  return Value(s);
}

// The bytes of a !!binary scalar; nullopt for any other node.
std::optional<std::string> BinaryBytes(const YAML::Node& node) {
  if (!node.IsScalar() || node.Tag() != kBinaryTag) return std::nullopt;
  const YAML::Binary bytes = node.as<YAML::Binary>();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Keys are always texts: a plain 1 and a quoted "1" give the same key, with no typing by
// PlainScalar.
std::string KeyText(const YAML::Node& key) {
  if (auto bytes = BinaryBytes(key)) return std::move(*bytes);
  return key.Scalar();
}

Value FromNode(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return Value();
    case YAML::NodeType::Scalar:
      // The tags are checked before the form, so a quoted "12" or a binary scalar never reaches
      // PlainScalar.
      if (auto bytes = BinaryBytes(node)) return Value(std::move(*bytes));
      // A quoted scalar carries the non-specific tag "!": always a text.
      if (node.Tag() == "!") return Value(node.Scalar());
      return PlainScalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      Value::List items;
      for (const auto& item : node) items.push_back(FromNode(item));
      return Value(std::move(items));
    }
    case YAML::NodeType::Map: {
      Value::Map items;
      // A key that comes up again overwrites the value stored before it.
      for (const auto& kv : node) items[KeyText(kv.first)] = FromNode(kv.second);
      return Value(std::move(items));
    }
  }
  return Value();
}

}  // namespace

core::Result<std::string> EncodeYaml(const Value& value) {
  YAML::Emitter out;
  Emit(out, value);
  // The emitter remembers a failure and ignores later output, so one check after the whole walk is
  // enough.
  if (!out.good()) return core::Unexpected(core::Error(out.GetLastError()));
  std::string text = out.c_str();
  text += '\n';
  return text;
}

core::Result<Value> DecodeYaml(std::string_view text) {
  try {
    return FromNode(LoadYamlWithoutAliases(text));
  } catch (const std::exception& e) {
    // Syntax errors, refused aliases and failed conversions during the walk all arrive as
    // exceptions; here they become the returned Error.
    return core::Unexpected(core::Error(e.what()));
  }
}

}  // namespace kelmoria::config
