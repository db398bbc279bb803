// The main configuration file's text: one "key = value" per line.
//
// Lines end at "\n" (a "\r" before it belongs to the ending) and may be at
// most 64 KiB with their ending. Blank lines and lines starting with "#"
// or ";" are comments; a line without "=" is ignored; key and value are
// the trimmed text around the first "=". The keys "UEM_HOST" and
// "UEM_DEPLOYMENT_KEY", exactly so written, stand for their store keys
// under "api_gateway.". Pure functions; thread-safe.
#ifndef KELMORIA_CONFIG_MAIN_FILE_H_
#define KELMORIA_CONFIG_MAIN_FILE_H_

#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"
#include "core/error.h"

namespace kelmoria::config {

inline constexpr size_t kMaxLineBytes = 64 * 1024;

// Some editors start a file with it; it is no part of the first line.
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// "line too long"; the error of a line over kMaxLineBytes matches it.
const core::Error& ErrLineTooLong();

// The lines of `text` without their endings ("\n" or "\r\n"); a final "\n"
// gives no empty last line. Fails on a line over kMaxLineBytes.
core::Result<std::vector<std::string_view>> ScanLines(std::string_view text);

// The store key an alias of the main file stands for, or the key as written.
std::string_view AliasedKey(std::string_view key);

// The main file as one flat map, a leading kUtf8ByteOrderMark skipped: each
// key lower-cased (so of keys that differ only in case, or an alias and its
// store key, the last line wins), each value text, unquoted when it is one
// complete quoted literal.
core::Result<Value::Map> ParseMainConfig(std::string_view text);

// Replaces every text that is one complete quoted literal, in `map` and the
// maps nested in it (not inside lists), by its content.
Value::Map StripQuotes(const Value::Map& map);

}  // namespace kelmoria::config

#endif  // KELMORIA_CONFIG_MAIN_FILE_H_
