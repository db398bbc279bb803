// Exit classification and the restart decision: pure functions over the
// exit kind and the restart policy kind.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_EXIT_POLICY_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_EXIT_POLICY_H_

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "logging/record.h"
#include "modules/plugin_runtime/restart_policy.h"
#include "platform/child_process.h"

namespace kelmoria::modules::plugin_runtime {

inline constexpr int kIdleExitCode = 10;

enum class ExitKind {
  kNormal,  // exit code 0
  kIdle,    // exit code 10: the plugin had nothing to do
  kCrash,   // any other code, or a death by signal
  kError,   // the wait for the process failed
};

// "normal", "idle", "crash", "error": the label of a scheduled restart.
std::string_view ExitKindName(ExitKind kind);

struct ExitClass {
  ExitKind kind = ExitKind::kError;
  // The exit code; -1 for a death by signal, 0 when the wait failed.
  int64_t exit_code = 0;
  // "crash" (a normal exit too), "idle" or "error": logged and carried by
  // "stopped".
  std::string_view Reason() const;
  bool operator==(const ExitClass&) const = default;
};

ExitClass ClassifyExit(const core::Result<platform::ExitStatus>& wait_result);

struct RestartDecision {
  bool restart = false;
  logging::Level level = logging::kLevelInfo;
  // The line to log about it (with `plugin_id`, and `exit_code` for the
  // idle exit, `policy` for an unknown policy).
  const char* message = "";
};

// An idle exit never restarts, whatever the policy; then the policy kind
// decides (an unrecognised one never restarts and warns).
RestartDecision ShouldRestartPlugin(RestartPolicyKind policy, const ExitClass& exit);

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_EXIT_POLICY_H_
