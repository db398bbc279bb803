// Level names: parsing the names of the settings and printing levels.
#ifndef KELMORIA_LOGGING_LEVEL_H_
#define KELMORIA_LOGGING_LEVEL_H_

#include <string>
#include <string_view>

#include "core/error.h"
#include "logging/record.h"

namespace kelmoria::logging {

// Accepts exactly "trace", "debug", "info", "warn", "warning", "error".
// Anything else (other case, blanks) fails with "unknown log level: <name>";
// callers that fall back use kLevelInfo.
core::Result<Level> ParseLevel(std::string_view name);

// Text lines: "TRACE", "DEBUG", "INFO", "WARN", "ERROR"; other levels are
// the nearest name at or below followed by the signed difference ("INFO+2",
// "DEBUG-2").
std::string LevelString(Level level);

// JSON records and forwarded entries: like LevelString but with no TRACE
// name, so TRACE is "DEBUG-4".
std::string LevelName(Level level);

}  // namespace kelmoria::logging

#endif  // KELMORIA_LOGGING_LEVEL_H_
