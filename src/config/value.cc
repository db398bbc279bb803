/*
 * Renders stored values as text, compares them and folds the case of their keys. Rendering and key
 * folding recurse through nested lists and maps, and comparison follows the same nesting, so a
 * whole tree is handled by one call. Texts are rendered without quotes, which means the result
 * cannot always be read back as the same value. Nothing is changed in place: key folding builds
 * new containers around the old contents.
 */
#include "config/value.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "config/text.h"

namespace kelmoria::config {

std::string DateTime::ToString() const {
  std::string out;
  if (date) out += fmt::format("{:04d}-{:02d}-{:02d}", date->year, date->month, date->day);
  if (time) {
    if (date) out.push_back('T');
    out += fmt::format("{:02d}:{:02d}:{:02d}", time->hour, time->minute, time->second);
    // The fraction is padded to nine digits before trailing zeros are dropped: 500000000 gives
    // ".5" and 5000000 gives ".005". The zero test also keeps the loop from emptying the string.
    if (time->nanosecond != 0) {
      std::string frac = fmt::format("{:09d}", time->nanosecond);
      while (frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
  }
  if (date && time && offset_minutes) {
    const int off = *offset_minutes;
    if (off == 0) {
      out.push_back('Z');
    } else {
      // The sign is split off first, because / and % on a negative number would make both parts
      // negative: -330 becomes "-05:30".
      const int abs = off < 0 ? -off : off;
      out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', abs / 60, abs % 60);
    }
  }
  return out;
}

// The pointer is borrowed from the shared list, so it is valid only while some Value still holds
// that list.
const Value::List* Value::IfList() const {
  const auto* p = std::get_if<std::shared_ptr<const List>>(&v_);
  return p ? p->get() : nullptr;
}

const Value::Map* Value::IfMap() const {
  const auto* p = std::get_if<std::shared_ptr<const Map>>(&v_);
  return p ? p->get() : nullptr;
}

std::string_view Value::TypeName() const {
  switch (kind()) {
    case Kind::kNull:
      return "nil";
    case Kind::kString:
      return "string";
    case Kind::kInt:
      return "int64";
    case Kind::kDouble:
      return "float64";
    case Kind::kBool:
      return "bool";
    case Kind::kDateTime:
      return "datetime";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
  }
  return "unknown";
}

namespace {

std::string PlainDecimal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";
  // Shortest round-trip digits in fixed notation; the largest doubles need
  // a little over 300 characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, end);
}

}  // namespace

std::string Value::ToText() const {
  switch (kind()) {
    case Kind::kNull:
      return "";
    case Kind::kString:
      return *IfString();
    case Kind::kInt:
      return std::to_string(*IfInt());
    case Kind::kDouble:
      return PlainDecimal(*IfDouble());
    case Kind::kBool:
      return *IfBool() ? "true" : "false";
    case Kind::kDateTime:
      return IfDateTime()->ToString();
    case Kind::kList: {
      std::string out = "[";
      bool first = true;
      // Items are joined by a blank without quotes, so the list of "a" and "b" and the list of the
      // single text "a b" both give "[a b]".
      for (const Value& item : *IfList()) {
        if (!first) out.push_back(' ');
        first = false;
        out += item.ToText();
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, item] : *IfMap()) {
        if (!first) out.push_back(' ');
        first = false;
        out += k + ":" + item.ToText();
      }
      return out + "]";
    }
  }
  return "";
}

// Kinds must match first, so the integer 1 and the text "1" differ. Lists and maps go through
// their contents, as comparing v_ directly would compare the addresses in the shared pointers.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kList:
      return *a.IfList() == *b.IfList();
    case Value::Kind::kMap:
      return *a.IfMap() == *b.IfMap();
    default:
      return a.v_ == b.v_;
  }
}

Value LowerKeys(const Value& value) {
  if (const Value::Map* m = value.IfMap()) {
    Value::Map out;
    // Keys that differ only in case collapse into one. The map runs in byte order, so of "Level"
    // and "level" the second is stored last and wins.
    for (const auto& [k, v] : *m) out.insert_or_assign(LowerCase(k), LowerKeys(v));
    return Value(std::move(out));
  }
  if (const Value::List* l = value.IfList()) {
    Value::List out;
    out.reserve(l->size());
    for (const Value& v : *l) out.push_back(LowerKeys(v));
    return Value(std::move(out));
  }
  return value;
}

}  // namespace kelmoria::config
