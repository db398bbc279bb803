#include "logging/operational.h"

namespace kelmoria::logging {

namespace {

void LogReport(Level level, const Logger& logger, std::string_view message, std::string_view reason,
               std::string_view action, std::string_view detail, const core::Error& error,
               std::vector<Attr> extra, core::SourceLocation loc) {
  std::vector<Attr> first;
  first.reserve(extra.size() + 2);
  first.emplace_back("reason", std::string(reason));
  first.emplace_back("action", std::string(action));
  first.insert(first.end(), extra.begin(), extra.end());
  logger.Log(level, message, std::move(first), loc);
  extra.push_back(Err(error));
  logger.Log(kLevelDebug, detail, std::move(extra), loc);
}

}  // namespace

void LogDegradation(const Logger& logger, std::string_view message, std::string_view reason,
                    std::string_view action, std::string_view detail, const core::Error& error,
                    std::vector<Attr> extra, core::SourceLocation loc) {
  LogReport(kLevelWarn, logger, message, reason, action, detail, error, std::move(extra), loc);
}

void LogFailure(const Logger& logger, std::string_view message, std::string_view reason,
                std::string_view action, std::string_view detail, const core::Error& error,
                std::vector<Attr> extra, core::SourceLocation loc) {
  LogReport(kLevelError, logger, message, reason, action, detail, error, std::move(extra), loc);
}

void LogAgentStarting(const Logger& logger, std::string_view version, core::SourceLocation loc) {
  logger.Log(kLevelInfo, "agent starting", {Attr("version", std::string(version))}, loc);
}

bool RetainForwardedPluginAttribute(std::string_view key, Level level) {
  if (key == "err" || key == "error")
    return level == kLevelDebug || level == kLevelTrace || level == kLevelError;
  if (key == "stack_trace") return level == kLevelDebug || level == kLevelTrace;
  return true;
}

}  // namespace kelmoria::logging
