/*
 * Builds the fixed-shape log lines for survivable problems, late tasks and program start, and
 * decides which attributes of forwarded plugin lines are kept. The two problem reports differ only
 * in the level of their first line and share LogReport, which logs twice through the caller's
 * logger. The task report is a callback that logs only when it is called.
 */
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
  // Copied rather than moved, because extra is used again for the detail line.
  first.insert(first.end(), extra.begin(), extra.end());
  logger.Log(level, message, std::move(first), loc);
  // Added only after the first line is logged, so the error appears in the DEBUG line alone: extra
  // {plugin} gives reason, action, plugin and then plugin, error.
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

core::TaskGroup::StopReport TaskStopReport(Logger logger, std::chrono::nanoseconds bound) {
  core::TaskGroup::StopReport report;
  report.bound = bound;
  // The callback owns its logger and bound, so it stays valid after this function returns.
  report.late = [logger = std::move(logger), bound](const std::vector<std::string>& late) {
    std::vector<Value> names(late.begin(), late.end());
    logger.Warn("tasks did not stop within their bound",
                {{"reason", "the tasks have not ended since their stop was requested"},
                 {"action", "the stop waits on; inspect what the named tasks are blocked on"},
                 {"tasks", Value::List(std::move(names))},
                 {"bound", bound}});
  };
  return report;
}

void LogAgentStarting(const Logger& logger, std::string_view version, core::SourceLocation loc) {
  logger.Log(kLevelInfo, "agent starting", {Attr("version", std::string(version))}, loc);
}

bool RetainForwardedPluginAttribute(std::string_view key, Level level) {
  // These are exact matches, not a range: level -6, between TRACE and DEBUG, drops the error.
  if (key == "err" || key == "error")
    return level == kLevelDebug || level == kLevelTrace || level == kLevelError;
  if (key == "stack_trace") return level == kLevelDebug || level == kLevelTrace;
  return true;
}

}  // namespace kelmoria::logging
