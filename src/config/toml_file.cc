/*
 * Reads TOML into the package's own values and supports edits made to TOML as text. ParseToml
 * converts the parsed tree recursively, folding keys on the way. For edits, TomlKey and TomlValue
 * produce the written forms, TomlContinuationLines and ParseTomlKeyPath help find places in the
 * text, and CheckTomlSetting compares the text before and after. These keep keys in their written
 * case, unlike ParseToml. Exceptions of the TOML library are caught here and become errors, empty
 * optionals or plain refusals.
 */
#include "config/toml_file.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <exception>

#include "config/text.h"

namespace kelmoria::config {

namespace {

// Declared early because tables and nodes convert each other recursively.
Value FromNode(const toml::node& node);

Value::Map FromTable(const toml::table& table) {
  Value::Map out;
  // Keys that differ only in case, such as "Port" and "port", fall together here, and the one
  // visited later wins.
  for (auto&& [key, node] : table) out.insert_or_assign(LowerCase(key.str()), FromNode(node));
  return out;
}

DateTime::Date FromDate(const toml::date& d) {
  return {.year = d.year, .month = d.month, .day = d.day};
}
DateTime::Time FromTime(const toml::time& t) {
  return {.hour = t.hour, .minute = t.minute, .second = t.second, .nanosecond = t.nanosecond};
}

Value FromNode(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return Value(FromTable(*node.as_table()));
    case toml::node_type::array: {
      Value::List items;
      for (const toml::node& item : *node.as_array()) items.push_back(FromNode(item));
      return Value(std::move(items));
    }
    case toml::node_type::string:
      return Value(node.as_string()->get());
    case toml::node_type::integer:
      return Value(node.as_integer()->get());
    case toml::node_type::floating_point:
      return Value(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return Value(node.as_boolean()->get());
    // Only the parts that the TOML value has are assigned; the others stay as DateTime sets them
    // up.
    case toml::node_type::date: {
      DateTime out;
      out.date = FromDate(node.as_date()->get());
      return Value(std::move(out));
    }
    case toml::node_type::time: {
      DateTime out;
      out.time = FromTime(node.as_time()->get());
      return Value(std::move(out));
    }
    case toml::node_type::date_time: {
      const toml::date_time& dt = node.as_date_time()->get();
      DateTime out;
      out.date = FromDate(dt.date);
      out.time = FromTime(dt.time);
      // A date-time without an offset is a local one, so the field is left alone rather than set
      // to 0, which would mean UTC.
      if (dt.offset) out.offset_minutes = dt.offset->minutes;
      return Value(std::move(out));
    }
    case toml::node_type::none:
      break;
  }
  return Value();
}

bool IsBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string BasicString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\u{:04X}", u);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

bool AllDigits(std::string_view s) {
  // Counting empty text as no digits is what makes IsTomlNumber refuse "1." and "1e".
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal integer part without leading zeros, as TOML requires.
bool IsTomlIntPart(std::string_view s) { return AllDigits(s) && (s.size() == 1 || s[0] != '0'); }

// Decides whether a text can stand unquoted as a TOML number. It checks the grammar first, then
// the range, and for floats also asks the TOML library. Any doubt gives false, and TomlValue then
// writes a quoted string, which keeps the text exactly.
bool IsTomlNumber(std::string_view v) {
  std::string_view body = v;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  // Has to come before the digit checks, which would refuse these words.
  if (body == "inf" || body == "nan") return true;
  const size_t exp_at = body.find_first_of("eE");
  // For "-1.5e3" the body is "1.5e3", the mantissa "1.5" and the exponent "3". Without an
  // exponent, exp_at is npos and the mantissa is the whole body.
  std::string_view mantissa = body.substr(0, exp_at);
  const size_t dot = mantissa.find('.');
  // Empty input and a lone sign end here, so reading v[0] further down is valid. "007" ends here
  // too and keeps its zeros as a string.
  if (!IsTomlIntPart(mantissa.substr(0, dot))) return false;
  if (dot != std::string_view::npos && !AllDigits(mantissa.substr(dot + 1))) return false;
  if (exp_at != std::string_view::npos) {
    std::string_view exp = body.substr(exp_at + 1);
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
    if (!AllDigits(exp)) return false;
  }
  // The number must also fit: a longer integer or a float beyond a double's
  // range would not read back at all, and one too small for a double would
  // read back as zero.
  std::string_view digits = v[0] == '+' ? v.substr(1) : v;
  if (dot == std::string_view::npos && exp_at == std::string_view::npos) {
    int64_t parsed;
    // from_chars takes a leading minus but no plus, which is why a plus was cut off.
    // 9223372036854775808 is one too large for int64_t and is refused.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    return ec == std::errc() && ptr == digits.data() + digits.size();
  }
  double parsed;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
  // And the TOML reader must take it: it refuses a float of more than 128
  // digits, for one.
  try {
    toml::table doc = toml::parse(fmt::format("v = {}", v));
    const toml::node* node = doc.get("v");
    return node != nullptr && node->is_floating_point();
  } catch (const std::exception&) {
    return false;
  }
}

// One key part at the start of `s`; returns its length or 0.
size_t ParseKeyPart(std::string_view s, std::string* out) {
  if (s.empty()) return 0;
  if (s[0] == '\'') {
    // Single-quoted keys have no escapes in TOML, so the next quote closes the part.
    const size_t close = s.find('\'', 1);
    if (close == std::string_view::npos) return 0;
    *out = std::string(s.substr(1, close - 1));
    return close + 1;
  }
  if (s[0] == '"') {
    // The basic string's escapes are resolved by the TOML parser itself.
    size_t i = 1;
    // Steps over the character after a backslash, so that \" does not end the key. A backslash at
    // the very end moves `i` past the text, which the size check below catches.
    while (i < s.size() && s[i] != '"') {
      if (s[i] == '\\') ++i;
      ++i;
    }
    if (i >= s.size()) return 0;
    try {
      // The slice with both its quotes is parsed as the value of a small document, which yields
      // the key's text with its escapes resolved.
      const std::string doc = fmt::format("k = {}", s.substr(0, i + 1));
      toml::table t = toml::parse(doc);
      const toml::node* node = t.get("k");
      if (node == nullptr || !node->is_string()) return 0;
      *out = node->as_string()->get();
    } catch (const std::exception&) {
      return 0;
    }
    return i + 1;
  }
  // Text that starts with no bare key character leaves `i` at 0, which is the failure value.
  size_t i = 0;
  while (i < s.size() && IsBareKeyChar(s[i])) ++i;
  *out = std::string(s.substr(0, i));
  return i;
}

// Equal values, where a nan equals a nan: a file holding one must still
// compare equal to itself.
bool SameNode(const toml::node& a, const toml::node& b) {
  // Types must match first, so the integer 1 differs from the float 1.0.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::table: {
      const toml::table& ta = *a.as_table();
      const toml::table& tb = *b.as_table();
      // With equal sizes and unique keys, finding each key of `a` in `b` is enough; the order of
      // keys does not matter.
      if (ta.size() != tb.size()) return false;
      for (auto&& [k, v] : ta) {
        const toml::node* other = tb.get(k.str());
        if (other == nullptr || !SameNode(v, *other)) return false;
      }
      return true;
    }
    case toml::node_type::array: {
      const toml::array& aa = *a.as_array();
      const toml::array& ab = *b.as_array();
      if (aa.size() != ab.size()) return false;
      for (size_t i = 0; i < aa.size(); ++i) {
        if (!SameNode(aa[i], ab[i])) return false;
      }
      return true;
    }
    case toml::node_type::floating_point: {
      const double x = a.as_floating_point()->get();
      const double y = b.as_floating_point()->get();
      return x == y || (x != x && y != y);
    }
    case toml::node_type::string:
      return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer:
      return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::boolean:
      return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date:
      return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time:
      return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time:
      return a.as_date_time()->get() == b.as_date_time()->get();
    case toml::node_type::none:
      break;
  }
  return false;
}

// Marks the lines after the first of every value that spans lines. Tables
// under headers, and arrays of them, are walked, not marked: their lines
// are the document's own.
void MarkContinuations(const toml::node& node, std::vector<bool>* inside) {
  // Inline tables fail this test and are marked below like other values.
  if (const toml::table* table = node.as_table(); table != nullptr && !table->is_inline()) {
    for (auto&& [k, v] : *table) MarkContinuations(v, inside);
    return;
  }
  if (const toml::array* array = node.as_array()) {
    const bool of_tables = std::any_of(array->begin(), array->end(), [](const toml::node& item) {
      return item.is_table() && !item.as_table()->is_inline();
    });
    if (of_tables) {
      for (const toml::node& item : *array) MarkContinuations(item, inside);
      return;
    }
  }
  const toml::source_region& at = node.source();
  for (size_t line = at.begin.line + 1; line <= at.end.line && line <= inside->size(); ++line)
    (*inside)[line - 1] = true;
}

}  // namespace

