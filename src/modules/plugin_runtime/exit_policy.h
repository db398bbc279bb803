// Exit classification and the restart decision: pure functions.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_EXIT_POLICY_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_EXIT_POLICY_H_

#include <cstdint>
#include <string>

#include "core/error.h"
#include "logging/record.h"
#include "platform/child_process.h"

namespace kelmoria::modules::plugin_runtime {

inline constexpr int kIdleExitCode = 10;

struct ExitClass {
  // "normal", "idle", "crash" or "error": decides the restart.
  std::string type;
  // "crash", "idle" or "error": logged and carried by "stopped".
  std::string reason;
  int64_t exit_code = 0;
};

// Exit code 0: normal (reason "crash"); 10: idle; any other code or a
// death by signal (which has no exit code): crash; a failed wait: error.
ExitClass ClassifyExit(const core::Result<platform::ExitStatus>& wait_result);

struct RestartDecision {
  bool restart = false;
  logging::Level level = logging::kLevelInfo;
  // The line to log about it (with `plugin_id`, and `exit_code` for the
  // idle exit, `policy` for an unknown policy).
  const char* message = "";
};

// Policies "always", "error", "never", compared exactly; any other text
// never restarts and warns.
RestartDecision ShouldRestartPlugin(const std::string& policy, const ExitClass& exit);

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_EXIT_POLICY_H_
