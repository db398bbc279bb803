// A plugin's restart policy: parsed once where it enters (settings, a start
// request's metadata, the plugin's manifest), compared as a kind inside.
// Pure values and functions; thread-safe.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_RESTART_POLICY_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_RESTART_POLICY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bus_types.h"

namespace kelmoria::modules::plugin_runtime {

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

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_RESTART_POLICY_H_
