// The plugin manager's two repository checkers: the periodic one, which
// runs a reconcile pass every check interval moved by up to a quarter
// (drawn anew for every wait), and the delayed one, which runs a single
// pass once, the delay moved by up to a quarter after start. Both wait on
// the injected clock and draw from the injected random source.
//
// Threads: each checker is a task of its own; a pass runs on that task, so
// a checker never overlaps itself. Stop may come from any thread; it does
// not interrupt a running pass but waits for it.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_SETTINGS_CHECK_TIMERS_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_SETTINGS_CHECK_TIMERS_H_

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/random.h"
#include "logging/logger.h"

namespace kelmoria::modules::plugin_manager {

inline constexpr char kPeriodicCheckTrigger[] = "periodic upgrade check";
inline constexpr char kDelayedCheckTrigger[] = "delayed upgrade check";
// Both checkers move their waits by up to this fraction either way.
inline constexpr double kCheckJitterFraction = 0.25;

class CheckTimers {
 public:
  // One reconcile pass, named by its trigger.
  using Pass = std::function<void(const std::string& trigger)>;

  CheckTimers(core::Clock& clock, core::Random& random, logging::Logger log);
  ~CheckTimers();
  CheckTimers(const CheckTimers&) = delete;
  CheckTimers& operator=(const CheckTimers&) = delete;

  // Starts the periodic checker when `interval` is above zero and the
  // delayed one when `delay` is. Called once.
  void Start(std::chrono::nanoseconds interval, std::chrono::nanoseconds delay, Pass pass);

  // Ends both checkers and waits for them (and for a pass in progress).
  // Later calls do nothing.
  void Stop();

 private:
  void RunPeriodic(std::stop_token stop, std::chrono::nanoseconds interval);
  void RunDelayed(std::stop_token stop, std::chrono::nanoseconds delay);

  core::Clock& clock_;
  core::Random& random_;
  const logging::Logger log_;
  // Held by Start and across Stop's joins (see the plugin manager's lock
  // table); no pass takes it.
  core::Mutex mu_;
  Pass pass_;  // set by Start before the tasks start, then read by them only
  std::jthread periodic_ KELMORIA_GUARDED_BY(mu_);
  std::jthread delayed_ KELMORIA_GUARDED_BY(mu_);
};

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_SETTINGS_CHECK_TIMERS_H_
