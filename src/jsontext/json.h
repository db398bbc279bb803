// A small JSON reader and the writers that configuration sync needs:
// the canonical form behind the content hash, and the compact form used to
// embed a schema in a store request. The reader keeps what the canonical
// form must not lose and general-purpose readers drop: negative zero,
// strings with invalid UTF-8 or unpaired surrogate escapes (read as U+FFFD),
// the literal text of every number (for exact 64-bit integers) and object
// members in document order, duplicates included. Values are plain data;
// share them across threads only read-only.
#ifndef KELMORIA_JSONTEXT_JSON_H_
#define KELMORIA_JSONTEXT_JSON_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace kelmoria::jsontext {

// Deepest nesting of arrays and objects the reader accepts; deeper input is
// refused instead of exhausting the stack.
inline constexpr int kMaxJsonDepth = 1000;

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, JsonValue>;

  JsonValue() = default;
  static JsonValue Bool(bool b);
  // `literal` is the number's text as written; empty means "write `d`".
  static JsonValue Number(double d, std::string literal = {});
  static JsonValue String(std::string s);
  static JsonValue Array(std::vector<JsonValue> items);
  static JsonValue Object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool AsBool() const { return bool_; }
  double AsDouble() const { return number_; }
  // The number as written in the document (empty for built values).
  const std::string& literal() const { return text_; }
  const std::string& AsString() const { return text_; }
  const std::vector<JsonValue>& items() const { return items_; }
  // Document order; a repeated key appears each time it was written.
  const std::vector<Member>& members() const { return members_; }

  // The member named `key`: the last one with exactly that name, failing
  // that the last whose name differs only in ASCII letter case; nullptr
  // when there is none or this is not an object.
  const JsonValue* Find(std::string_view key) const;

  // A number written as a plain decimal integer (no fraction, no exponent)
  // that fits the type; nullopt otherwise.
  std::optional<uint64_t> AsUint64() const;
  std::optional<int64_t> AsInt64() const;

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  double number_ = 0;
  std::string text_;  // a string's text, or a number's literal
  std::vector<JsonValue> items_;
  std::vector<Member> members_;
};

// Exactly one JSON value, with surrounding whitespace only. Numbers beyond
// the double range, raw control characters in strings and nesting deeper
// than `max_depth` are errors; numbers too small for a double read as the
// nearest double (zero or subnormal).
core::Result<JsonValue> ParseJson(std::string_view text, int max_depth = kMaxJsonDepth);

// True when no array or object in `text` opens more than `max_depth`
// levels deep, strings skipped as JSON spells them; whether `text` is valid
// JSON is not checked. For outside text about to go to a general-purpose
// reader, whose values copy and write themselves by recursing once per
// level: text that fails this must not reach it.
bool NestingWithin(std::string_view text, int max_depth = kMaxJsonDepth);

// The canonical form: no whitespace, object members in ascending byte order
// of their keys with the last of a repeated key winning, the shortest
// digits of every number, and the fixed string escapes. Fails only for
// values that no document can produce (a non-finite number, invalid UTF-8).
core::Result<std::string> WriteCanonical(const JsonValue& value);

// `value` without whitespace, in document order with every member and each
// number as written (its literal); strings with the canonical escapes.
std::string WriteCompact(const JsonValue& value);

// `text` validated as one JSON value, with whitespace outside strings
// removed and <, >, &, U+2028 and U+2029 inside strings written as \u
// escapes; everything else, member order and number notation included, is
// kept as written.
core::Result<std::string> CompactJson(std::string_view text);

// A JSON string literal of `s` with the canonical escapes; invalid UTF-8
// becomes U+FFFD.
std::string QuoteJson(std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD (one per byte
// that does not begin a valid sequence).
std::string ValidUtf8(std::string_view s);

// The canonical form of the shortest decimal text that reads back as `d`.
std::string FormatNumber(double d);

}  // namespace kelmoria::jsontext

#endif  // KELMORIA_JSONTEXT_JSON_H_
