/*
 * Decides per key whether a report is due, from the time of the last one let through.
 */
#include "rpc/repeat_gate.h"

#include <map>

namespace kelmoria::rpc {

RepeatGate::RepeatGate(core::Clock& clock, std::chrono::nanoseconds interval)
    : clock_(clock), interval_(interval) {}

std::optional<uint64_t> RepeatGate::Admit(const std::string& key) {
  const core::Clock::MonoTime now = clock_.SteadyNow();
  core::MutexLock lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    if (now - it->second.last < interval_) {
      // A held report leaves the time alone, so a steady stream still gets one through per
      // interval.
      ++it->second.held;
      return std::nullopt;
    }
    const uint64_t held = it->second.held;
    it->second = Entry{now, 0};
    return held;
  }
  if (entries_.size() >= kMaxKeys) {
    // A report whose burst is over has nothing left to count.
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.last >= interval_; });
    // With no room left, the key is not stored.
    if (entries_.size() >= kMaxKeys) return 0;
  }
  entries_.emplace(key, Entry{now, 0});
  return 0;
}

}  // namespace kelmoria::rpc
