/*
 * Reads JSON text into JsonValue trees and writes such trees, or raw JSON text, back out. Parsing
 * is a single recursive descent over one cursor: each step starts on its first byte and leaves the
 * cursor just past what it consumed. Numbers keep both their double and their source literal,
 * which lets the compact writer repeat them verbatim and the integer accessors read them exactly.
 * The canonical writer instead sorts keys, drops repeated ones, reformats numbers and refuses
 * invalid UTF-8. Elsewhere an invalid byte in a string becomes U+FFFD, judged by one shared UTF-8
 * check.
 */
#include "jsontext/json.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <map>
#include <system_error>

#include "core/ascii.h"

namespace kelmoria::jsontext {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of `s`, 0 when the
// first byte does not begin one (overlong forms and surrogates included).
size_t Utf8Length(std::string_view s) {
  // Bytes are compared as unsigned, because a plain char may be signed and 0xC2 would then be
  // negative.
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds check comes first, so a sequence cut off by the end of the text counts as invalid
  // and is not read past.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  if (s.empty()) return 0;
  unsigned char c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // The narrowed second byte rules out bad forms: after E0 it starts at A0 (lower would be
  // overlong), after ED it ends at 9F (higher would be a surrogate), after F0 it starts at 90
  // (overlong again), and after F4 it ends at 8F (higher would pass U+10FFFF).
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Encodes `cp` as one to four UTF-8 bytes, six bits per trailing byte: 0x20AC becomes E2 82 AC. It
// does not check for surrogates, so the caller must keep them out, as Escape does.
void AppendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads a double from a literal that already matched the JSON grammar.
// from_chars refuses underflow as out of range, while a document's tiny
// number is a valid value that rounds to zero or a subnormal: strtod in the
// C locale gives that rounding.
core::Result<double> ReadDouble(const std::string& literal) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  if (ec == std::errc() && ptr == literal.data() + literal.size()) return d;
  if (ec == std::errc::result_out_of_range) {
#ifdef _WIN32
    static _locale_t c_locale = _create_locale(LC_ALL, "C");
    double v = _strtod_l(literal.c_str(), nullptr, c_locale);
#else
    // Created once, on the first out-of-range literal, and kept for the life of the process. Plain
    // strtod follows the process locale, and where that uses a decimal comma it would stop at the
    // '.'.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    double v = strtod_l(literal.c_str(), nullptr, c_locale);
#endif
    // Tells the two out-of-range cases apart: "1e-400" rounds to 0 and is accepted, while "1e400"
    // gives infinity and falls through to the error.
    if (std::isfinite(v)) return v;
  }
  return core::Unexpected(core::Errorf("number {} is outside the range of a double", literal));
}

class Parser {
 public:
  Parser(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

  // Accepts exactly one value with optional white space around it. Anything left over is an error,
  // which is also how "01" is refused: the number ends after the 0 and the 1 remains.
  core::Result<JsonValue> Document() {
    SkipSpace();
    if (pos_ == s_.size()) return Fail("unexpected end of JSON input");
    auto v = Value(0);
    if (!v) return v;
    SkipSpace();
    if (pos_ != s_.size()) return Fail(Unexpected("after top-level value"));
    return v;
  }

 private:
  core::Result<JsonValue> Fail(std::string what) {
    return core::Unexpected(core::Error(std::move(what)));
  }

  // Describes the byte at pos_, so call it before moving the cursor; at the end of the text it
  // gives the end-of-input message instead. Inside this class the bare name means this method, so
  // the error wrapper has to be written core::Unexpected.
  std::string Unexpected(std::string_view context) {
    if (pos_ >= s_.size()) return "unexpected end of JSON input";
    char c = s_[pos_];
    std::string shown =
        (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            ? fmt::format("\\x{:02x}", static_cast<unsigned char>(c))
            : std::string(1, c);
    return fmt::format("invalid character '{}' {} at offset {}", shown, context, pos_);
  }

  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Moves the cursor only on a full match. A misspelt word such as "nul" is therefore reported at
  // its first letter.
  bool Consume(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Picks the kind of value from its first byte and expects white space to be skipped already.
  // `depth` is the number of containers around the value, so a top-level array is parsed at depth
  // 1 and a scalar does not count towards the limit.
  core::Result<JsonValue> Value(int depth) {
    if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
    switch (s_[pos_]) {
      case '{':
        return ObjectValue(depth + 1);
      case '[':
        return ArrayValue(depth + 1);
      case '"': {
        auto str = StringValue();
        if (!str) return core::Unexpected(str.error());
        return JsonValue::String(std::move(*str));
      }
      case 't':
        if (Consume("true")) return JsonValue::Bool(true);
        break;
      case 'f':
        if (Consume("false")) return JsonValue::Bool(false);
        break;
      case 'n':
        if (Consume("null")) return JsonValue();
        break;
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return NumberValue();
    }
    return Fail(Unexpected("looking for beginning of value"));
  }

  // Consumes a run of digits, possibly none, and returns false for an empty run. This is what
  // refuses "1." and "1e".
  bool Digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // Walks the JSON number grammar first and converts afterwards, so forms that a conversion
  // function might take, such as "1." or ".5", do not get through.
  core::Result<JsonValue> NumberValue() {
    size_t start = pos_;
    // No bounds check is needed here, since Value calls this only with the cursor on a '-' or a
    // digit.
    if (s_[pos_] == '-') ++pos_;
    // A leading zero stands alone: digits after it are not consumed, and the caller then finds
    // them where a separator or the end should be.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return Fail(Unexpected("in numeric literal"));
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return Fail(Unexpected("after decimal point in numeric literal"));
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!Digits()) return Fail(Unexpected("in exponent of numeric literal"));
    }
    std::string literal(s_.substr(start, pos_ - start));
    auto d = ReadDouble(literal);
    if (!d) return core::Unexpected(d.error());
    return JsonValue::Number(*d, std::move(literal));
  }

  // Four hex digits after "\u"; -1 when they are not.
  int32_t Hex4(size_t at) const {
    // Checking the whole range up front lets the loop index without further tests.
    if (at + 4 > s_.size()) return -1;
    int32_t v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      char c = s_[i];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return -1;
      }
    }
    return v;
  }

