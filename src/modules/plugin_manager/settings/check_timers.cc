#include "modules/plugin_manager/settings/check_timers.h"

#include <utility>

#include "core/jitter.h"
#include "core/thread_name.h"

namespace kelmoria::modules::plugin_manager {

CheckTimers::CheckTimers(core::Clock& clock, core::Random& random, logging::Logger log)
    : clock_(clock), random_(random), log_(std::move(log)) {}

CheckTimers::~CheckTimers() { Stop(); }

void CheckTimers::Start(std::chrono::nanoseconds interval, std::chrono::nanoseconds delay,
                        Pass pass) {
  core::MutexLock lock(mu_);
  pass_ = std::move(pass);
  if (interval.count() > 0) {
    periodic_ = core::StartNamedThread(
        "pm-check-every", [this, interval](std::stop_token stop) { RunPeriodic(stop, interval); });
  }
  if (delay.count() > 0) {
    delayed_ = core::StartNamedThread(
        "pm-check-delay", [this, delay](std::stop_token stop) { RunDelayed(stop, delay); });
  }
}

void CheckTimers::Stop() {
  core::MutexLock lock(mu_);
  for (std::jthread* task : {&periodic_, &delayed_}) {
    task->request_stop();
    if (task->joinable()) task->join();
  }
}

void CheckTimers::RunPeriodic(std::stop_token stop, std::chrono::nanoseconds interval) {
  log_.Debug("starting periodic upgrade checker", {{"interval", interval}});
  while (clock_.SleepFor(core::AddJitter(interval, kCheckJitterFraction, random_), stop)) {
    pass_(kPeriodicCheckTrigger);
  }
  log_.Debug("stopping periodic upgrade checker");
}

void CheckTimers::RunDelayed(std::stop_token stop, std::chrono::nanoseconds delay) {
  const std::chrono::nanoseconds wait = core::AddJitter(delay, kCheckJitterFraction, random_);
  log_.Debug("delayed upgrade check scheduled", {{"delay", wait}});
  if (!clock_.SleepFor(wait, stop)) {
    log_.Debug("delayed upgrade check cancelled");
    return;
  }
  pass_(kDelayedCheckTrigger);
}

}  // namespace kelmoria::modules::plugin_manager
