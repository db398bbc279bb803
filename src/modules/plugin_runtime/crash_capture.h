// Crash capture of one plugin's standard-error task: crash output (a panic
// line, goroutine stacks, ...) goes into a dump file of its own in the
// crash-dump folder instead of the log, announced by one ERROR record
// "plugin crashed". At most 5 dumps per plugin name are kept, each up to
// 8 MiB of lines plus a marker line.
//
// Owned by one task; not thread-safe. Instances of one plugin share the
// folder; their pruning is not coordinated.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_CRASH_CAPTURE_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_CRASH_CAPTURE_H_

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/random.h"
#include "logging/logger.h"

namespace kelmoria::modules::plugin_runtime {

inline constexpr size_t kCrashDumpMaxBytes = 8388608;
inline constexpr size_t kCrashDumpsKept = 5;
inline constexpr char kCrashDumpTruncatedMarker[] = "...[dump truncated at size cap]";

// Where dumps go. Folders from `trusted_root` down to `path` are created
// owner-only when missing, and a dump is refused when one of them is a link
// or not ours (a shared temporary folder is writable by anyone).
struct CrashDumpFolder {
  std::string path;
  std::string trusted_root;
};

// Every character outside A-Z, a-z, 0-9, ".", "_" and "-" becomes "_";
// "plugin" for an empty name.
std::string SanitizeFileComponent(std::string_view name);

// True for a name this capture writes for `plugin_name`: the sanitized
// name, "-", a UTC time stamp like 20261214T150405Z, "-", the random part,
// ".dump". Another plugin whose name merely begins the same never matches.
bool IsCrashDumpName(std::string_view file_name, std::string_view plugin_name);

class CrashCapture {
 public:
  struct Options {
    CrashDumpFolder folder;
    std::string plugin_name;
    std::string plugin_id;
    size_t keep = kCrashDumpsKept;
    size_t max_bytes = kCrashDumpMaxBytes;
    core::Clock* clock = &core::RealClock();
    core::Random* random = &core::DefaultRandom();
  };
  CrashCapture(Options options, logging::Logger runtime_logger);
  ~CrashCapture();  // closes an open dump without announcing it; call Finish first
  CrashCapture(const CrashCapture&) = delete;
  CrashCapture& operator=(const CrashCapture&) = delete;

  // Offers one non-empty line; true when the dump took it (then it is not
  // logged). A JSON log line ends an open dump and is never taken.
  bool Consume(std::string_view line);
  // Ends an open dump: closes it and writes "plugin crashed".
  void Finish();

 private:
  bool Open(std::string_view reason);
  void Append(std::string_view line);
  void Fail(const core::Error& err);
  void PruneOld();
  core::Error PrepareFolder();

  const Options options_;
  const logging::Logger runtime_logger_;
  std::FILE* file_ = nullptr;
  std::string path_;
  std::string reason_;
  int64_t lines_ = 0;
  size_t written_ = 0;
  bool truncated_ = false;
  // A dump could not be started: no further capture for this instance.
  bool failed_ = false;
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_CRASH_CAPTURE_H_
