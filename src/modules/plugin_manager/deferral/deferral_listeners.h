// What drives parked changes besides the reconcile passes: the idle
// listener ("plugin.v1.event", prefix "workload.idle.") sweeps at every
// event, and its sweep timer on every 30 s tick counted from the last sweep
// while records or pending clears exist; the force-apply listener hands
// every "force-apply" frame to the handler.
//
// Both listeners subscribe in Start (so the subscriptions exist when it
// returns) and end at Stop, which closes their sockets and waits for them.
// Both are bus listeners: no thread while no frame comes, a receive that
// only the close ends, and a receive error logged and retried after a 1 s
// pause. The sweep timer runs on the clock (a fake one drives it in tests)
// and is armed only while something is parked: the engine reports every
// change it parks, and a sweep or a timer that finds nothing parked leaves
// it unarmed, so an agent with nothing parked is never woken for it. A
// sweep holds the reconcile lock. Start and Stop come from one thread
// (module start and stop).
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_DEFERRAL_DEFERRAL_LISTENERS_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_DEFERRAL_DEFERRAL_LISTENERS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/v1/listener.h"
#include "core/clock.h"
#include "core/message_bus.h"
#include "core/mutex.h"
#include "core/timer_queue.h"
#include "logging/logger.h"
#include "modules/plugin_manager/deferral/deferral.h"
#include "modules/plugin_manager/deferral/force_apply.h"

namespace kelmoria::modules::plugin_manager {

struct DeferralListenerOptions {
  std::shared_ptr<core::MessageBus> bus;
  DeferralEngine* engine = nullptr;     // required; outlives the listeners
  core::Mutex* reconcile_mu = nullptr;  // the module's reconcile lock; required
  // The live roster (`effectiveAutostart`), read at each sweep.
  std::function<std::vector<std::string>()> roster;
  core::Clock* clock = nullptr;  // none: the real clock
  // Zero or less: no timed sweeps.
  std::chrono::nanoseconds sweep_interval = std::chrono::seconds(30);
  logging::Logger log;
  DeferralListenerOptions();
};

class DeferralListeners {
 public:
  explicit DeferralListeners(DeferralListenerOptions options);
  ~DeferralListeners() { Stop(); }
  DeferralListeners(const DeferralListeners&) = delete;
  DeferralListeners& operator=(const DeferralListeners&) = delete;

  // Starts both listeners; one that cannot subscribe or start logs at
  // ERROR and does not run (without the idle listener, no timer either),
  // the other still does.
  void Start();
  void Stop();

  // One idle sweep as the listener runs it (reconcile lock, live roster).
  void SweepNow();

 private:
  struct Texts {
    const char* subscribe_failed;
    const char* configure_failed;
    const char* receive_failed;
  };
  // A started listener on `topic` of `exchange`, or null (logged).
  std::unique_ptr<bus::v1::Listener> Listen(const std::string& exchange, const std::string& topic,
                                            const Texts& texts, const char* task_name,
                                            std::function<void(std::string)> on_frame);
  // Arms the sweep timer for the last sweep's time plus the interval,
  // unless it is armed already or not running.
  void ArmSweepTimer();
  void OnSweepTimer();
  core::Clock& clock() const { return o_.clock ? *o_.clock : core::RealClock(); }

  const DeferralListenerOptions o_;
  ForceApplyHandler force_apply_;
  // Taken by the sweeps, the timer and the engine's reports of parked
  // changes; held across the timer queue's Schedule (whose own lock is
  // innermost), never across a sweep.
  core::Mutex sweep_mu_;
  core::Clock::MonoTime last_sweep_ KELMORIA_GUARDED_BY(sweep_mu_);
  // A sweep timer is waiting (or running up to the point it clears this).
  bool timer_armed_ KELMORIA_GUARDED_BY(sweep_mu_) = false;
  // The timer's task; made by Start, taken out (and so joined) by Stop.
  std::unique_ptr<core::TimerQueue> timers_ KELMORIA_GUARDED_BY(sweep_mu_);
  // Owned by Start/Stop's thread.
  bool started_ = false;
  bool observing_ = false;  // the engine reports parked changes to us
  std::unique_ptr<bus::v1::Listener> idle_;
  std::unique_ptr<bus::v1::Listener> force_;
};

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_DEFERRAL_DEFERRAL_LISTENERS_H_