  // Returns the decoded content, with the cursor past the closing quote. Object keys and string
  // values both come through here, so the same escape and UTF-8 rules hold for both.
  core::Result<std::string> StringValue() {
    ++pos_;  // the opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) return core::Unexpected(core::Error("unexpected end of JSON input"));
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Raw control characters, line breaks and tabs included, must be escaped inside a JSON
      // string.
      if (c < 0x20) {
        return core::Unexpected(core::Error(Unexpected("in string literal")));
      }
      if (c == '\\') {
        auto err = Escape(out);
        if (err) return core::Unexpected(err);
        continue;
      }
      size_t n = Utf8Length(s_.substr(pos_));
      // One replacement per bad byte, then decoding resumes at the next one. A three-byte sequence
      // cut short after E2 82 thus yields two U+FFFD.
      if (n == 0) {
        out += kReplacement;
        ++pos_;
      } else {
        out.append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  // Decodes one escape into `out`, with the cursor on the backslash at entry and past the escape
  // on success. An empty Error means success.
  core::Error Escape(std::string& out) {
    ++pos_;
    if (pos_ >= s_.size()) return core::Error("unexpected end of JSON input");
    char c = s_[pos_];
    switch (c) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        int32_t cp = Hex4(pos_ + 1);
        if (cp < 0) return core::Error(Unexpected("in \\u hexadecimal character escape"));
        // Skips the 'u' and its four digits, so that pos_ is where a following low surrogate would
        // have to begin.
        pos_ += 5;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate counts only with a low one right after it;
          // otherwise it alone becomes U+FFFD and what follows is read on
          // its own.
          int32_t lo = (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u')
                           ? Hex4(pos_ + 2)
                           : -1;
          // A lookahead of -1 fails this range as well. If the next escape has bad hex digits, it
          // is left unread here and StringValue reports it on its next turn.
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            // Each half carries ten bits: for D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600.
            AppendCodePoint(out, 0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) +
                                     (static_cast<uint32_t>(lo) - 0xDC00));
            pos_ += 6;
          } else {
            out += kReplacement;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          out += kReplacement;
        } else {
          AppendCodePoint(out, static_cast<uint32_t>(cp));
        }
        // Returns directly because pos_ is already past the escape; the shared increment below
        // would swallow one more byte.
        return core::Error();
      }
      default:
        return core::Error(Unexpected("in string escape code"));
    }
    ++pos_;
    return core::Error();
  }

  // `depth` counts this array itself, so a limit of 1 accepts "[1]" and refuses "[[1]]". The limit
  // also bounds the recursion through Value, and with it the stack used by a hostile or broken
  // document.
  core::Result<JsonValue> ArrayValue(int depth) {
    if (depth > max_depth_) {
      return Fail(fmt::format("nesting deeper than {} levels at offset {}", max_depth_, pos_));
    }
    ++pos_;
    std::vector<JsonValue> items;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return JsonValue::Array(std::move(items));
    }
    while (true) {
      SkipSpace();
      // After a comma a value is required, so "[1,]" fails here on the ']'.
      auto v = Value(depth);
      if (!v) return v;
      items.push_back(std::move(*v));
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return JsonValue::Array(std::move(items));
      }
      return Fail(Unexpected("after array element"));
    }
  }

  // Follows the same depth rule as ArrayValue. Members are stored in document order with repeated
  // keys kept; choosing among duplicates is left to Find and the canonical writer.
  core::Result<JsonValue> ObjectValue(int depth) {
    if (depth > max_depth_) {
      return Fail(fmt::format("nesting deeper than {} levels at offset {}", max_depth_, pos_));
    }
    ++pos_;
    std::vector<JsonValue::Member> members;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return JsonValue::Object(std::move(members));
    }
    while (true) {
      SkipSpace();
      // Also reached after a comma, which makes a trailing comma as in {"a":1,} an error at the
      // '}'.
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        return Fail(Unexpected("looking for beginning of object key string"));
      }
      auto key = StringValue();
      if (!key) return core::Unexpected(key.error());
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Fail(Unexpected("after object key"));
      ++pos_;
      SkipSpace();
      auto v = Value(depth);
      if (!v) return v;
      members.emplace_back(std::move(*key), std::move(*v));
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return JsonValue::Object(std::move(members));
      }
      return Fail(Unexpected("after object key:value pair"));
    }
  }

  // A view of the caller's text, which must outlive the parser. The strings and literals in the
  // result are copies and do not depend on it.
  std::string_view s_;
  size_t pos_ = 0;
  int max_depth_;
};

