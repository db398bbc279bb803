// The standard error of plugin instances: its line splitter and its
// forwarding into the agent's log.
//
// StderrLines cuts bytes, as they arrive, into lines of at most
// kStderrLineCap raw bytes (line feed included; the rest of a longer line
// is dropped and the line marked truncated). Pure; one user at a time.
//
// StderrForwarder reads one instance's pipe on the runtime's ChildWatcher
// (no thread of its own) and logs each line as the plugin's record (JSON
// lines under the plugin's component, other lines at TRACE) unless the
// crash capture takes it. It reads until the end of the stream, a read
// error or the instance's stderr_stop; after a stop it still takes what
// is readable at once (up to 1 MiB), so output written before the process
// ended is not lost. Then it closes the pipe and, as its very last step,
// the instance's stderr_done. It runs on the watcher's task only.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_STDERR_READER_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_STDERR_READER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "logging/logger.h"
#include "modules/plugin_runtime/child_watcher.h"
#include "modules/plugin_runtime/crash_capture.h"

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

class StderrForwarder {
 public:
  // Starts forwarding `fd` (taken over) of `inst` on `watcher`. When the
  // pipe cannot be watched, forwarding ends at once (the pipe is closed
  // and stderr_done closes) after an error in the runtime's log.
  static void Start(ChildWatcher& watcher, std::shared_ptr<PluginInstance> inst, int fd,
                    const logging::Logger& runtime_logger, CrashCapture::Options capture);
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_STDERR_READER_H_
