/*
 * Turns power signals into plugin stops, restarts and backend notifications. An entry handler
 * claims the transition under mu_ through Enter; HandlePowerEvent then consults the policy and the
 * runtime and records under mu_ that a restart is due, and HandleResume takes that record back and
 * publishes the autostart event. Screen events take a separate path through display_queue_ to the
 * loop in RunDisplayNotifications. Start has to come first, because it stores the bus and the
 * notifier that the handlers fetch through Bus and Notifier.
 */
#include "modules/power_events/controller.h"

#include <utility>

#include "core/thread_name.h"
#include "logging/interceptor.h"
#include "logging/operational.h"
#include "plugincontrol/client.h"
#include "plugincontrol/names.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::power_events {

// Starts nothing. options.clock is dereferenced here and kept as a reference, so it must not be
// null and must outlive the controller. policy_ is built from logger_, so logger_ has to stay
// declared before it in the class.
PowerEventsController::PowerEventsController(ControllerOptions options)
    : logger_(options.logger ? *options.logger : logging::NewModuleLogger(kModuleName)),
      trace_(std::move(options.trace)),
      clock_(*options.clock),
      policy_(logger_, std::move(options.config)),
      shutdown_log_forwarding_(options.shutdown_log_forwarding
                                   ? std::move(options.shutdown_log_forwarding)
                                   : logging::ShutdownLogForwarding),
      resume_log_forwarding_(options.resume_log_forwarding
                                 ? std::move(options.resume_log_forwarding)
                                 : logging::ResumeLogForwarding),
      with_detector_(options.resume_detector) {}

// Does nothing after an explicit Stop or when Start never ran, since Stop returns early in both
// cases.
PowerEventsController::~PowerEventsController() { (void)Stop(); }

// Sets up the bus and notifier before the detector, the display task and the intake, because those
// three lead to code that reads them. start_mu_ is released between the steps, as the handlers
// take it themselves.
core::Error PowerEventsController::Start(const core::Context& ctx, const std::string&,
                                         std::shared_ptr<core::MessageBus> bus,
                                         std::shared_ptr<const core::AgentConfigInterface>,
                                         std::shared_ptr<core::RpcManagerInterface>) {
  logger_.Debug("starting");
  // The raw pointer lets StartMonitoring run outside start_mu_; detector_ keeps the ownership and
  // is not reset by Stop.
  TimeBasedResumeDetector* detector = nullptr;
  {
    core::MutexLock lock(start_mu_);
    // Read at start, not at registration, so the environment of the run counts.
    if (!trace_) trace_ = platform::HostPowerTrace();
    bus_ = bus;
    notifier_ = std::make_shared<BackendNotifier>(bus, logger_, clock_, stop_.get_token());
    if (with_detector_) {
      detector_ = std::make_unique<TimeBasedResumeDetector>(*this, bus, clock_, logger_);
      detector = detector_.get();
    }
  }
  if (detector) detector->StartMonitoring(ctx);
  {
    core::MutexLock lock(start_mu_);
    // The lambda takes no stop token of its own, so the jthread's built-in stop request does not
    // reach the loop. What ends it is stop_ or the closing of the queue.
    display_task_ = std::jthread([this] { RunDisplayNotifications(stop_.get_token()); });
  }
  // Comes last and runs without the lock: once the intake exists, its events can call handlers
  // that need start_mu_ and everything set above.
  auto intake = InitializePowerEventsController(ctx, *this, *trace_, logger_);
  {
    core::MutexLock lock(start_mu_);
    // Stop takes a stored intake_ as the sign that there is something to stop.
    intake_ = std::move(intake);
  }
  logger_.Debug("power events controller ready");
  return core::Error();
}

// Moves the intake and the display thread out under start_mu_, then waits for them without it. A
// handler still running may call Notifier or Bus, which take start_mu_, so joining with the lock
// held could deadlock.
core::Error PowerEventsController::Stop() {
  std::unique_ptr<PowerEventIntake> intake;
  TimeBasedResumeDetector* detector = nullptr;
  std::jthread display_task;
  {
    core::MutexLock lock(start_mu_);
    // The order of the tests matters: without an intake the flag is left alone, so a Stop before
    // Start does not use up the later one. The exchange then lets a single caller through.
    if (!intake_ || stopped_.exchange(true)) return core::Error();
    intake = std::move(intake_);
    detector = detector_.get();
    display_task = std::move(display_task_);
  }
  logger_.Info("power events controller stopping");
  // Also ends the wait and the pauses of a notification under way; what is
  // still queued is dropped with the module.
  stop_.request_stop();
  // From here on TrySend reports kClosed, and QueueDisplayNotification drops new screen events
  // without a warning.
  display_queue_.Close();
  // The detector stays in place: an operation still running may read it.
  if (detector) detector->StopMonitoring();
  intake->Stop();
  // Joining a jthread that holds no thread would throw, hence the check.
  if (display_task.joinable()) display_task.join();
  logger_.Info("power events controller stopped");
  return core::Error();
}