// Appends `s` quoted; false when `s` is not valid UTF-8 and `replace` is
// false.
bool AppendQuoted(std::string& out, std::string_view s, bool replace) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8Length(s.substr(i));
      if (n == 0) {
        if (!replace) return false;
        out += kReplacement;
        ++i;
        continue;
      }
      // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which JSON allows raw but older JavaScript
      // treats as line ends. Since n is 3, the two following bytes exist.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
           static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // JSON does not require escapes for these three characters. The escaped form decodes to the
      // same string, and CompactJson applies the same rule.
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return true;
}

// Writes recursively and stops at the first failure, leaving partial text in `out` that
// WriteCanonical drops. Numbers are written from the double, not the literal, so 1, 1.0 and 10e-1
// all come out as 1.
core::Error AppendCanonical(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      out += "null";
      return {};
    case JsonValue::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return {};
    case JsonValue::Kind::kNumber:
      if (!std::isfinite(v.AsDouble())) return core::Errorf("unsupported value: {}", v.AsDouble());
      out += FormatNumber(v.AsDouble());
      return {};
    case JsonValue::Kind::kString:
      if (!AppendQuoted(out, v.AsString(), false)) return core::Error("string is not valid UTF-8");
      return {};
    case JsonValue::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ',';
        first = false;
        if (auto err = AppendCanonical(out, item)) return err;
      }
      out += ']';
      return {};
    }
    case JsonValue::Kind::kObject: {
      // std::string orders by unsigned bytes, which is the UTF-8 key order;
      // assigning in document order leaves the last of a repeated key.
      std::map<std::string_view, const JsonValue*> sorted;
      // The map holds views and pointers into `v`, which stays unchanged during the call, so
      // nothing is copied.
      for (const auto& [key, value] : v.members()) sorted[key] = &value;
      out += '{';
      bool first = true;
      for (const auto& [key, value] : sorted) {
        if (!first) out += ',';
        first = false;
        if (!AppendQuoted(out, key, false)) return core::Error("object key is not valid UTF-8");
        out += ':';
        if (auto err = AppendCanonical(out, *value)) return err;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

// Unlike the canonical form, this keeps member order and repeated keys, and it cannot fail,
// because invalid UTF-8 is replaced.
void AppendCompact(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNumber:
      // A parsed number is repeated as it was written, so 1.0 and 1e2 survive; only a number with
      // no literal is formatted from its double.
      out += v.literal().empty() ? FormatNumber(v.AsDouble()) : v.literal();
      return;
    case JsonValue::Kind::kString:
      AppendQuoted(out, v.AsString(), true);
      return;
    case JsonValue::Kind::kArray: {
      out += '[';
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i > 0) out += ',';
        AppendCompact(out, v.items()[i]);
      }
      out += ']';
      return;
    }
    case JsonValue::Kind::kObject: {
      out += '{';
      for (size_t i = 0; i < v.members().size(); ++i) {
        if (i > 0) out += ',';
        AppendQuoted(out, v.members()[i].first, true);
        out += ':';
        AppendCompact(out, v.members()[i].second);
      }
      out += '}';
      return;
    }
    case JsonValue::Kind::kNull:
      out += "null";
      return;
    case JsonValue::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
  }
}

