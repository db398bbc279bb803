// What one line of a plugin's standard error means: a JSON log record of
// the plugin, re-logged under the plugin's component, a plain line kept at
// TRACE, or the start of crash output. Pure functions; thread-safe.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_PLUGIN_LOG_LINE_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_PLUGIN_LOG_LINE_H_

#include <string>
#include <string_view>
#include <vector>

#include "logging/record.h"

namespace kelmoria::modules::plugin_runtime {

struct PluginLogRecord {
  logging::Level level = logging::kLevelInfo;
  std::string message;
  std::vector<logging::Attr> attrs;
};

// "trace"/"debug-4" trace, "debug", "info", "warn"/"warning", "error"
// (compared in lower case); anything else info.
logging::Level PluginLogLevel(std::string_view text);

// After trimming white space: not empty, begins with "{" and is valid JSON.
bool IsJsonLogLine(std::string_view line);

// The first line of crash output, or one of its lines: a tab, "panic:",
// "fatal error:", "runtime.", "created by ", "[signal " at the start,
// "SIGQUIT: quit" anywhere, or "goroutine <digits> [" at the start.
bool LooksLikeCrashDump(std::string_view line);

// A JSON object line becomes the plugin's record: its level, its `msg`
// (else `message`, else "plugin log"), `component` (its own non-empty text,
// else the plugin name), `plugin_id` (the instance's, the only one), then
// its other keys, its own `plugin_id` as `fields.plugin_id` (one more
// "fields." for each such name the line holds itself); `stack_trace`
// only at trace and debug, `error` and `err` only at trace, debug and
// error. Any other line, and one nested deeper than jsontext::NestingWithin
// allows: trace "plugin log (non-JSON)" with the whole line in `message`.
PluginLogRecord ParsePluginLogLine(std::string_view line, const std::string& plugin_name,
                                   const std::string& instance_id);

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_PLUGIN_LOG_LINE_H_