// Hands out a shared copy, so the caller can use the notifier for a long send without the lock.
// Null before Start.
std::shared_ptr<BackendNotifier> PowerEventsController::Notifier() {
  core::MutexLock lock(start_mu_);
  return notifier_;
}

std::shared_ptr<core::MessageBus> PowerEventsController::Bus() {
  core::MutexLock lock(start_mu_);
  return bus_;
}

// --- protective transitions ------------------------------------------------

bool PowerEventsController::BeginProtectiveTransition(const std::string& kind) {
  // Test and claim share one lock, so only one of two concurrent entries wins. A refused claim
  // changes nothing: the kind of the first entry stays.
  core::MutexLock lock(mu_);
  if (transition_active_) return false;
  transition_active_ = true;
  restart_required_ = false;
  kept_running_.clear();
  suspend_type_ = kind;
  return true;
}

// Common path of the entry handlers. For example, HandleSuspend followed by HandleHibernate with
// no resume between them: the second finds transition_active_ true, logs its duplicate line and
// returns success, while suspend_type_ stays "suspend" and no second stop is requested.
core::Error PowerEventsController::Enter(const char* kind, EventType type, const char* claimed_line,
                                         const char* duplicate_line) {
  if (!BeginProtectiveTransition(kind)) {
    logger_.Debug(duplicate_line);
    return core::Error();
  }
  logger_.Info(claimed_line);
  return HandlePowerEvent(type);
}

core::Error PowerEventsController::HandleSuspend() {
  return Enter(kKindSuspend, Notification::SUSPEND, "handling s3 or s4 suspend",
               "duplicate suspend signal ignored");
}

core::Error PowerEventsController::HandleHibernate() {
  return Enter(kKindHibernate, Notification::HIBERNATE, "handling s4 hibernate",
               "duplicate hibernate signal ignored");
}

core::Error PowerEventsController::HandleModernStandbyEntry() {
  return Enter(kKindModernStandby, Notification::SLEEP, "handling s0 modern standby entry",
               "duplicate modern standby signal ignored");
}

// Uses the same event type as HandleModernStandbyEntry, so the same policy settings apply; only
// the recorded kind and the log lines differ.
core::Error PowerEventsController::HandleSleep() {
  return Enter(kKindSleep, Notification::SLEEP, "handling s0 modern standby sleep",
               "duplicate sleep signal ignored");
}

