// The lifecycle policy of a workload class: how long a change of a busy
// plugin may be held back (deferral cap) and how long a stop waits for a
// busy plugin (stop grace). Built-in values per class, overridden by the
// configuration store's "plugin_lifecycle.<class>." keys, read anew at
// every call. Stateless; thread-safe.
#ifndef KELMORIA_LIFECYCLEPOLICY_LIFECYCLEPOLICY_H_
#define KELMORIA_LIFECYCLEPOLICY_LIFECYCLEPOLICY_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelmoria::lifecyclepolicy {

struct ClassPolicy {
  // Zero or less: held back without a time limit.
  std::chrono::seconds DeferralCap{0};
  std::chrono::seconds StopGrace{0};
};

// "interactive-session", "job" and "critical-job".
const std::map<std::string, ClassPolicy, std::less<>>& Defaults();

// The class's row of Defaults ("job" for any other class, whose keys are
// then those of "job"), with the stored overrides: a numeric deferral cap
// of any sign, a numeric stop grace above zero.
ClassPolicy For(std::string_view workload_class);

// A numeric store value (an integer, or a floating-point number truncated
// toward zero) as seconds held to the settings' ceiling
// (core::kSettingDurationCeiling); nullopt for an absent key, NaN or any
// other type.
std::optional<std::chrono::seconds> ConfigSeconds(std::string_view key);

}  // namespace kelmoria::lifecyclepolicy

#endif  // KELMORIA_LIFECYCLEPOLICY_LIFECYCLEPOLICY_H_
