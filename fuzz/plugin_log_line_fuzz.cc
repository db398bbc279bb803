// One line of a plugin's standard error: the crash-output detector, the
// JSON record reader, and the agent's JSON line that re-logs the record
// (with its call site), which must stay one line of valid output whatever
// the plugin wrote.
#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "logging/json_handler.h"
#include "modules/plugin_runtime/plugin_log_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace rt = kelmoria::modules::plugin_runtime;
  namespace logging = kelmoria::logging;
  std::string_view line = kelmoria::fuzz::AsText(data, size);

  (void)rt::LooksLikeCrashDump(line);
  (void)rt::IsJsonLogLine(line);
  rt::PluginLogRecord parsed = rt::ParsePluginLogLine(line, "fuzz-plugin", "fuzz-plugin.1");
  (void)rt::PluginLogLevel(parsed.message);

  static const logging::JsonHandler* handler = new logging::JsonHandler(
      nullptr, logging::HandlerOptions{logging::kLevelTrace, /*add_source=*/true});
  logging::Record record;
  record.level = parsed.level;
  record.message = parsed.message;
  record.attrs = std::move(parsed.attrs);
  record.source = kelmoria::core::SourceLocation::current();
  const std::string out = handler->FormatLine(record);
  if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) {
    kelmoria::fuzz::Fail("a plugin line was not re-logged as exactly one line");
  }
  return 0;
}
