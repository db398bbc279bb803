/*
 * Turns values into text for the log outputs. The text helpers share one path: DecodeRune reads a
 * character, IsPrint judges it, and AppendEscapedText copies it or writes an escape; NeedsQuoting
 * uses the same two functions without writing, so it agrees with what would be escaped.
 * AppendValueText settles a value and picks a form by kind, handing floats to FormatFloat and
 * times to AppendRfc3339, and calls itself for nested values. Its output is raw, so a caller that
 * needs a single line must escape it afterwards.
 */
#include "logging/format.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>

#include "core/civil_time.h"
#include "core/duration.h"

namespace kelmoria::logging {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Needs v in 0..99; 7 gives "07". A larger value would give a first character beyond '9'.
void AppendTwo(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
size_t DecodeRune(std::string_view s, size_t i, char32_t* rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  // The bounds test comes first, so b(k) is not read past the end when a sequence is cut short.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms. Bytes C3
  // A9 give (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF && n >= 2 && cont(i + 1)) {
    *rune = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && n >= 3 && cont(i + 1) && cont(i + 2)) {
    char32_t r = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    // The bit patterns alone admit E0 80 80, which decodes to 0, so the decoded number is checked
    // as well.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    *rune = r;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && n >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t r = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
                 (b(i + 3) & 0x3Fu);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    *rune = r;
    return 4;
  }
  return 0;
}

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// blank. The ranges below are the controls, format characters, separators
// other than the blank, private use and non-characters; code points not yet
// assigned count as printable.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNonPrint[] = {
      {0x0080, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x1680, 0x1680},    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x206F},    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},    {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF},
      {0xF0000, 0x10FFFF},
  };
  // Catches the last two code points of every plane, such as U+1FFFE, where the low 16 bits are
  // FFFE or FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  // The ranges must stay sorted and apart: the first one that starts above r ends the search with
  // true, so a range placed out of order could be missed.
  for (const auto& range : kNonPrint) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out += '\\';
  out += kind;
  // Starts at the highest digit: 0x1b with two digits uses shifts 4 and 0 and gives "1b".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Appends the escape of one character that is not printable.
void AppendControlEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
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
    case '\v':
      out += "\\v";
      break;
    default:
      if (r < 0x20 || r == 0x7F) {
        AppendHexEscape(out, 'x', r, 2);
      } else if (r < 0x10000) {
        AppendHexEscape(out, 'u', r, 4);
      } else {
        AppendHexEscape(out, 'U', r, 8);
      }
  }
}

// `quote_marks`: a double quote and a backslash are escaped too, as they
// must be between double quotes.
void AppendEscapedText(std::string& out, std::string_view s, bool quote_marks) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t width = DecodeRune(s, i, &r);
    // One bad byte is escaped and decoding resumes at the next, so a broken sequence costs no
    // valid text after it and the loop still advances.
    if (width == 0) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (quote_marks && (r == '"' || r == '\\')) {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.data() + i, width);
    } else {
      AppendControlEscape(out, r);
    }
    i += width;
  }
}

}  // namespace

void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point t, Fraction fraction) {
  using namespace std::chrono;
  // Split the count itself: a whole-second floor converted back to the
  // clock's unit leaves its range within a second of the clock's minimum.
  const int64_t count = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  int64_t whole = count / kNanosPerSecond;
  int64_t nanos = count % kNanosPerSecond;
  // Division rounds toward zero, so a time before 1970 can leave a negative remainder. A count of
  // -1 gives whole 0 and nanos -1, which becomes second -1 plus 999999999 ns.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --whole;
  }
  std::time_t tt = static_cast<std::time_t>(whole);
  long off = 0;
  std::tm tm = core::LocalTm(tt, &off);
  fmt::format_to(std::back_inserter(out), "{:04d}-", tm.tm_year + 1900);
  AppendTwo(out, tm.tm_mon + 1);
  out += '-';
  AppendTwo(out, tm.tm_mday);
  out += 'T';
  AppendTwo(out, tm.tm_hour);
  out += ':';
  AppendTwo(out, tm.tm_min);
  out += ':';
  AppendTwo(out, tm.tm_sec);
  if (fraction == Fraction::kMillis) {
    fmt::format_to(std::back_inserter(out), ".{:03d}", nanos / 1000000);
  } else if (fraction == Fraction::kNanos && nanos != 0) {
    // Nine digits keep the leading zeros: 5000000 ns is "005000000" and prints as .005. The
    // trimming loop ends because nanos is not 0.
    std::string digits = fmt::format("{:09d}", nanos);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (off == 0) {
    out += 'Z';
    return;
  }
  // The sign is written before off is made positive, so the divisions below work on a magnitude:
  // -12600 seconds gives -03:30.
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  AppendTwo(out, static_cast<int>(off / 3600));
  out += ':';
  AppendTwo(out, static_cast<int>((off / 60) % 60));
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars takes a minus sign but no plus, so the plus is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(sci);
  // Plain notation from the same shortest digits.
  std::string out;
  std::string_view mant = sci.substr(0, e);
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  // The three cases below place the point among the digits. 123.45 has digits 12345 and point 3;
  // 120000 has digits 12 and point 6, so four zeros follow; 0.00025 has digits 25 and point -3, so
  // "0." and three zeros go first.
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

bool NeedsQuoting(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t width = DecodeRune(s, i, &r);
    // The blank is tested apart because IsPrint accepts it. Empty text never enters the loop and
    // returns false.
    if (width == 0 || r == ' ' || !IsPrint(r)) return true;
    i += width;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  AppendEscapedText(out, s, /*quote_marks=*/true);
  out += '"';
}

void AppendEscaped(std::string& out, std::string_view s) {
  AppendEscapedText(out, s, /*quote_marks=*/false);
}

void AppendValueText(std::string& out, const Value& value) {
  Value v = value.Resolve();
  switch (v.kind()) {
    case Value::Kind::kNil:
      out += "<nil>";
      break;
    case Value::Kind::kString:
      // Text goes in as it is, so a list of "a b" and "c" reads [a b c].
      out += v.AsString();
      break;
    case Value::Kind::kInt64:
      fmt::format_to(std::back_inserter(out), "{}", v.AsInt64());
      break;
    case Value::Kind::kUint64:
      fmt::format_to(std::back_inserter(out), "{}", v.AsUint64());
      break;
    case Value::Kind::kFloat64:
      out += FormatFloat(v.AsFloat64());
      break;
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      break;
    case Value::Kind::kDuration:
      out += core::FormatDuration(v.AsDuration());
      break;
    case Value::Kind::kTime:
      AppendRfc3339(out, v.AsTime(), Fraction::kNone);
      break;
    case Value::Kind::kError:
      out += v.AsError().Message();
      break;
    case Value::Kind::kAny:
      out += v.AsAnyText();
      break;
    case Value::Kind::kGroup: {
      out += '[';
      bool first = true;
      for (const auto& a : v.AsGroup()) {
        if (!first) out += ' ';
        first = false;
        out += a.key;
        out += '=';
        AppendValueText(out, a.value);
      }
      out += ']';
      break;
    }
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& item : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        AppendValueText(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, item] : v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendValueText(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::kLazy:
      out += "<nil>";
      break;  // a value that never settles
  }
}

}  // namespace kelmoria::logging
