// The standard-error task of one plugin instance and its line reader.
//
// CappedLineReader reads lines from a descriptor it owns, each at most
// kStderrLineCap raw bytes (line feed included; the rest of a longer line
// is dropped and the line marked truncated), and stops early when its stop
// descriptor becomes readable: then it still returns what is readable at
// once, so output written before the process ended is not lost.
//
// ForwardPluginStderr logs each line as the plugin's record (JSON lines
// under the plugin's component, other lines at TRACE) unless the crash
// capture takes it. One task per instance; nothing here is shared.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_STDERR_READER_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_STDERR_READER_H_

#include <cstddef>
#include <string>

#include "core/error.h"
#include "logging/logger.h"
#include "modules/plugin_runtime/crash_capture.h"

namespace kelmoria::modules::plugin_runtime {

struct PluginInstance;

inline constexpr size_t kStderrLineCap = 262144;
inline constexpr size_t kStderrReadBuffer = 65536;
// Appended to a cut line: a blank, U+2026 and "[truncated]".
inline constexpr char kTruncatedSuffix[] = " \u2026[truncated]";

class CappedLineReader {
 public:
  // Takes `fd`; `stop_fd` stays the caller's.
  CappedLineReader(int fd, int stop_fd);
  ~CappedLineReader();
  CappedLineReader(const CappedLineReader&) = delete;
  CappedLineReader& operator=(const CappedLineReader&) = delete;

  enum class Status { kLine, kEnd, kError };
  // The next line without its trailing line-feed and carriage-return
  // bytes. kEnd at the end of the stream or after a stop (a last line
  // without line feed comes first as kLine); kError with `error()`.
  Status Next(std::string* line, bool* truncated);
  const core::Error& error() const { return error_; }

 private:
  bool Fill();

  int fd_;
  const int stop_fd_;
  bool stopping_ = false;
  bool ended_ = false;
  size_t drained_ = 0;
  std::string buf_;
  size_t pos_ = 0;
  core::Error error_;
};

// Reads `fd` (taken over) until its end, a read error or the instance's
// stderr_stop; closes `inst.stderr_done` as its very last step.
void ForwardPluginStderr(PluginInstance& inst, int fd, const logging::Logger& runtime_logger,
                         CrashCapture::Options capture);

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_STDERR_READER_H_
