// The power-events module, "agent-core:power-events": the last module the
// host starts and the first it stops. It protects the plugins across power
// transitions. Before the host sleeps, hibernates or enters modern standby
// it may tell the backend, then (unless the host-transition machinery has
// prepared the transition) pauses log forwarding and asks the runtime to
// stop the plugins in parallel, except those configured to keep running.
// On resume it switches log forwarding back on and publishes
// "autostart.begin" so that the plugin manager starts them again, and may
// tell the backend once the "api-gateway" plugin runs. A wall-clock resume
// detector covers resumes the intake missed.
//
// One transition at a time: an entry operation claims it, and a second
// entry before the resume is ignored, so plugins are never stopped twice;
// a resume that finds no claimed transition is ignored, so it starts
// nothing.
//
// Display events are told to the backend from a task of their own, one
// after the other: such a notification may wait a minute for the gateway,
// and the sleep, hibernate and resume events behind it must not wait with
// it.
//
// Start and Stop are called by the module controller; the action
// operations by the intake's consumer task and the detector's task, which
// may both run HandleResume at once (each claimed transition is consumed by
// exactly one of them). No lock is held across a bus request or a wait.
#ifndef KELMORIA_MODULES_POWER_EVENTS_CONTROLLER_H_
#define KELMORIA_MODULES_POWER_EVENTS_CONTROLLER_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/clock.h"
#include "core/module.h"
#include "core/mutex.h"
#include "logging/logger.h"
#include "modules/power_events/etw_listener.h"
#include "modules/power_events/notifier.h"
#include "modules/power_events/policy.h"
#include "modules/power_events/resume_detector.h"
#include "platform/power_trace.h"

namespace kelmoria::modules::power_events {

// How long the host-transition question and the plugin stop request may
// hold up the host on its way to sleep.
inline constexpr auto kHostTransitionQueryTimeout = std::chrono::milliseconds(250);
inline constexpr auto kSuspendStopTimeout = std::chrono::seconds(1);
// Display notifications waiting for their task; more are skipped with a
// WARN (each may take a minute; a flapping display would pile them up).
inline constexpr size_t kDisplayNotificationBacklog = 8;

inline constexpr char kPowerResumePayload[] = "power_resume";

struct ControllerOptions {
  // The host's trace when empty.
  std::shared_ptr<platform::PowerTrace> trace;
  // Wall and steady time of every wait, tick and time stamp.
  core::Clock* clock = &core::RealClock();
  // The component logger of the module when empty.
  std::optional<logging::Logger> logger;
  // The configuration store when empty.
  ConfigGetter config;
  // The process's log-forwarding switches when empty.
  std::function<void()> shutdown_log_forwarding;
  std::function<void()> resume_log_forwarding;
  // Whether Start runs the resume detector.
  bool resume_detector = true;
};

// The kind of a protective transition, as kept while it lasts.
inline constexpr char kKindSuspend[] = "suspend";
inline constexpr char kKindHibernate[] = "hibernate";
inline constexpr char kKindModernStandby[] = "modern_standby";
inline constexpr char kKindSleep[] = "sleep";

// What the host-transition machinery says it has prepared.
struct ExpectedTransition {
  std::string transition_id;
  uint64_t revision = 0;
  bool prepared = false;
};

class PowerEventsController : public core::Module, public PowerEventActions, public ResumeRecovery {
 public:
  explicit PowerEventsController(ControllerOptions options = {});
  ~PowerEventsController() override;

  std::string Name() const override { return kModuleName; }
  core::Error Start(const core::Context& ctx, const std::string& name,
                    std::shared_ptr<core::MessageBus> bus,
                    std::shared_ptr<const core::AgentConfigInterface> config,
                    std::shared_ptr<core::RpcManagerInterface> rpc) override;
  core::Error Stop() override;

  // Entry operations: claim the transition and handle it; a duplicate is
  // logged at DEBUG and succeeds.
  core::Error HandleSuspend() override;
  core::Error HandleHibernate() override;
  core::Error HandleModernStandbyEntry() override;
  core::Error HandleSleep();
  // Fails only when "autostart.begin" could not be published.
  core::Error HandleResume() override;
  core::Error HandleScreenOff() override;
  core::Error HandleScreenOn() override;
  core::Error SendPowerActionNotification(const std::string& system_action) override;
  core::Error SendResumeNotification() override;

  // Sets the detector's last handled resume to now, when a detector runs.
  void UpdateLastResumeCheck();
  // The detector's recovery: the transition is marked for restart, so the
  // next HandleResume restores the plugins.
  void MarkForRestart() override;
  // The plugins the last stop of the transition left running.
  std::vector<std::string> KeptRunningPlugins() override;

  // Claims the transition for `kind`; false when one is already active.
  bool BeginProtectiveTransition(const std::string& kind);
  core::Error HandlePowerEvent(EventType type);
  ExpectedTransition ExpectedActionsTransition();

  const PowerPolicy& policy() const { return policy_; }

 private:
  core::Error Enter(const char* kind, EventType type, const char* claimed_line,
                    const char* duplicate_line);
  std::shared_ptr<BackendNotifier> Notifier();
  std::shared_ptr<core::MessageBus> Bus();
  // Hands a display event's notification to the display task.
  void QueueDisplayNotification(EventType type);
  // The display task: the queued notifications in order, until Stop.
  void RunDisplayNotifications(std::stop_token stop);

  const logging::Logger logger_;
  std::shared_ptr<platform::PowerTrace> trace_;  // the host's when none is given; set by Start
  core::Clock& clock_;
  const PowerPolicy policy_;
  const std::function<void()> shutdown_log_forwarding_;
  const std::function<void()> resume_log_forwarding_;
  const bool with_detector_;
  // Ends the waits of notifications still running when the module stops.
  std::stop_source stop_;

  // mu_ and start_mu_ are never held together. The detector's lock is
  // taken under start_mu_ (setting its last-resume time), never around it.

  // Guards the transition state below; held for field accesses only.
  core::Mutex mu_;
  // The kind of the transition in progress; empty when none.
  std::string suspend_type_ KELMORIA_GUARDED_BY(mu_);
  // A transition was claimed and no resume handled since.
  bool transition_active_ KELMORIA_GUARDED_BY(mu_) = false;
  // Plugins were asked to stop, so the resume restarts them.
  bool restart_required_ KELMORIA_GUARDED_BY(mu_) = false;
  // What that stop left running, for the detector.
  std::vector<std::string> kept_running_ KELMORIA_GUARDED_BY(mu_);

  core::Mutex start_mu_;  // guards the members Start sets and Stop reads
  std::shared_ptr<core::MessageBus> bus_ KELMORIA_GUARDED_BY(start_mu_);
  std::shared_ptr<BackendNotifier> notifier_ KELMORIA_GUARDED_BY(start_mu_);
  std::unique_ptr<TimeBasedResumeDetector> detector_ KELMORIA_GUARDED_BY(start_mu_);
  std::unique_ptr<PowerEventIntake> intake_ KELMORIA_GUARDED_BY(start_mu_);
  std::atomic<bool> stopped_{false};

  // The display notifications waiting for the display task, which Start
  // starts and Stop ends (the queue is thread-safe on its own).
  const core::Channel<EventType> display_queue_{kDisplayNotificationBacklog};
  std::jthread display_task_ KELMORIA_GUARDED_BY(start_mu_);
};

}  // namespace kelmoria::modules::power_events

#endif  // KELMORIA_MODULES_POWER_EVENTS_CONTROLLER_H_
