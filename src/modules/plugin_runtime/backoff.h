// Restart back-off: the delay of a restart as a pure function, and the
// book of per-plugin back-off state (exponent, last registration) that
// outlives instances. Thread-safe; the book's lock is held only for its
// own computations.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_BACKOFF_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_BACKOFF_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/mutex.h"

namespace kelmoria::modules::plugin_runtime {

inline constexpr int64_t kDefaultRestartDelaySecs = 10;
inline constexpr int64_t kBackoffExponentCap = 20;
inline constexpr std::chrono::seconds kRestartDelayCap{1800};
inline constexpr double kRestartJitterFraction = 0.1;
inline constexpr std::chrono::seconds kStableRunThreshold{60};

// base × 2^min(exp, 20), capped at 30 min (saturating); the base is
// `base_secs` when positive, else 10 s. Before jitter.
std::chrono::seconds RestartDelay(int64_t base_secs, int64_t exp);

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
  void MarkReady(const std::string& plugin, core::Clock::MonoTime now);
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

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_BACKOFF_H_
