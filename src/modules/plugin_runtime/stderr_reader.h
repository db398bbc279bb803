// The standard error of plugin instances: its line splitter and the sink
// that logs its lines (the forwarder that reads the pipe: stderr_forwarder.h).
//
// StderrLines cuts bytes, as they arrive, into lines of at most
// kStderrLineCap raw bytes (line feed included; the rest of a longer line
// is dropped and the line marked truncated). Pure; one user at a time.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_STDERR_READER_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_STDERR_READER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "logging/logger.h"
#include "modules/plugin_runtime/crash_capture.h"
#include "platform/pipe_end.h"

namespace kelmoria::modules::plugin_runtime {

struct PluginInstance;

inline constexpr size_t kStderrLineCap = 262144;
inline constexpr size_t kStderrReadBuffer = 65536;
// Appended to a cut line: a blank, U+2026 and "[truncated]".
inline constexpr char kTruncatedSuffix[] = " \u2026[truncated]";

class StderrLines {
 public:
  // A line without its trailing line-feed and carriage-return bytes, and
  // whether it was cut at the cap.
  using Emit = std::function<void(std::string& line, bool truncated)>;
  // Takes the next bytes; emits every line they complete.
  void Feed(std::string_view bytes, const Emit& emit);
  // At the end of the stream: emits a last line that had no line feed.
  void Finish(const Emit& emit);

 private:
  void EmitLine(const Emit& emit);

  std::string line_;
  bool truncated_ = false;
  bool pending_ = false;  // bytes of a line not yet emitted
};

// Where one instance's lines go: the plugin's log records and the crash
// capture. Shared by both forwarders; one user at a time.
class StderrSink {
 public:
  StderrSink(const PluginInstance& inst, const logging::Logger& runtime_logger,
             CrashCapture::Options capture);
  // The next bytes read.
  void Take(std::string_view bytes);
  // At the end of reading (`err` set when a read failed): the last line
  // without a line feed, and the end of a crash dump under way.
  void Finish(const core::Error& err);

 private:
  void Forward(std::string& line, bool truncated);

  const PluginInstance& inst_;
  const logging::Logger& logger_;
  CrashCapture capture_;
  StderrLines lines_;
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_STDERR_READER_H_
