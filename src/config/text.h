// Text helpers of the configuration package: key case folding, trimming,
// Go-style quoting for error texts and the unquoting of quoted literals.
// Pure functions; thread-safe.
#ifndef KELMORIA_CONFIG_TEXT_H_
#define KELMORIA_CONFIG_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace kelmoria::config {

// Every letter in lower case, not only ASCII ones; bytes that are not
// valid UTF-8 are kept as they are.
std::string LowerCase(std::string_view s);

// `s` without leading and trailing blanks, tabs, line breaks, vertical tabs
// and form feeds.
std::string_view TrimSpace(std::string_view s);

// `s` in double quotes with backslash escapes for quotes, backslashes and
// characters that cannot be shown, as error texts print keys.
std::string Quote(std::string_view s);
// One character in single quotes, escaped the same way.
std::string QuoteRune(char32_t r);

// The content of `s` when `s` is one complete quoted literal: in double
// quotes with the escapes \a \b \f \n \r \t \v \\ \" \ooo \xhh \uhhhh
// \Uhhhhhhhh and no raw line break; in back quotes, literally, without
// carriage returns and without a back quote inside; in single quotes,
// exactly one character or one escape (\' instead of \"). Anything else,
// text that is not valid UTF-8 inside the quotes included, is no literal.
std::optional<std::string> UnquoteLiteral(std::string_view s);

// Decodes one UTF-8 character at the start of `s` (non-empty). Returns the
// number of bytes used, with *r set; an invalid sequence gives 1 byte and
// U+FFFD with *valid false.
size_t DecodeRune(std::string_view s, char32_t* r, bool* valid);
void AppendRune(std::string* out, char32_t r);

}  // namespace kelmoria::config

#endif  // KELMORIA_CONFIG_TEXT_H_
