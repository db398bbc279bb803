// The program-wide shapes of operational log lines. Called with the
// caller's own component logger; thread-safe.
//
// A condition the agent survives is reported as one WARN (degradation) or
// ERROR (failure) line saying what was lost or refused, with `reason` and
// `action`, then one DEBUG line naming the failure details with `error`.
// All four texts are lower-case phrases without final punctuation:
//
//   logging::LogDegradation(Log(), "persisted logging configuration unavailable",
//       "database did not return a valid stored logging configuration",
//       "default logging configuration remains active; correct or republish the stored
//       configuration", "persisted logging configuration load failure details", err);
#ifndef KELMORIA_LOGGING_OPERATIONAL_H_
#define KELMORIA_LOGGING_OPERATIONAL_H_

#include <chrono>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/source_location.h"
#include "core/task_group.h"
#include "logging/logger.h"
#include "logging/record.h"

namespace kelmoria::logging {

// WARN `message` {reason, action, extra...}; DEBUG `detail` {extra..., error}.
void LogDegradation(const Logger& logger, std::string_view message, std::string_view reason,
                    std::string_view action, std::string_view detail, const core::Error& error,
                    std::vector<Attr> extra = {},
                    core::SourceLocation loc = core::SourceLocation::current());

// The same with ERROR for the first line.
void LogFailure(const Logger& logger, std::string_view message, std::string_view reason,
                std::string_view action, std::string_view detail, const core::Error& error,
                std::vector<Attr> extra = {},
                core::SourceLocation loc = core::SourceLocation::current());

// INFO "agent starting" {version}.
void LogAgentStarting(const Logger& logger, std::string_view version,
                      core::SourceLocation loc = core::SourceLocation::current());

// How long an owner's tasks get, from their stop request, before a stop
// that waits for them names them.
inline constexpr std::chrono::seconds kTaskStopBound{10};

// The stop report of an owner's task group: WARN "tasks did not stop within
// their bound" {reason, action, tasks (their names), bound}. The stop goes
// on waiting for them.
core::TaskGroup::StopReport TaskStopReport(Logger logger,
                                           std::chrono::nanoseconds bound = kTaskStopBound);

// Whether an attribute of a plugin's JSON log line is kept when the line
// is logged again in the core: `err` and `error` only at DEBUG, TRACE or
// ERROR; `stack_trace` only at DEBUG or TRACE; every other key always.
bool RetainForwardedPluginAttribute(std::string_view key, Level level);

}  // namespace kelmoria::logging

#endif  // KELMORIA_LOGGING_OPERATIONAL_H_
