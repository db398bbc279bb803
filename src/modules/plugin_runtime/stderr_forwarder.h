// The forwarding of a plugin instance's standard error into the agent's log.
//
// StderrForwarder reads one instance's pipe and logs each line as the
// plugin's record (JSON lines under the plugin's component, other lines at
// TRACE) unless the crash capture takes it. It reads until the end of the
// stream, a read error or the instance's stderr_stop; after a stop it
// still takes what is readable at once (up to 1 MiB), so output written
// before the process ended is not lost. Then it closes the pipe and, as
// its very last step, the instance's stderr_done.
//
// POSIX (stderr_forwarder_posix.cc): the pipe is read on the runtime's
// ChildWatcher, no thread of its own, and only there. Windows
// (stderr_forwarder_windows.cc): anonymous pipes can be neither waited for
// nor read asynchronously, so each instance's pipe is read by a blocking
// reader on a task of the runtime's group ("rt-stderr-<tag>"), ended by the
// end of the stream, stderr_stop or the group's stop; a thread per
// running instance there.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_STDERR_FORWARDER_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_STDERR_FORWARDER_H_

#include <cstddef>
#include <memory>

#include "core/task_group.h"
#include "logging/logger.h"
#include "modules/plugin_runtime/child_watcher.h"
#include "modules/plugin_runtime/crash_capture.h"
#include "modules/plugin_runtime/stderr_reader.h"
#include "platform/pipe_end.h"

namespace kelmoria::modules::plugin_runtime {

struct PluginInstance;

// What a stop still reads from a pipe that may never end.
inline constexpr size_t kStderrDrainOnStopBytes = 1 << 20;

class StderrForwarder {
 public:
  // Starts forwarding `end` (taken over) of `inst`: on `watcher` (POSIX) or
  // on a task of `tasks` (Windows). When the pipe cannot be read, forwarding
  // ends at once (the pipe is closed and stderr_done closes) after an error
  // in the runtime's log.
  static void Start(ChildWatcher& watcher, core::TaskGroup& tasks,
                    std::shared_ptr<PluginInstance> inst, platform::PipeEnd end,
                    const logging::Logger& runtime_logger, CrashCapture::Options capture);
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_STDERR_FORWARDER_H_
