/*
 * Decides what happens after a plugin exits. ClassifyExit reduces the wait result to a kind and
 * code, ShouldRestartPlugin weighs that against the parsed policy, and RestartDelay turns a base
 * delay and an exponent into a wait. The exponent comes from BackoffBook, the only state here,
 * kept per plugin name under its own lock. MarkReady notes a registration, which the next Schedule
 * reads and then clears.
 */
#include "modules/plugin_runtime/restart_rules.h"

#include <algorithm>
#include <charconv>

namespace kelmoria::modules::plugin_runtime {

// --- the restart policy ----------------------------------------------------

RestartPolicy RestartPolicy::Parse(std::string_view text, int64_t delay_seconds) {
  RestartPolicy p;
  p.restart_delay_seconds = delay_seconds;
  if (text == "always") {
    p.kind = RestartPolicyKind::kAlways;
  } else if (text == "error") {
    p.kind = RestartPolicyKind::kOnError;
  } else if (text == "never") {
    p.kind = RestartPolicyKind::kNever;
  } else {
    p.kind = RestartPolicyKind::kUnrecognized;
    p.unrecognized = std::string(text);
  }
  return p;
}

std::string RestartPolicy::Name() const {
  switch (kind) {
    case RestartPolicyKind::kAlways:
      return "always";
    case RestartPolicyKind::kOnError:
      return "error";
    case RestartPolicyKind::kNever:
      return "never";
    case RestartPolicyKind::kUnrecognized:
      break;
  }
  return unrecognized;
}

namespace {

// The whole text must be a number: "+7" gives 7, while "7s", "-" and a value beyond int64_t give
// nothing.
std::optional<int64_t> StrictInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t v = 0;
  // from_chars takes a '-' but no '+'.
  std::string_view text = s[0] == '+' ? digits : s;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The digits were checked above, so what can still fail here is the range.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

RestartPolicy PolicyFromMetadata(const core::Metadata& metadata, const RestartPolicy& defaults) {
  RestartPolicy p = defaults;
  if (auto it = metadata.find("restart_policy"); it != metadata.end() && !it->second.empty())
    p = RestartPolicy::Parse(it->second, p.restart_delay_seconds);
  if (auto it = metadata.find("restart_delay_seconds"); it != metadata.end()) {
    // A negative number such as "-5" is accepted and stored; RestartDelay later treats any base
    // that is not positive as the 10 s default.
    if (auto v = StrictInt(it->second)) p.restart_delay_seconds = *v;
  }
  return p;
}

std::optional<RestartPolicy> PolicyWithManifest(const RestartPolicy& current,
                                                const RestartPolicy& defaults,
                                                std::string_view manifest_policy,
                                                int64_t manifest_delay_seconds) {
  // Equality takes in kind, text and delay, so a start request that changed any one of them keeps
  // its whole policy.
  if (current != defaults) return std::nullopt;
  RestartPolicy p = manifest_policy.empty()
                        ? defaults
                        : RestartPolicy::Parse(manifest_policy, defaults.restart_delay_seconds);
  p.restart_delay_seconds =
      manifest_delay_seconds > 0 ? manifest_delay_seconds : defaults.restart_delay_seconds;
  return p;
}

// --- the exit ----------------------------------------------------------------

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
  // The failed wait must be ruled out first, since there is no status to read from it; likewise
  // Exited() is checked before the exit code is used.
  if (!r) return {ExitKind::kError, 0};
  if (!r->Exited()) return {ExitKind::kCrash, -1};
  if (r->exit_code == 0) return {ExitKind::kNormal, 0};
  if (r->exit_code == kIdleExitCode) return {ExitKind::kIdle, kIdleExitCode};
  return {ExitKind::kCrash, r->exit_code};
}

// --- the decision ------------------------------------------------------------

RestartDecision ShouldRestartPlugin(RestartPolicyKind policy, const ExitClass& exit) {
  // Tested before the policy, so even "always" leaves an idle plugin stopped.
  if (exit.kind == ExitKind::kIdle)
    return {false, logging::kLevelInfo, "plugin idle exit - not restarting"};
  switch (policy) {
    case RestartPolicyKind::kOnError:
      // Idle has already returned, so what remains after this test is a crash or a failed wait,
      // and both restart under "error".
      if (exit.kind == ExitKind::kNormal) {
        return {false, logging::kLevelInfo,
                "plugin exited normally and restart policy is 'error' - not restarting"};
      }
      return {true, logging::kLevelInfo,
              "plugin exited with error and restart policy is 'error' - will restart"};
    case RestartPolicyKind::kNever:
      return {false, logging::kLevelInfo, "plugin restart policy is 'never' - not restarting"};
    case RestartPolicyKind::kAlways:
      return {true, logging::kLevelInfo, "plugin restart policy is 'always' - will restart"};
    case RestartPolicyKind::kUnrecognized:
      break;
  }
  // An unknown policy fails towards not restarting, at warning level so that a mistyped setting
  // shows up in the log.
  return {false, logging::kLevelWarn, "plugin restart skipped"};
}

// --- the delay ---------------------------------------------------------------

std::chrono::seconds RestartDelay(int64_t base_secs, int64_t exp) {
  const int64_t base = base_secs > 0 ? base_secs : kDefaultRestartDelaySecs;
  // Clamping keeps the shifts below defined for a negative or very large exponent.
  const int64_t shift = std::clamp<int64_t>(exp, 0, kBackoffExponentCap);
  const int64_t cap = kRestartDelayCap.count();
  // base × 2^shift > cap  ⇔  base > cap >> shift (no overflow).
  if (base > (cap >> shift)) return kRestartDelayCap;
  // With base 10, exponent 3 gives 80 s and exponent 7 gives 1280 s, as 1800 >> 7 is 14. At
  // exponent 8, 1800 >> 8 is 7, which is below 10, so the cap was returned above.
  return std::chrono::seconds(std::min(cap, base << shift));
}

BackoffBook::Scheduled BackoffBook::Schedule(const std::string& plugin, bool keep_exponent,
                                             core::Clock::MonoTime now) {
  core::MutexLock lock(mu_);
  // Creates the entry with exponent 0 for a plugin not seen before.
  State& s = states_[plugin];
  Scheduled out;
  // Taken before the increment, so the first restart uses 0 and the next one 1: 10 s, then 20 s
  // with the default base.
  out.exponent_used = s.exp;
  if (!keep_exponent) {
    ++s.exp;
    // Undoes the increment just made, so a stable run holds the exponent at, say, 3 and does not
    // lower it. A run of exactly 60 s still counts as short.
    if (s.last_ready_at && now - *s.last_ready_at > kStableRunThreshold) {
      --s.exp;
      out.decayed = true;
    }
  }
  // Without this, a later instance that never registered would be credited with the earlier one's
  // registration time.
  s.last_ready_at.reset();
  out.exponent_after = s.exp;
  return out;
}

void BackoffBook::MarkReady(const std::string& plugin, core::Clock::MonoTime now) {
  core::MutexLock lock(mu_);
  // Leaves the exponent alone; a later registration replaces the earlier time, so the run is
  // measured from the latest one.
  states_[plugin].last_ready_at = now;
}

void BackoffBook::Reset(const std::string& plugin) {
  core::MutexLock lock(mu_);
  // Drops the registration time along with the exponent.
  states_.erase(plugin);
}

int64_t BackoffBook::Exponent(const std::string& plugin) const {
  core::MutexLock lock(mu_);
  // Looks up without inserting, so asking about an unknown plugin returns 0 and adds no entry.
  auto it = states_.find(plugin);
  return it == states_.end() ? 0 : it->second.exp;
}

}  // namespace kelmoria::modules::plugin_runtime