// Returns success on every path; a failed notification or stop request is only logged. The early
// returns leave restart_required_ false, so the following resume publishes no autostart for them.
core::Error PowerEventsController::HandlePowerEvent(EventType type) {
  const std::string type_name = EventTypeName(type);
  logger_.Info("handling power event", {{"type", type_name}});

  // The host is about to sleep: one short attempt, no wait for the gateway.
  if (policy_.BoolPowerEventConfig(type, "notify_backend", false)) {
    // A missing notifier becomes an ordinary error and is logged like a failed send; the plugin
    // stop below goes ahead either way.
    std::shared_ptr<BackendNotifier> notifier = Notifier();
    core::Error err = notifier ? notifier->SendBackendNotification(kSingleAttemptTimeout, type)
                               : core::Error("power events module is not started");
    if (err) {
      logging::LogDegradation(logger_, "power event notification not delivered",
                              "backend notification failed before the power transition",
                              "verify api gateway and backend connectivity after resume",
                              "failed to send pre-transition backend notification", err,
                              {{"event_type", type_name}});
    } else {
      logger_.Info("backend notification sent", {{"event_type", type_name}});
    }
  }

  if (!policy_.BoolPowerEventConfig(type, "stop_plugins", true)) {
    logger_.Info("plugin stopping disabled for this event type", {{"event_type", type_name}});
    return core::Error();
  }

  // A transition the host-transition machinery prepared has stopped what
  // it must and will restore it: stopping again here would fight it.
  ExpectedTransition expected = ExpectedActionsTransition();
  if (expected.prepared) {
    logger_.Info(
        "expected actions transition already prepared",
        {{"transition_id", expected.transition_id}, {"receipt_revision", expected.revision}});
    return core::Error();
  }

  // Only the restart branch of HandleResume switches forwarding back on. Pausing it above the
  // early returns, which do not ask for a restart, would leave it off after the resume.
  shutdown_log_forwarding_();
  logger_.Debug("log forwarding shutdown complete");
  plugincontrol::PluginListRequest selection;
  for (std::string& name : policy_.GetKeepRunningPlugins(type)) {
    // The runtime refuses a selection that holds anything but plugin names,
    // and would then stop nothing at all; such an entry names no plugin, so
    // leaving it out keeps every named plugin running as configured.
    if (!pluginidentity::IsValidPart(name)) {
      logger_.Warn("keep-running plugin name ignored",
                   {{"reason", "the configured name is not a valid plugin name"},
                    {"action", "correct the keep-running plugin configuration"},
                    {"plugin", name},
                    {"event_type", type_name}});
      continue;
    }
    selection.except.push_back(std::move(name));
  }
  if (!selection.except.empty()) {
    logger_.Info(
        "keeping plugins running during power event",
        {{"plugins", logging::Value::TextList(selection.except)}, {"event_type", type_name}});
  }

  // The runtime answers after its stop, which may outlast the host's
  // patience: the 1 s bound ends only our wait, not the stop.
  plugincontrol::ControlClient control(Bus(), plugincontrol::kSourcePowerEvents);
  core::Error err = control.StopAllOrdered(selection, /*suspend=*/true, kSuspendStopTimeout);
  {
    // Whatever the answer, plugins may have been stopped: the resume must
    // start them again.
    core::MutexLock lock(mu_);
    restart_required_ = true;
    // Holds just the names sent with the request, without the rejected ones, so KeptRunningPlugins
    // matches what the runtime was told.
    kept_running_ = selection.except;
  }
  if (err) {
    logger_.Debug("suspend stop request returned while handler continues",
                  {logging::Err(err), {"event_type", type_name}});
  }
  // Logged after a timeout or error too: it means the stop was requested, not that the plugins
  // have stopped.
  logger_.Info("suspend stop signaled for power event", {{"event_type", type_name}});
  return core::Error();
}

// A failed or invalid answer counts as nothing prepared, so HandlePowerEvent goes on to stop the
// plugins itself.
ExpectedTransition PowerEventsController::ExpectedActionsTransition() {
  plugincontrol::ControlClient control(Bus(), plugincontrol::kSourcePowerEvents);
  auto reply = control.ExpectedHostTransition(kHostTransitionQueryTimeout);
  if (!reply) {
    if (reply.error().Is(plugincontrol::ErrInvalidReply())) {
      logger_.Debug("expected actions transition query returned invalid data",
                    {logging::Err(reply.error())});
    } else {
      logger_.Debug("expected actions transition query unavailable", {logging::Err(reply.error())});
    }
    return {};
  }
  // An active reply with an empty transition id also counts as not prepared.
  return {reply->transition_id, reply->revision, reply->active && !reply->transition_id.empty()};
}

// --- resume ------------------------------------------------------------------

void PowerEventsController::MarkForRestart() {
  // Setting transition_active_ as well gets the next HandleResume past its duplicate test even
  // when no entry handler ran. suspend_type_ is left as it is, so the logged previous state may
  // then be empty.
  core::MutexLock lock(mu_);
  transition_active_ = true;
  restart_required_ = true;
}

// HandleResume clears this list, so it has to be read before the resume is handled.
std::vector<std::string> PowerEventsController::KeptRunningPlugins() {
  core::MutexLock lock(mu_);
  return kept_running_;
}

void PowerEventsController::UpdateLastResumeCheck() {
  core::MutexLock lock(start_mu_);
  if (detector_) detector_->SetLastResumeCheck(clock_.Now());
}

