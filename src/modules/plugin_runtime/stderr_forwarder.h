// The standard-error task of one plugin instance: reads the plugin's
// standard error line by line and logs each non-empty line at INFO on the
// process's logger with `component` and `plugin` set to the plugin name and
// `plugin_id` to the instance identity. Runs on the instance's own task.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_STDERR_FORWARDER_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_STDERR_FORWARDER_H_

#include <cstddef>

#include "logging/logger.h"

namespace kelmoria::modules::plugin_runtime {

struct PluginInstance;

// Bytes of one line, its line feed included; the rest of a longer line is
// dropped and the line marked truncated.
inline constexpr size_t kStderrLineCap = 262144;

// Reads `fd` (taken over and closed here) until its end, a read error, or
// `inst.stderr_stop`; on the stop it still logs what is readable at once.
// Closes `inst.stderr_done` as its very last step.
void ForwardPluginStderr(PluginInstance& inst, int fd, const logging::Logger& runtime_logger);

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_STDERR_FORWARDER_H_
