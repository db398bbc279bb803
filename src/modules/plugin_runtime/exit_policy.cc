#include "modules/plugin_runtime/exit_policy.h"

namespace kelmoria::modules::plugin_runtime {

ExitClass ClassifyExit(const core::Result<platform::ExitStatus>& r) {
  if (!r) return {"error", "error", 0};
  if (!r->Exited()) return {"crash", "crash", -1};
  if (r->exit_code == 0) return {"normal", "crash", 0};
  if (r->exit_code == kIdleExitCode) return {"idle", "idle", kIdleExitCode};
  return {"crash", "crash", r->exit_code};
}

RestartDecision ShouldRestartPlugin(const std::string& policy, const ExitClass& exit) {
  if (exit.exit_code == kIdleExitCode)
    return {false, logging::kLevelInfo, "plugin idle exit - not restarting"};
  if (policy == "error") {
    if (exit.type == "normal") {
      return {false, logging::kLevelInfo,
              "plugin exited normally and restart policy is 'error' - not restarting"};
    }
    return {true, logging::kLevelInfo,
            "plugin exited with error and restart policy is 'error' - will restart"};
  }
  if (policy == "never")
    return {false, logging::kLevelInfo, "plugin restart policy is 'never' - not restarting"};
  if (policy == "always")
    return {true, logging::kLevelInfo, "plugin restart policy is 'always' - will restart"};
  return {false, logging::kLevelWarn, "plugin restart skipped"};
}

}  // namespace kelmoria::modules::plugin_runtime
