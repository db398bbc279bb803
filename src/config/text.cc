/*
 * Walks configuration text one UTF-8 character at a time to fold keys, quote them for messages and
 * read quoted literals back. DecodeRune drives the loops of LowerCase, Quote and UnquoteLiteral,
 * which advance by the byte count it returns. Results are written by AppendRune, or by
 * AppendEscaped where a character may need a backslash form; ParseEscape reads those forms back.
 * The only lasting state is the locale cached for case mapping outside Windows.
 */
#include "config/text.h"

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#include <wctype.h>
#endif

namespace kelmoria::config {

namespace {

#ifdef _WIN32
// The system's invariant lower-case mapping of one code point (a surrogate
// pair above U+FFFF); the rune itself when the system has none.
char32_t LowerRune(char32_t r) {
  wchar_t in[2], out[4];
  int n = 1;
  if (r > 0xFFFF) {
    // UTF-16 needs two units here: U+10400 less 0x10000 is 0x400, whose upper bits give 0xD801 and
    // whose lower ten bits give 0xDC00.
    in[0] = static_cast<wchar_t>(0xD800 + ((r - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((r - 0x10000) & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(r);
  }
  const int m =
      ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 4, nullptr, nullptr, 0);
  // A result counts only when it is exactly one whole character. A failed call (0), a lone
  // surrogate or a longer mapping falls through to the unchanged rune.
  if (m == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
  if (m == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF)
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (out[1] - 0xDC00);
  return r;
}
#else
// The case mapping of the whole Unicode range; the C library's own "C"
// locale folds ASCII only. Created once, never freed.
locale_t UnicodeCType() {
  // newlocale gives 0 when the system lacks this locale. That result is kept too, so callers must
  // test for it.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}
#endif

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ValidRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

// Close to "graphic or the ASCII blank": controls, separators other than
// the blank, and format characters are escaped.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  // Covers U+0080 to U+00A0, the upper controls and the no-break space, plus the soft hyphen.
  if (r <= 0xA0 || r == 0xAD) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F))
    return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0x1680 || r == 0x180E)
    return false;
  // Private use characters have no agreed shape, so they are escaped.
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  return ValidRune(r) && r != 0xFFFE && r != 0xFFFF;
}

// Only the active quote gets a backslash; the other kind passes as a printable character. This
// test must precede IsPrintable, which accepts quotes and backslashes too.
void AppendEscaped(std::string* out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(r));
    return;
  }
  if (IsPrintable(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out->append("\\a");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    case '\v':
      out->append("\\v");
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out->append(fmt::format("\\x{:02x}", static_cast<unsigned>(r)));
  } else if (r < 0x10000) {
    out->append(fmt::format("\\u{:04x}", static_cast<unsigned>(r)));
  } else {
    out->append(fmt::format("\\U{:08x}", static_cast<unsigned>(r)));
  }
}

// One escape after a backslash at s[0]; appends its bytes. Returns the
// length of the escape or 0 when it is not valid inside `quote`.
size_t ParseEscape(std::string_view s, char quote, std::string* out) {
  // A lone backslash at the end means the closing quote was itself escaped, as in "a\", so the
  // literal is incomplete.
  if (s.size() < 2) return 0;
  const char c = s[1];
  switch (c) {
    case 'a':
      out->push_back('\a');
      return 2;
    case 'b':
      out->push_back('\b');
      return 2;
    case 'f':
      out->push_back('\f');
      return 2;
    case 'n':
      out->push_back('\n');
      return 2;
    case 'r':
      out->push_back('\r');
      return 2;
    case 't':
      out->push_back('\t');
      return 2;
    case 'v':
      out->push_back('\v');
      return 2;
    case '\\':
      out->push_back('\\');
      return 2;
    case '\'':
    case '"':
      if (c != quote) return 0;
      out->push_back(c);
      return 2;
    case 'x':
    case 'u':
    case 'U': {
      // The digit count is fixed per letter, and fewer digits make the escape invalid. Eight hex
      // digits just fill the 32 bits of `v`.
      const size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (s.size() < 2 + digits) return 0;
      uint32_t v = 0;
      for (size_t i = 0; i < digits; ++i) {
        const int d = HexDigit(s[2 + i]);
        if (d < 0) return 0;
        v = v * 16 + static_cast<uint32_t>(d);
      }
      if (c == 'x') {
        out->push_back(static_cast<char>(v));  // a single byte, possibly not UTF-8
      } else {
        // Refuses surrogates and values above 0x10FFFF, which have no UTF-8 form.
        if (!ValidRune(v)) return 0;
        AppendRune(out, v);
      }
      return 2 + digits;
    }
    default:
      break;
  }
  // Octal escapes take exactly three digits: \101 is 64 + 0 + 1 = 65, an "A". \400 would be 256,
  // more than a byte holds, and is refused.
  if (c >= '0' && c <= '7') {
    if (s.size() < 4) return 0;
    uint32_t v = 0;
    for (size_t i = 1; i <= 3; ++i) {
      if (s[i] < '0' || s[i] > '7') return 0;
      v = v * 8 + static_cast<uint32_t>(s[i] - '0');
    }
    if (v > 255) return 0;
    out->push_back(static_cast<char>(v));
    return 4;
  }
  return 0;
}

}  // namespace

// Every failure uses up just one byte, so a caller's loop still moves on and can pick up a valid
// character right after the bad byte.
size_t DecodeRune(std::string_view s, char32_t* r, bool* valid) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  *valid = true;
  if (b0 < 0x80) {
    *r = b0;
    return 1;
  }
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte sets the length and the first bits, and each following byte adds six: C3 A9
  // gives 0x03, then (0x03 << 6) | 0x29 = 0xE9. `min` is the smallest value that needs this
  // length.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  }
  // A length of 0 means a stray continuation byte or a lead byte of no known form; the second test
  // catches a sequence cut off by the end of the text.
  if (len == 0 || s.size() < len) {
    *valid = false;
    *r = 0xFFFD;
    return 1;
  }
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      *valid = false;
      *r = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms fail on `min`: C0 80 decodes to 0, below 0x80.
  if (cp < min || !ValidRune(cp)) {
    *valid = false;
    *r = 0xFFFD;
    return 1;
  }
  *r = cp;
  return len;
}

