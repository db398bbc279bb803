/*
 * Works out how long a plugin restart waits: MarkReady stamps a registration, Schedule consumes
 * the stamp and returns the exponent that RestartDelay turns into seconds.
 */
#include "modules/plugin_runtime/backoff.h"

#include <algorithm>

namespace kelmoria::modules::plugin_runtime {

std::chrono::seconds RestartDelay(int64_t base_secs, int64_t exp) {
  const int64_t base = base_secs > 0 ? base_secs : kDefaultRestartDelaySecs;
  // Also keeps the shift defined: a negative count, or one of 64 or more, would not be.
  const int64_t shift = std::clamp<int64_t>(exp, 0, kBackoffExponentCap);
  const int64_t cap = kRestartDelayCap.count();
  // base × 2^shift > cap  ⇔  base > cap >> shift (no overflow).
  if (base > (cap >> shift)) return kRestartDelayCap;
  // Base 10, shift 7: 1800 >> 7 is 14, so 1280 s; at shift 8 it is 7, so the cap was returned
  // above.
  return std::chrono::seconds(std::min(cap, base << shift));
}

BackoffBook::Scheduled BackoffBook::Schedule(const std::string& plugin, bool keep_exponent,
                                             core::Clock::MonoTime now) {
  core::MutexLock lock(mu_);
  State& s = states_[plugin];
  Scheduled out;
  out.exponent_used = s.exp;
  if (!keep_exponent) {
    ++s.exp;
    if (s.last_ready_at && now - *s.last_ready_at > kStableRunThreshold) {
      // Undoes the increment only, so a long run holds the exponent and never lowers it.
      --s.exp;
      out.decayed = true;
    }
  }
  s.last_ready_at.reset();
  out.exponent_after = s.exp;
  return out;
}

void BackoffBook::MarkReady(const std::string& plugin, core::Clock::MonoTime now) {
  core::MutexLock lock(mu_);
  states_[plugin].last_ready_at = now;
}

void BackoffBook::Reset(const std::string& plugin) {
  core::MutexLock lock(mu_);
  states_.erase(plugin);
}

int64_t BackoffBook::Exponent(const std::string& plugin) const {
  core::MutexLock lock(mu_);
  auto it = states_.find(plugin);
  return it == states_.end() ? 0 : it->second.exp;
}

}  // namespace kelmoria::modules::plugin_runtime
