// The settings override file's TOML: reading it into store values, and the
// TOML forms that the override writer puts into it. Pure functions;
// thread-safe.
#ifndef KELMORIA_CONFIG_TOML_FILE_H_
#define KELMORIA_CONFIG_TOML_FILE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"
#include "core/error.h"

namespace kelmoria::config {

// The document's tables as nested maps with lower-cased keys. A syntax
// error fails with the parser's description and position.
core::Result<Value::Map> ParseToml(std::string_view text, std::string_view source_path);

// A key as TOML writes it: bare when it is made only of A-Z a-z 0-9 "_"
// and "-", else a basic string (backslash and double quote escaped, other
// control characters as \uXXXX).
std::string TomlKey(std::string_view key);
// A value as TOML writes it: "true", "false" and numbers that read back as
// a 64-bit integer or a floating-point number stay bare; everything else
// becomes a basic string.
std::string TomlValue(std::string_view value);

// TOML's whitespace within a line.
inline bool IsTomlBlank(char c) { return c == ' ' || c == '\t'; }

// The dotted key at the start of `s` (bare, "basic" and 'literal' parts,
// blanks around the dots), as its parts; *consumed is set to the bytes
// used. Nothing when `s` does not start with a key.
std::optional<std::vector<std::string>> ParseTomlKeyPath(std::string_view s, size_t* consumed);

// For each of the `line_count` lines of `text` (split as ScanLines does),
// whether it continues a value begun on an earlier line (a multi-line
// string or array): such a line is data, never a header or a key. Nothing
// when `text` is no TOML document.
std::optional<std::vector<bool>> TomlContinuationLines(std::string_view text, size_t line_count);

// Checks that `after` is a TOML document in which the table `section`
// holds `key` with the value that `value_form` (a TomlValue) stands for,
// and that apart from that key it holds what `before` holds (a value that
// equals nothing, such as nan, counts as the same as itself). When
// `before` is no TOML document, only the key is checked.
core::Error CheckTomlSetting(std::string_view before, std::string_view after,
                             const std::vector<std::string>& section, std::string_view key,
                             std::string_view value_form);

}  // namespace kelmoria::config

#endif  // KELMORIA_CONFIG_TOML_FILE_H_