// Does not check its input. A surrogate would be written as three bytes that DecodeRune then
// rejects, so pass valid runes only.
void AppendRune(std::string* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string LowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // ASCII is folded without the system's tables, so plain keys fold the same even where the
    // locale is missing.
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t r;
    bool valid;
    const size_t n = DecodeRune(s.substr(i), &r, &valid);
#ifdef _WIN32
    if (!valid) {
      out.append(s.substr(i, n));
    } else {
      AppendRune(&out, LowerRune(r));
    }
#else
    locale_t loc = UnicodeCType();
    // Without the locale, characters beyond ASCII keep their case.
    if (!valid || loc == static_cast<locale_t>(0)) {
      out.append(s.substr(i, n));
    } else {
      AppendRune(&out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)));
    }
#endif
    i += n;
  }
  return out;
}

// The result points into the caller's text and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    bool valid;
    const size_t n = DecodeRune(s.substr(i), &r, &valid);
    if (!valid) {
      // The raw byte is shown, not U+FFFD, so that broken input differs from a real U+FFFD in the
      // text. An invalid sequence has n = 1, so no byte is skipped.
      out.append(fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i])));
    } else {
      AppendEscaped(&out, r, '"');
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  // A value that is no valid rune is shown as U+FFFD.
  AppendEscaped(&out, ValidRune(r) ? r : 0xFFFD, '\'');
  out.push_back('\'');
  return out;
}

std::optional<std::string> UnquoteLiteral(std::string_view s) {
  // A lone quote character is both front and back and would otherwise pass as an empty literal;
  // front() also needs non-empty text.
  if (s.size() < 2) return std::nullopt;
  const char quote = s.front();
  if (s.back() != quote) return std::nullopt;
  std::string_view inner = s.substr(1, s.size() - 2);
  std::string out;
  if (quote == '`') {
    if (inner.find('`') != std::string_view::npos) return std::nullopt;
    for (char c : inner) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return std::nullopt;
  size_t chars = 0;
  size_t i = 0;
  while (i < inner.size()) {
    const char c = inner[i];
    // A bare quote inside means that the text is more than one literal, as in "a"b".
    if (c == quote || c == '\n') return std::nullopt;
    if (c == '\\') {
      const size_t n = ParseEscape(inner.substr(i), quote, &out);
      if (n == 0) return std::nullopt;
      i += n;
    } else {
      char32_t r;
      bool valid;
      const size_t n = DecodeRune(inner.substr(i), &r, &valid);
      if (!valid) return std::nullopt;
      out.append(inner.substr(i, n));
      i += n;
    }
    // Counts characters and escapes, not bytes, so a two-byte letter in single quotes still counts
    // as one.
    ++chars;
  }
  // Refuses '' as well as 'ab'.
  if (quote == '\'' && chars != 1) return std::nullopt;
  return out;
}

}  // namespace kelmoria::config
