// The two tasks that drive parked changes from the bus: the idle listener
// ("plugin.v1.event", prefix "workload.idle.") sweeps at every event, and
// on a quiet receive once 30 s have passed since the last sweep while
// records or pending clears exist; the force-apply listener hands every
// "force-apply" frame to the handler.
//
// Both subscribe in Start (so the subscriptions exist when it returns) and
// end at Stop, which closes their sockets and waits for them. The
// force-apply listener is a bus listener (no thread while no frame comes;
// a receive error is logged and retried after a 1 s pause); the idle
// listener is a task of its own whose receives time out after `quiet_wait`
// (by default the sweep interval, so a parked change is swept about every
// 30 s without idle events and a quiet agent wakes it no more often). A sweep holds the reconcile
// lock; the clock times the 30 s rule, so a fake clock drives it in tests. Start and Stop come from
// one thread (module start and stop).
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_DEFERRAL_DEFERRAL_LISTENERS_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_DEFERRAL_DEFERRAL_LISTENERS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/v1/listener.h"
#include "core/bus_socket.h"
#include "core/clock.h"
#include "core/message_bus.h"
#include "core/mutex.h"
#include "logging/logger.h"
#include "modules/plugin_manager/deferral/deferral.h"
#include "modules/plugin_manager/deferral/force_apply.h"

namespace kelmoria::modules::plugin_manager {

struct DeferralListenerOptions {
  std::shared_ptr<core::MessageBus> bus;
  DeferralEngine* engine = nullptr;
  core::Mutex* reconcile_mu = nullptr;  // the module's reconcile lock; required
  // The live roster (`effectiveAutostart`), read at each sweep.
  std::function<std::vector<std::string>()> roster;
  core::Clock* clock = nullptr;  // none: the real clock
  // How long the idle listener's receive waits before it counts as quiet;
  // zero or less: the sweep interval.
  std::chrono::nanoseconds quiet_wait{0};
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

  // Starts both tasks; a listener that cannot subscribe or set its
  // deadline logs at ERROR and does not run, the other still does.
  void Start();
  void Stop();

  // One idle sweep as the listener runs it (reconcile lock, live roster).
  void SweepNow();

 private:
  struct Listener {
    const char* subscribe_failed;
    const char* configure_failed;
    const char* receive_failed;
  };
  // `receive_deadline` zero or less: none.
  core::BusSocketPtr Open(const std::string& exchange, const std::string& topic,
                          const Listener& texts, std::chrono::nanoseconds receive_deadline);
  void Run(std::stop_token stop, core::BusSocketPtr socket, const Listener& texts,
           const std::function<void(const std::string&)>& on_message,
           const std::function<void()>& on_timeout);
  core::Clock& clock() const { return o_.clock ? *o_.clock : core::RealClock(); }

  const DeferralListenerOptions o_;
  ForceApplyHandler force_apply_;
  // Written by the idle task and SweepNow.
  core::Mutex sweep_mu_;
  core::Clock::MonoTime last_sweep_ KELMORIA_GUARDED_BY(sweep_mu_);
  // Owned by Start/Stop's thread.
  bool started_ = false;
  std::vector<core::BusSocketPtr> sockets_;
  std::vector<std::jthread> tasks_;  // the idle listener's
  // The force-apply listener; a quiet one holds no thread.
  std::unique_ptr<bus::v1::Listener> force_;
};

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_DEFERRAL_DEFERRAL_LISTENERS_H_
