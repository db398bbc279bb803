/*
 * Infers a missed resume from jumps in the wall clock and drives the recovery object when the
 * plugins are still down. StartMonitoring runs CheckForMissedResume on its own thread; a large gap
 * leads to ArePluginsStopped and then TriggerSafeResume, which queries the status once more before
 * acting. The tick time last_tick_wall_ is used without a lock and so belongs to one thread, while
 * last_resume_check_ is shared and reached through its two locked accessors.
 */
#include "modules/power_events/resume_detector.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/thread_name.h"
#include "logging/format.h"
#include "plugincontrol/names.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::power_events {
namespace {

// Copies the names, because ArePluginsStopped still needs the running list after logging it.
logging::Value NameList(const std::vector<std::string>& items) {
  std::vector<logging::Value> out(items.begin(), items.end());
  return logging::Value::List(std::move(out));
}

}  // namespace

// bus_ is declared before control_, so it takes its copy of the pointer before the parameter is
// moved from. Likewise last_resume_check_ must stay declared ahead of last_tick_wall_, which is
// initialised from it.
TimeBasedResumeDetector::TimeBasedResumeDetector(ResumeRecovery& recovery,
                                                 std::shared_ptr<core::MessageBus> bus,
                                                 core::Clock& clock, logging::Logger logger)
    : recovery_(recovery),
      bus_(bus),
      control_(std::move(bus), plugincontrol::kSourcePowerEventsController),
      clock_(clock),
      logger_(std::move(logger)),
      last_resume_check_(clock.Now()),
      last_tick_wall_(last_resume_check_) {}

// Joins the task while the members it reaches through `this` are still alive.
TimeBasedResumeDetector::~TimeBasedResumeDetector() { StopMonitoring(); }

void TimeBasedResumeDetector::StartMonitoring(const core::Context& ctx) {
  // A task that ended with its context stays joinable, so a new start is ignored until
  // StopMonitoring has joined it.
  if (task_.joinable()) return;
  logger_.Debug("resume backup detector started",
                {{"check_interval", kResumeCheckInterval}, {"resume_threshold", kResumeThreshold}});
  task_ = std::jthread([this, ctx](std::stop_token stop) {
    core::SetCurrentThreadName("pwr-resume");
    // SleepUntil takes a single token, so the thread's own stop and the context's are merged into
    // one source. It is declared before the callbacks that refer to it and thus outlives them.
    std::stop_source both;
    std::stop_callback on_stop(stop, [&both] { both.request_stop(); });
    std::stop_callback on_ctx(ctx.StopToken(), [&both] { both.request_stop(); });
    // Steady ticks keep their phase; a tick that ran late is not made up.
    core::Clock::MonoTime next = clock_.SteadyNow() + kResumeCheckInterval;
    while (clock_.SleepUntil(next, both.get_token())) {
      CheckForMissedResume();
      const core::Clock::MonoTime now = clock_.SteadyNow();
      // Advances at least once and until the deadline lies in the future: with a deadline at 60 s
      // and a check that ends at 200 s, the next one is 240 s.
      do next += kResumeCheckInterval;
      while (next <= now);
    }
  });
}

// A second call does nothing. The stop is not looked at inside a check, so the join can last as
// long as a running status request or recovery. The task must not call this itself, as it would be
// joining its own thread.
void TimeBasedResumeDetector::StopMonitoring() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

void TimeBasedResumeDetector::CheckForMissedResume() {
  // The gap is measured on the wall clock alone: the steady clock does not
  // advance while the host sleeps, the wall clock does.
  const core::Clock::WallTime now = clock_.Now();
  const core::Clock::WallTime last_resume = GetLastResumeCheck();
  const auto gap = now - last_tick_wall_;
  // Stored before any return, so each gap is judged by one tick only.
  last_tick_wall_ = now;
  // A clock set back gives a negative gap and ends here. A clock set forward by 300 s or more
  // passes like a sleep, and the plugin status decides.
  if (gap < kResumeThreshold) return;
  if (now - last_resume < kResumeThreshold) {
    logger_.Debug("suspend gap observed, resume already handled by etw",
                  {{"wall_gap", gap}, {"since_last_resume", now - last_resume}});
    return;
  }
  if (ArePluginsStopped()) {
    logger_.Debug("suspend gap observed, plugins stopped, invoking backup recovery",
                  {{"wall_gap", gap}});
    TriggerSafeResume();
    SetLastResumeCheck(now);
    return;
  }
  logger_.Debug("suspend gap observed, plugins running, no action", {{"wall_gap", gap}});
}

// Failure counts as "not stopped", so an unknown state never starts a recovery.
bool TimeBasedResumeDetector::ArePluginsStopped() {
  auto status = control_.ArePluginsStopped(kPluginStatusTimeout);
  if (!status) {
    if (status.error().Is(plugincontrol::ErrInvalidReply())) {
      logger_.Error("failed to parse plugin status response", {logging::Err(status.error())});
    } else {
      logger_.Error("failed to check plugin status", {logging::Err(status.error())});
    }
    return false;
  }
  logger_.Debug("plugin status check", {{"all_stopped", status->all_stopped},
                                        {"running_plugins", NameList(status->running_plugins)},
                                        {"stopped_plugins", NameList(status->stopped_plugins)}});
  if (status->all_stopped) return true;
  // With a keep-running list the kept plugins run through the transition:
  // what counts is that none of the plugins it stopped runs again.
  const std::vector<std::string> kept = recovery_.KeptRunningPlugins();
  // An empty running list satisfies all_of, so with kept plugins it counts as stopped even though
  // all_stopped was false.
  return !kept.empty() &&
         std::all_of(status->running_plugins.begin(), status->running_plugins.end(),
                     [&](const std::string& id) {
                       return std::any_of(kept.begin(), kept.end(), [&](const std::string& name) {
                         return pluginidentity::BelongsTo(id, name);
                       });
                     });
}

void TimeBasedResumeDetector::TriggerSafeResume() {
  // Plugins may have come back since the tick's own query, and a recovery must not run over them.
  if (!ArePluginsStopped()) {
    logger_.Debug("backup recovery aborted, plugins already running");
    return;
  }
  logger_.Info("recovering plugins after missed resume event");
  // Comes first so that HandleResume finds an active transition that needs a restart.
  recovery_.MarkForRestart();
  core::Error err = recovery_.HandleResume();
  if (!err) return;
  logger_.Error("backup resume recovery failed", {logging::Err(err)});
  std::string timestamp;
  logging::AppendRfc3339(timestamp, clock_.Now(), logging::Fraction::kNone);
  core::Error pub = bus_->Publish(plugincontrol::kEventExchange,
                                  plugincontrol::kTopicAutostartBegin, kDetectorSource,
                                  {{"reason", kMissedResumePayload},
                                   {"trigger", "time_based_detection"},
                                   {"timestamp", timestamp}},
                                  kMissedResumePayload);
  if (pub) logger_.Error("backup resume fallback publish failed", {logging::Err(pub)});
}

core::Clock::WallTime TimeBasedResumeDetector::GetLastResumeCheck() const {
  core::MutexLock lock(last_resume_mu_);
  return last_resume_check_;
}

// The last call wins, even when it brings an earlier time.
void TimeBasedResumeDetector::SetLastResumeCheck(core::Clock::WallTime t) {
  core::MutexLock lock(last_resume_mu_);
  last_resume_check_ = t;
}

}  // namespace kelmoria::modules::power_events