// Example: after a suspend that stopped plugins, the state is "suspend", active and restart. The
// first call takes all three and publishes autostart; a second finds an empty kind and false, and
// returns as a duplicate.
core::Error PowerEventsController::HandleResume() {
  std::string previous;
  bool active = false;
  bool restart = false;
  {
    // Read and cleared at once: of two resumes racing (the intake's and the
    // detector's), exactly one consumes the transition.
    core::MutexLock lock(mu_);
    previous = std::exchange(suspend_type_, std::string());
    active = std::exchange(transition_active_, false);
    restart = std::exchange(restart_required_, false);
    kept_running_.clear();
  }
  if (!active && previous.empty()) {
    logger_.Debug("duplicate resume signal ignored");
    return core::Error();
  }
  logger_.Info("handling system resume", {{"previous_state", previous}});
  const bool notify = policy_.BoolPowerEventConfig(Notification::RESUME, "notify_backend", false);
  std::shared_ptr<BackendNotifier> notifier = Notifier();

  // Reached when stopping was disabled for the entry event or the transition was already prepared.
  // Log forwarding was not paused on those paths, so it is not touched here.
  if (!restart) {
    if (notify && notifier) notifier->NotifyBackend(Notification::RESUME);
    logger_.Debug("resume required no plugin restoration", {{"previous_state", previous}});
    return core::Error();
  }

  resume_log_forwarding_();
  {
    // This scope has to close before Bus() below, which takes start_mu_ itself.
    core::MutexLock lock(start_mu_);
    if (detector_) {
      detector_->SetLastResumeCheck(clock_.Now());
      logger_.Debug("reset backup detector timer due to legitimate resume event");
    }
  }
  logger_.Info("publishing autostart event");
  std::shared_ptr<core::MessageBus> bus = Bus();
  core::Error err =
      bus ? bus->Publish(plugincontrol::kEventExchange, plugincontrol::kTopicAutostartBegin,
                         kModuleName, {}, kPowerResumePayload)
          : core::Error("power events module is not started");
  // Returns before the notification, so the backend is not told of a resume whose autostart event
  // failed to publish.
  if (err) {
    logger_.Error("failed to publish autostart event during resume", {logging::Err(err)});
    return err;
  }
  if (notify && notifier) notifier->NotifyBackend(Notification::RESUME);
  logger_.Info("autostart event published for resume");
  return core::Error();
}

// --- display and direct notifications ---------------------------------------

core::Error PowerEventsController::HandleScreenOff() {
  logger_.Debug("screen turned off");
  // Screen events neither claim nor end a transition. The policy is checked before queuing, so a
  // disabled event takes no place in the backlog.
  if (policy_.BoolPowerEventConfig(Notification::SCREEN_OFF, "notify_backend", false)) {
    QueueDisplayNotification(Notification::SCREEN_OFF);
  }
  return core::Error();
}

core::Error PowerEventsController::HandleScreenOn() {
  logger_.Debug("screen turned on");
  if (policy_.BoolPowerEventConfig(Notification::SCREEN_ON, "notify_backend", false)) {
    QueueDisplayNotification(Notification::SCREEN_ON);
  }
  return core::Error();
}

// Does not wait for room. With a backlog of 8, one notification being sent and eight queued, the
// next event is skipped with the warning.
void PowerEventsController::QueueDisplayNotification(EventType type) {
  // Without this check, events from before Start would sit in the queue and be sent once the
  // display task runs.
  if (!Notifier()) return;  // not started
  switch (display_queue_.TrySend(type)) {
    case core::ChanStatus::kOk:
    case core::ChanStatus::kClosed:  // stopping
      return;
    default:
      logger_.Warn("power event notification skipped",
                   {{"reason", "too many display notifications are waiting to be sent"},
                    {"action", "verify api gateway startup and backend connectivity"},
                    {"event_type", EventTypeName(type)}});
  }
}

void PowerEventsController::RunDisplayNotifications(std::stop_token stop) {
  core::SetCurrentThreadName("pwr-display");
  // Recv yields no value once the queue is closed or a stop is requested, which ends the loop and
  // lets Stop join the thread.
  while (std::optional<EventType> type = display_queue_.Recv(stop)) {
    if (std::shared_ptr<BackendNotifier> notifier = Notifier()) notifier->NotifyBackend(*type);
  }
}

// Sends on the caller's thread, past the display queue, and hands the error back instead of
// logging it here.
core::Error PowerEventsController::SendPowerActionNotification(const std::string& system_action) {
  std::shared_ptr<BackendNotifier> notifier = Notifier();
  if (!notifier) return core::Error("power events module is not started");
  return notifier->SendPowerActionNotification(system_action);
}

// Only sends: the claimed transition stays in place until HandleResume consumes it.
core::Error PowerEventsController::SendResumeNotification() {
  std::shared_ptr<BackendNotifier> notifier = Notifier();
  if (!notifier) return core::Error("power events module is not started");
  return notifier->SendResumeNotification();
}

}  // namespace kelmoria::modules::power_events
