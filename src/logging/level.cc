/*
 * Maps setting names to level numbers and level numbers to printed names; LevelString handles
 * exact TRACE itself and leaves the rest to LevelName.
 */
#include "logging/level.h"

#include <fmt/format.h>

namespace kelmoria::logging {

core::Result<Level> ParseLevel(std::string_view name) {
  if (name == "trace") return kLevelTrace;
  if (name == "debug") return kLevelDebug;
  if (name == "info") return kLevelInfo;
  if (name == "warn" || name == "warning") return kLevelWarn;
  if (name == "error") return kLevelError;
  return core::Unexpected(core::Errorf("unknown log level: {}", name));
}

std::string LevelName(Level level) {
  auto named = [level](std::string_view base, Level at) {
    if (level == at) return std::string(base);
    // The + flag forces a sign, so level 2 prints as INFO+2.
    return fmt::format("{}{:+d}", base, level - at);
  };
  // With no lower bound here, -8 counts from DEBUG and gives DEBUG-4, while -1 gives DEBUG+3.
  if (level < kLevelInfo) return named("DEBUG", kLevelDebug);
  if (level < kLevelWarn) return named("INFO", kLevelInfo);
  if (level < kLevelError) return named("WARN", kLevelWarn);
  return named("ERROR", kLevelError);
}

std::string LevelString(Level level) {
  if (level == kLevelTrace) return "TRACE";
  return LevelName(level);
}

}  // namespace kelmoria::logging
