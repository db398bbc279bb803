// Text forms of values shared by the outputs: RFC 3339 times in local
// time, the shortest round-trip float text, quoted text and the default
// text form of every value kind. Pure functions; any thread.
#ifndef KELMORIA_LOGGING_FORMAT_H_
#define KELMORIA_LOGGING_FORMAT_H_

#include <chrono>
#include <string>
#include <string_view>

#include "logging/record.h"

namespace kelmoria::logging {

enum class Fraction {
  kNone,    // 2025-03-01T10:15:30+01:00
  kMillis,  // 2025-03-01T10:15:30.120+01:00, always three digits
  kNanos,   // 2025-03-01T10:15:30.12+01:00, trailing zeros dropped
};

// The time in the host's local zone, "Z" when the offset is zero.
void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point t, Fraction fraction);

// Shortest digits that read back as `v`; plain notation for decimal
// exponents -4..5, otherwise "1e+06" / "2.5e-05". NaN, +Inf, -Inf by name.
std::string FormatFloat(double v);

// True when the text holds a blank or anything AppendEscaped would escape.
bool NeedsQuoting(std::string_view s);

// Appends `s` in double quotes with backslash escapes; bytes that are not
// valid UTF-8 become \xhh, non-printable characters \u/\U escapes.
void AppendQuoted(std::string& out, std::string_view s);

// Appends `s` with the escapes of AppendQuoted for what is not printable
// (line breaks and other controls included) and nothing else: for text
// written bare, such as messages and keys, which must never end a line.
void AppendEscaped(std::string& out, std::string_view s);

// The value's default text form, never quoted: an error's message, a list
// as "[a b]", a map as "map[k:v]", no value as "<nil>".
void AppendValueText(std::string& out, const Value& v);

}  // namespace kelmoria::logging

#endif  // KELMORIA_LOGGING_FORMAT_H_
