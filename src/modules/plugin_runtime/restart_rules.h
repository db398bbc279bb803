// The restart rules: what follows a plugin's exit, decided in one place,
// in the order the restarter asks. A restart policy is parsed once where
// it enters (settings, a start request's metadata, the plugin's manifest)
// and compared as a kind inside; an exit is classified; the two give the
// decision; the back-off gives the delay. Everything here is a pure value
// or function but the BackoffBook, the per-plugin back-off state that
// outlives instances. Thread-safe; the book's lock is its own and held only
// for its own computations.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_RESTART_RULES_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_RESTART_RULES_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/bus_types.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "logging/record.h"
#include "platform/child_process.h"

namespace kelmoria::modules::plugin_runtime {

// --- the restart policy ----------------------------------------------------

enum class RestartPolicyKind {
  kAlways,   // "always": every exit but the idle one restarts
  kOnError,  // "error": every exit but a normal or idle one restarts
  kNever,    // "never"
  // Any other text (matching is exact: "Always" is not "always"); never
  // restarts, and the exit handling warns with the text.
  kUnrecognized,
};

struct RestartPolicy {
  RestartPolicyKind kind = RestartPolicyKind::kAlways;
  // The text as configured, kept only for an unrecognised kind.
  std::string unrecognized;
  int64_t restart_delay_seconds = 0;

  // The kind of `text`, with the delay as given.
  static RestartPolicy Parse(std::string_view text, int64_t delay_seconds);
  // "always", "error", "never", or the unrecognised text.
  std::string Name() const;
  bool operator==(const RestartPolicy&) const = default;
};

// The policy a start request asks for: "restart_policy" (when not empty)
// and "restart_delay_seconds" (an optional sign and digits only, in range;
// anything else keeps the default's delay) over `defaults`.
RestartPolicy PolicyFromMetadata(const core::Metadata& metadata, const RestartPolicy& defaults);

// The policy after the plugin's manifest named one at registration: a
// policy still equal to the defaults takes the manifest's (an empty policy
// text or a delay that is not positive keeps the default's part); a policy
// a start request chose stays, and nothing comes back.
std::optional<RestartPolicy> PolicyWithManifest(const RestartPolicy& current,
                                                const RestartPolicy& defaults,
                                                std::string_view manifest_policy,
                                                int64_t manifest_delay_seconds);

// --- the exit ----------------------------------------------------------------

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

// --- the decision ------------------------------------------------------------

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

// --- the delay ---------------------------------------------------------------

inline constexpr int64_t kDefaultRestartDelaySecs = 10;
inline constexpr int64_t kBackoffExponentCap = 20;
inline constexpr std::chrono::seconds kRestartDelayCap{1800};
inline constexpr double kRestartJitterFraction = 0.1;
inline constexpr std::chrono::seconds kStableRunThreshold{60};

// base × 2^min(exp, 20), capped at 30 min (saturating); the base is
// `base_secs` when positive, else 10 s. Before jitter.
std::chrono::seconds RestartDelay(int64_t base_secs, int64_t exp);

// The back-off of every plugin by name: the exponent of its next delay and
// its last registration, which a run that lasts uses to keep the exponent
// from growing.
class BackoffBook {
 public:
  struct Scheduled {
    int64_t exponent_used = 0;   // the exponent of this delay
    int64_t exponent_after = 0;  // the plugin's exponent from now on
    bool decayed = false;        // a stable run kept it from growing
  };
  // Records a restart of `plugin`: the exponent grows by one unless
  // `keep_exponent` (an oversized-message recovery) or the last
  // registration is more than 60 s before `now`; the last registration is
  // forgotten.
  Scheduled Schedule(const std::string& plugin, bool keep_exponent, core::Clock::MonoTime now);
  // A registration of any instance of `plugin`.
  void MarkReady(const std::string& plugin, core::Clock::MonoTime now);
  // A start asked for by a control request: the back-off starts afresh.
  void Reset(const std::string& plugin);
  int64_t Exponent(const std::string& plugin) const;

 private:
  struct State {
    int64_t exp = 0;
    std::optional<core::Clock::MonoTime> last_ready_at;
  };
  mutable core::Mutex mu_;  // guards states_
  std::map<std::string, State> states_ KELMORIA_GUARDED_BY(mu_);
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_RESTART_RULES_H_
