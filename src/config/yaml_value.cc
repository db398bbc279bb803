#include "config/yaml_value.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <regex>

#include <fmt/format.h>

namespace kelmoria::config {

namespace {

void Emit(YAML::Emitter& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out << YAML::Null;
      break;
    case Value::Kind::kString:
      out << YAML::DoubleQuoted << *v.IfString();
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
        out << YAML::Key << YAML::DoubleQuoted << k << YAML::Value;
        Emit(out, item);
      }
      out << YAML::EndMap;
      break;
  }
}

Value PlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  static const std::regex kInt("[-+]?[0-9]+");
  static const std::regex kHex("0x[0-9a-fA-F]+");
  static const std::regex kOct("0o[0-7]+");
  static const std::regex kFloat("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  auto as_int = [&](std::string_view digits, int base) -> std::optional<Value> {
    bool neg = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    if (!neg && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(static_cast<int64_t>(u));
    if (neg && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      return Value(static_cast<int64_t>(0 - u));
    }
    return std::nullopt;
  };
  if (std::regex_match(s, kInt)) {
    if (auto v = as_int(s, 10)) return *v;
  }
  if (std::regex_match(s, kHex)) {
    if (auto v = as_int(std::string_view(s).substr(2), 16)) return *v;
  }
  if (std::regex_match(s, kOct)) {
    if (auto v = as_int(std::string_view(s).substr(2), 8)) return *v;
  }
  if (std::regex_match(s, kFloat)) return Value(std::strtod(s.c_str(), nullptr));
  if (s == ".inf" || s == "+.inf" || s == ".Inf" || s == ".INF") return Value(std::numeric_limits<double>::infinity());
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return Value(-std::numeric_limits<double>::infinity());
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
  return Value(s);
}

Value FromNode(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return Value();
    case YAML::NodeType::Scalar:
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
      for (const auto& kv : node) items[kv.first.Scalar()] = FromNode(kv.second);
      return Value(std::move(items));
    }
  }
  return Value();
}

}  // namespace

core::Result<std::string> EncodeYaml(const Value& value) {
  YAML::Emitter out;
  Emit(out, value);
  if (!out.good()) return core::Unexpected(core::Error(out.GetLastError()));
  std::string text = out.c_str();
  text += '\n';
  return text;
}

core::Result<Value> DecodeYaml(std::string_view text) {
  try {
    return FromNode(YAML::Load(std::string(text)));
  } catch (const std::exception& e) {
    return core::Unexpected(core::Error(e.what()));
  }
}

}  // namespace kelmoria::config