// Converts the literal rather than the double, so 9007199254740993, which a double cannot hold,
// comes back exact. It gives nullopt for a non-number, a number without a literal, a value outside
// T, and any fraction or exponent, even 1.0 or 1e3.
template <typename T>
std::optional<T> IntegerOf(const JsonValue& v) {
  if (v.kind() != JsonValue::Kind::kNumber || v.literal().empty()) return std::nullopt;
  const std::string& s = v.literal();
  if (s.find_first_of(".eE") != std::string::npos) return std::nullopt;
  T out{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

}  // namespace

JsonValue JsonValue::Bool(bool b) {
  JsonValue v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

// text_ serves two kinds: here it holds the number's source text, in String the content.
JsonValue JsonValue::Number(double d, std::string literal) {
  JsonValue v;
  v.kind_ = Kind::kNumber;
  v.number_ = d;
  v.text_ = std::move(literal);
  return v;
}

JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

JsonValue JsonValue::Array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::Object(std::vector<Member> members) {
  JsonValue v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

// An exact match wins over one that differs only in ASCII case, and within each pass the last
// member wins. With ID:1, id:2, Id:3, looking up "id" gives 2 and "iD" gives 3. The result is null
// for a non-object or a missing key, and otherwise points into this value's own members.
const JsonValue* JsonValue::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (core::EqualFoldAscii(it->first, key)) return &it->second;
  }
  return nullptr;
}

std::optional<uint64_t> JsonValue::AsUint64() const {
  // Any minus sign is refused, so "-0" gives nullopt here although AsInt64 reads it as 0.
  if (!literal().empty() && literal()[0] == '-') return std::nullopt;
  return IntegerOf<uint64_t>(*this);
}

std::optional<int64_t> JsonValue::AsInt64() const { return IntegerOf<int64_t>(*this); }

core::Result<JsonValue> ParseJson(std::string_view text, int max_depth) {
  return Parser(text, max_depth).Document();
}

// Counts brackets in one pass without recursion or building values, using the parser's depth
// numbering. It does not validate: bracket kinds need not match, stray closers are ignored, and
// true says nothing about whether the text is JSON.
bool NestingWithin(std::string_view text, int max_depth) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // Brackets inside strings do not count. A backslash skips the next byte, so an escaped quote
      // does not end the string.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

core::Result<std::string> WriteCanonical(const JsonValue& value) {
  std::string out;
  if (auto err = AppendCanonical(out, value)) return core::Unexpected(err);
  return out;
}

// Expects a finite number, since the layout below depends on finding an exponent in the converted
// text; AppendCanonical checks this before calling.
std::string FormatNumber(double d) {
  // Zero is handled apart because its magnitude would otherwise fall into the exponent form below.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // The shortest round-trip digits come from the scientific form; the
  // plain form is laid out from them, so that integers beyond a double's
  // precision come out as those digits padded with zeros, not as the
  // double's exact binary value.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  bool negative_exp = exp_text.front() == '-';
  // Starts after the sign, because from_chars does not accept a '+'. Reading the exponent as an
  // integer also drops its padding, so 1.5e-07 is later written as 1.5e-7.
  std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), exp);
  if (negative_exp) exp = -exp;

  double magnitude = std::fabs(d);
  // Plain notation covers magnitudes from 1e-6 up to, but not including, 1e21; 1e21 itself is
  // written 1e+21.
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += negative_exp ? "e-" : "e+";
    out += std::to_string(negative_exp ? -exp : exp);
    return out;
  }
  int n = static_cast<int>(digits.size());
  // `exp` is the power of ten of the first digit. 1500 has digits 15 and exp 3, so two zeros are
  // added; 12.5 has 125 and exp 1, so the point goes after two digits; 0.00125 has 125 and exp -3,
  // so two zeros follow "0.".
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

std::string WriteCompact(const JsonValue& value) {
  std::string out;
  AppendCompact(out, value);
  return out;
}

std::string QuoteJson(std::string_view s) {
  std::string out;
  AppendQuoted(out, s, true);
  return out;
}

// Applies the parser's rule of one U+FFFD per invalid byte, so valid input comes back unchanged.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = Utf8Length(s.substr(i));
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Parses only to validate, then copies the source text. Number spelling, member order, repeated
// keys and existing escapes therefore stay as written, which going through a JsonValue would not
// preserve for escapes. The scan relies on that check: strings are closed and a backslash always
// has a byte after it.
core::Result<std::string> CompactJson(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return core::Unexpected(parsed.error());
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out += static_cast<char>(c);
      continue;
    }
    if (c == '\\') {
      // An escape is copied whole, so an escaped quote does not end the
      // string.
      out += text.substr(i, 2);
      ++i;
      continue;
    }
    if (c == '"') in_string = false;
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c >= 0x80) {
      size_t n = Utf8Length(text.substr(i));
      if (n == 0) {
        out += kReplacement;
      } else if (n == 3 && c == 0xE2 && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      } else {
        out += text.substr(i, n);
      }
      // The loop adds one more, so a valid sequence is skipped whole and an invalid byte alone.
      i += n == 0 ? 0 : n - 1;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace kelmoria::jsontext
