/*
 * Decides what follows when a plugin process ends. ClassifyExit reduces the wait result to a kind
 * and a code, and ShouldRestartPlugin combines that with the restart policy into a decision
 * carrying its own log level and message. The functions keep no state.
 */
#include "modules/plugin_runtime/exit_policy.h"

namespace kelmoria::modules::plugin_runtime {

std::string_view ExitKindName(ExitKind kind) {
  switch (kind) {
    case ExitKind::kNormal:
      return "normal";
    case ExitKind::kIdle:
      return "idle";
    case ExitKind::kCrash:
      return "crash";
    case ExitKind::kError:
      break;
  }
  return "error";
}

// Differs from ExitKindName for a normal exit, which is reported as "crash" here.
std::string_view ExitClass::Reason() const {
  switch (kind) {
    case ExitKind::kIdle:
      return "idle";
    case ExitKind::kError:
      return "error";
    case ExitKind::kNormal:
    case ExitKind::kCrash:
      break;
  }
  return "crash";
}

ExitClass ClassifyExit(const core::Result<platform::ExitStatus>& r) {
  if (!r) return {ExitKind::kError, 0};
  // Must precede the code tests, since a process that did not exit by itself has no exit code to
  // compare; -1 stands in for it.
  if (!r->Exited()) return {ExitKind::kCrash, -1};
  if (r->exit_code == 0) return {ExitKind::kNormal, 0};
  if (r->exit_code == kIdleExitCode) return {ExitKind::kIdle, kIdleExitCode};
  return {ExitKind::kCrash, r->exit_code};
}

RestartDecision ShouldRestartPlugin(RestartPolicyKind policy, const ExitClass& exit) {
  // Tested before the policy, so an idle exit stays down even under kAlways.
  if (exit.kind == ExitKind::kIdle)
    return {false, logging::kLevelInfo, "plugin idle exit - not restarting"};
  switch (policy) {
    case RestartPolicyKind::kOnError:
      if (exit.kind == ExitKind::kNormal) {
        return {false, logging::kLevelInfo,
                "plugin exited normally and restart policy is 'error' - not restarting"};
      }
      // Reached for kCrash and also for kError, where the exit status could not be obtained.
      return {true, logging::kLevelInfo,
              "plugin exited with error and restart policy is 'error' - will restart"};
    case RestartPolicyKind::kNever:
      return {false, logging::kLevelInfo, "plugin restart policy is 'never' - not restarting"};
    case RestartPolicyKind::kAlways:
      return {true, logging::kLevelInfo, "plugin restart policy is 'always' - will restart"};
    case RestartPolicyKind::kUnrecognized:
      break;
  }
  return {false, logging::kLevelWarn, "plugin restart skipped"};
}

}  // namespace kelmoria::modules::plugin_runtime
