/*
 * Resolves a workload class to its limits by copying a built-in row and laying stored settings
 * over it.
 */
#include "lifecyclepolicy/lifecyclepolicy.h"

#include "config/store.h"
#include "core/duration.h"

namespace kelmoria::lifecyclepolicy {

const std::map<std::string, ClassPolicy, std::less<>>& Defaults() {
  using std::chrono::seconds;
  // Never freed, so references stay valid through program exit. For relies on the job row being
  // present.
  static const auto& table = *new std::map<std::string, ClassPolicy, std::less<>>{
      {"interactive-session", {seconds(0), seconds(60)}},
      {"job", {seconds(900), seconds(60)}},
      {"critical-job", {seconds(14400), seconds(60)}},
  };
  return table;
}

std::optional<std::chrono::seconds> ConfigSeconds(std::string_view key) {
  auto v = config::Get(key);
  if (!v) return std::nullopt;
  if (const int64_t* i = v->IfInt()) return core::SettingSeconds(*i);
  if (const double* d = v->IfDouble()) return core::SettingSeconds(*d);
  return std::nullopt;
}

ClassPolicy For(std::string_view workload_class) {
  auto it = Defaults().find(workload_class);
  if (it == Defaults().end()) it = Defaults().find("job");
  // A copy, so overrides do not alter the shared table.
  ClassPolicy policy = it->second;
  // Uses the matched row's name: an unknown class such as backup reads the plugin_lifecycle.job.
  // keys.
  const std::string prefix = "plugin_lifecycle." + it->first + ".";
  if (auto cap = ConfigSeconds(prefix + "deferral_cap_seconds")) policy.DeferralCap = *cap;
  // A stored grace of 0 keeps the built-in 60, whereas a stored cap of 0 is taken.
  if (auto grace = ConfigSeconds(prefix + "stop_grace_seconds"); grace && grace->count() > 0) {
    policy.StopGrace = *grace;
  }
  return policy;
}

}  // namespace kelmoria::lifecyclepolicy
