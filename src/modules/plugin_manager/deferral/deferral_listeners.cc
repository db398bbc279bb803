#include "modules/plugin_manager/deferral/deferral_listeners.h"

#include <algorithm>
#include <utility>

#include "logging/operational.h"
#include "plugincontrol/names.h"

namespace kelmoria::modules::plugin_manager {
DeferralListenerOptions::DeferralListenerOptions()
    : log(logging::NewModuleLogger("agent-core:plugin-manager")) {}

DeferralListeners::DeferralListeners(DeferralListenerOptions options)
    : o_(std::move(options)), force_apply_(o_.bus, *o_.engine, *o_.reconcile_mu, o_.log) {}

std::unique_ptr<bus::v1::Listener> DeferralListeners::Listen(
    const std::string& exchange, const std::string& topic, const Texts& texts,
    const char* task_name, std::function<void(std::string)> on_frame) {
  auto socket = o_.bus->Subscribe(exchange, {topic});
  if (!socket) {
    o_.log.Error(texts.subscribe_failed, {{"error", socket.error()}});
    return nullptr;
  }
  auto listener = std::make_unique<bus::v1::Listener>();
  core::Error err = listener->Start(*socket,
                                    {.on_frame = std::move(on_frame),
                                     .on_error =
                                         [this, &texts](const core::Error& err) {
                                           o_.log.Error(texts.receive_failed, {{"error", err}});
                                         }},
                                    {.task_name = task_name, .clock = &clock()});
  if (err) {
    o_.log.Error(texts.configure_failed, {{"error", err}});
    return nullptr;
  }
  return listener;
}

void DeferralListeners::Start() {
  if (!o_.bus || started_) return;
  started_ = true;
  {
    core::MutexLock lock(sweep_mu_);
    last_sweep_ = clock().SteadyNow();
  }
  static const Texts kIdle{"failed to subscribe to workload idle events",
                           "failed to configure workload idle socket",
                           "error receiving workload idle event"};
  static const Texts kForce{"failed to subscribe to plugin force-apply commands",
                            "failed to configure plugin force-apply socket",
                            "plugin force-apply receive failed"};
  idle_ = Listen(plugincontrol::kEventExchange, plugincontrol::kTopicWorkloadIdlePrefix, kIdle,
                 "pm-defer-idle", [this](std::string) { SweepNow(); });
  if (idle_ && o_.sweep_interval > std::chrono::nanoseconds::zero()) {
    {
      core::MutexLock lock(sweep_mu_);
      timers_ = std::make_unique<core::TimerQueue>(clock(), "pm-defer-sweep",
                                                   logging::TaskStopReport(o_.log));
    }
    o_.engine->SetOnParked([this] { ArmSweepTimer(); });
    observing_ = true;
    // Changes parked before the listeners started (the module's start).
    if (o_.engine->HasDeferrals()) ArmSweepTimer();
  }
  force_ = Listen(kForceApplyExchange, kForceApplyTopic, kForce, "pm-defer-force",
                  [this](std::string frame) { force_apply_.HandleFrame(frame); });
}

void DeferralListeners::Stop() {
  if (force_) force_->Stop();
  if (idle_) idle_->Stop();
  if (observing_) {
    // Waits for a report in progress; none comes after.
    o_.engine->SetOnParked(nullptr);
    observing_ = false;
  }
  std::unique_ptr<core::TimerQueue> timers;
  {
    core::MutexLock lock(sweep_mu_);
    timers = std::move(timers_);
  }
  // Joins a timed sweep in progress; it finds no timer to arm again.
  timers.reset();
}

void DeferralListeners::SweepNow() {
  {
    core::MutexLock reconcile(*o_.reconcile_mu);
    o_.engine->SweepDeferrals(o_.roster ? o_.roster() : std::vector<std::string>{});
  }
  {
    core::MutexLock lock(sweep_mu_);
    last_sweep_ = clock().SteadyNow();
  }
  if (o_.engine->HasDeferrals()) ArmSweepTimer();
}

void DeferralListeners::ArmSweepTimer() {
  core::MutexLock lock(sweep_mu_);
  if (!timers_ || timer_armed_) return;
  timer_armed_ = true;
  // The next tick of the interval's cadence from the last sweep that lies
  // ahead: a change parked long after the last sweep waits for the tick
  // rather than being swept at once, just after its blocker was asked.
  const std::chrono::nanoseconds elapsed = std::max<std::chrono::nanoseconds>(
      std::chrono::nanoseconds::zero(), clock().SteadyNow() - last_sweep_);
  timers_->Schedule(o_.sweep_interval - elapsed % o_.sweep_interval, [this] { OnSweepTimer(); });
}

void DeferralListeners::OnSweepTimer() {
  {
    // Cleared before the look at the engine, so a change parked from here
    // on arms the timer again.
    core::MutexLock lock(sweep_mu_);
    timer_armed_ = false;
  }
  if (!o_.engine->HasDeferrals()) return;
  bool due;
  {
    core::MutexLock lock(sweep_mu_);
    due = clock().SteadyNow() - last_sweep_ >= o_.sweep_interval;
  }
  // Not due: an idle event swept since the timer was armed.
  if (due) {
    SweepNow();
  } else {
    ArmSweepTimer();
  }
}

}  // namespace kelmoria::modules::plugin_manager