core::Result<Value::Map> ParseToml(std::string_view text, std::string_view source_path) {
  try {
    toml::table table = toml::parse(text, source_path);
    // Conversion stays inside the try block, so its exceptions become errors as well.
    return FromTable(table);
  } catch (const toml::parse_error& err) {
    const toml::source_position& at = err.source().begin;
    return core::Unexpected(
        core::Errorf("{} (line {}, column {})", err.description(), at.line, at.column));
  } catch (const std::exception& err) {
    return core::Unexpected(core::Error(err.what()));
  }
}

std::string TomlKey(std::string_view key) {
  // An empty key is not bare and has to be written as "".
  bool bare = !key.empty();
  for (char c : key) bare = bare && IsBareKeyChar(c);
  return bare ? std::string(key) : BasicString(key);
}

// The text alone decides the type: 8080 is written as an integer and true as a boolean, while 08
// is no TOML number and becomes "08" in quotes.
std::string TomlValue(std::string_view value) {
  if (value == "true" || value == "false" || IsTomlNumber(value)) return std::string(value);
  return BasicString(value);
}

// Verifies an edit by meaning, not by text: `after` must parse and hold the value under the key,
// and nothing else may differ from `before`. Comments and layout are not compared. An empty error
// means success.
core::Error CheckTomlSetting(std::string_view before, std::string_view after,
                             const std::vector<std::string>& section, std::string_view key,
                             std::string_view value_form) {
  try {
    toml::table doc = toml::parse(after);
    const toml::table* table = &doc;
    for (const std::string& part : section) {
      const toml::node* next = table->get(part);
      // A part that is missing or is no table gives null, reported as a missing table.
      table = next == nullptr ? nullptr : next->as_table();
      if (table == nullptr) return core::Errorf("table [{}] is missing", fmt::join(section, "."));
    }
    const toml::node* got = table->get(key);
    // The written form is parsed too, so that both sides are compared as typed values.
    toml::table want_doc = toml::parse(fmt::format("v = {}", value_form));
    const toml::node* want = want_doc.get("v");
    if (got == nullptr || want == nullptr || !SameNode(*got, *want))
      return core::Errorf("key {} of table [{}] would not hold the new value", TomlKey(key),
                          fmt::join(section, "."));
    toml::table expected;
    try {
      expected = toml::parse(before);
    } catch (const toml::parse_error&) {
      // An unreadable `before` leaves nothing to compare with, so the checks already made on
      // `after` decide.
      return {};
    }
    // `before` with the key put in place must be what `after` holds.
    toml::table* into = &expected;
    for (const std::string& part : section) {
      toml::node* next = into->get(part);
      // The edit may have added the section, so missing tables are created in the expected
      // document as well.
      if (next == nullptr) next = &into->insert_or_assign(part, toml::table()).first->second;
      into = next->as_table();
      if (into == nullptr) break;
    }
    // visit passes the node as its concrete type, which insert_or_assign needs to copy it. A key
    // already present is replaced, so changing and adding a setting work alike.
    if (into != nullptr) want->visit([&](const auto& node) { into->insert_or_assign(key, node); });
    // `into` is null when `before` has a plain value where the section needs a table; getting past
    // that means that the value was replaced.
    if (into == nullptr || !SameNode(expected, doc)) {
      return core::Errorf("the edit would change other values than key {} of table [{}]",
                          TomlKey(key), fmt::join(section, "."));
    }
    return {};
  } catch (const toml::parse_error& err) {
    const toml::source_position& at = err.source().begin;
    return core::Errorf("{} (line {}, column {})", err.description(), at.line, at.column);
  } catch (const std::exception& err) {
    return core::Error(err.what());
  }
}

// Nothing is returned for text that does not parse, which differs from a vector of all false,
// where no value spans lines.
std::optional<std::vector<bool>> TomlContinuationLines(std::string_view text, size_t line_count) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<bool> inside(line_count, false);
  MarkContinuations(doc, &inside);
  return inside;
}

// Splits a dotted key such as a . "b.c" = 1 into "a" and "b.c", with *consumed set to 9, right
// behind the closing quote. On failure *consumed is not written.
std::optional<std::vector<std::string>> ParseTomlKeyPath(std::string_view s, size_t* consumed) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (true) {
    while (i < s.size() && IsTomlBlank(s[i])) ++i;
    std::string part;
    const size_t n = ParseKeyPart(s.substr(i), &part);
    // Also refuses a dot with no part after it, as in "a.".
    if (n == 0) return std::nullopt;
    parts.push_back(std::move(part));
    i += n;
    // Looks past blanks with a second index, so that blanks not followed by a dot are left out of
    // *consumed.
    size_t j = i;
    while (j < s.size() && IsTomlBlank(s[j])) ++j;
    if (j < s.size() && s[j] == '.') {
      i = j + 1;
      continue;
    }
    *consumed = i;
    return parts;
  }
}

}  // namespace kelmoria::config
