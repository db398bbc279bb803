/*
 * Turns kernel-power trace records into calls on a PowerEventActions controller. StartETWListener
 * opens a trace session, enables the provider, starts a consumer that hands its records to
 * HandleETWEvent, and then blocks until the caller's context or the listener's own one ends.
 * HandleETWEvent picks the controller method by event id; errors from the controller are logged
 * and go no further, so a failed handler does not end the listening. PowerEventIntake owns the
 * listener and the task that runs it, and its Stop has to cancel the listener before joining the
 * task.
 */
#include "modules/power_events/etw_listener.h"

#include <fmt/format.h>

#include <tuple>
#include <utility>
#include <vector>

#include "core/thread_name.h"

namespace kelmoria::modules::power_events {

using platform::PowerEventRecord;

// Pads to 16 hex digits, so 0x2A is logged as 0x000000000000002A.
std::string KeywordsText(uint64_t keywords) { return fmt::format("0x{:016X}", keywords); }

ETWListener::ETWListener(PowerEventActions& controller, platform::PowerTrace& trace,
                         logging::Logger logger)
    : controller_(controller), trace_(trace), logger_(std::move(logger)) {
  // Rooted in the background context, so Stop can end a run without touching the context the
  // caller passed in.
  std::tie(ctx_, cancel_) = core::WithCancel(core::Context::Background());
}

void ETWListener::Stop() {
  logger_.Info("stopping etw listener");
  if (cancel_) cancel_();
}

// Blocks for the whole run. Returns an error only when setup fails; ending by cancellation is a
// normal end and returns an empty error.
core::Error ETWListener::StartETWListener(const core::Context& ctx) {
  logger_.Debug("starting etw listener", {{"provider", kProviderName}, {"guid", kProviderGuid}});
  // A Stop that came before this call still counts: std::stop_callback runs its callback in its
  // constructor when stop was already requested, so run_ctx is cancelled before the wait below.
  auto [run_ctx, cancel_run] = core::WithCancel(ctx);
  // Either context ending ends the run.
  std::stop_callback on_own_stop(ctx_.StopToken(), [cancel = cancel_run] { cancel(); });

  auto session = trace_.CreateSession(kSessionName);
  // A session that could not be created and a provider that could not be enabled end up in the
  // same err; only the second case leaves a session to stop.
  core::Error err = session
                        ? (*session)->EnableProvider(kProviderGuid, kEnableLevel, kMatchAnyKeywords)
                        : session.error();
  if (err) {
    logger_.Error("failed to enable provider",
                  {logging::Err(err), {"provider", kProviderName}, {"guid", kProviderGuid}});
    if (session) (*session)->Stop();
    cancel_run();
    return core::Wrap(err, "failed to enable provider");
  }
  platform::PowerTraceSession& s = **session;
  logger_.Info("etw provider enabled", {{"provider", kProviderName},
                                        {"match_any_keyword", KeywordsText(kMatchAnyKeywords)}});

  if (core::Error start =
          s.StartConsumer([this](const PowerEventRecord& r) { HandleETWEvent(r); })) {
    logger_.Error("etw consumer failed to start", {logging::Err(start)});
    s.StopConsumer();
    s.Stop();
    cancel_run();
    return core::Wrap(start, "ETW consumer start failed");
  }
  logger_.Debug("etw listener ready", {{"provider", kProviderName}});
  // Records are handled through the consumer callback while this thread waits here.
  run_ctx.Wait();

  logger_.Info("etw listener stopping due to context cancellation");
  // The consumer goes first, then the session it reads from, as on the failed-start path above.
  s.StopConsumer();
  s.Stop();
  cancel_run();
  return core::Error();
}

// Returns -1 for a property that is missing or not an integer. A caller cannot tell this from a
// stored -1; HandleSleepTarget sends both to its default case.
int64_t ETWListener::GetEventDataInt(const PowerEventRecord& record, std::string_view property) {
  core::Result<int64_t> v = record.GetInt(property);
  if (v) return *v;
  logger_.Debug("event property not found or not an integer",
                {{"property", std::string(property)}, logging::Err(v.error())});
  return -1;
}

// Returns an empty string when the property cannot be read, and callers carry on with it: event
// 187 still sends its notification, with an empty action.
std::string ETWListener::GetEventDataString(const PowerEventRecord& record,
                                            std::string_view property) {
  core::Result<std::string> v = record.GetString(property);
  if (v) return *v;
  logger_.Debug("event property not found",
                {{"property", std::string(property)}, logging::Err(v.error())});
  return "";
}

// Callers put the controller call itself in the first argument, so the action has already run by
// the time this decides whether to log. Success logs nothing.
void ETWListener::Report(const core::Error& err, std::string_view line,
                         std::vector<logging::Attr> attrs) {
  if (!err) return;
  attrs.push_back(logging::Err(err));
  logger_.Log(logging::kLevelError, line, std::move(attrs));
}

// Calls the controller directly from the consumer callback, so a handler that blocks keeps this
// call from returning.
void ETWListener::HandleETWEvent(const PowerEventRecord& record) {
  // Event ids have meaning only within their provider; the same number from another one must not
  // trigger a transition.
  if (record.provider_name != kProviderName) return;
  const int id = record.id;
  logger_.Debug("kernel-power event", {{"event_id", id},
                                       {"keywords", KeywordsText(record.keywords)},
                                       {"task", static_cast<int>(record.task)},
                                       {"opcode", static_cast<int>(record.opcode)},
                                       {"level", static_cast<int>(record.level)}});
  // Builds a new list on each call because the users below append to theirs and move it away.
  auto base = [id] { return std::vector<logging::Attr>{{"source", "etw"}, {"event_id", id}}; };
  auto debug = [&](std::string_view line, std::vector<logging::Attr> extra = {}) {
    std::vector<logging::Attr> attrs = base();
    attrs.insert(attrs.end(), extra.begin(), extra.end());
    logger_.Log(logging::kLevelDebug, line, std::move(attrs));
  };
  switch (id) {
    case 1:
      logger_.Info("power transition started", {{"source", "etw"}, {"event_id", id}});
      break;
    case 2:
      logger_.Info("power transition stopped", {{"source", "etw"}, {"event_id", id}});
      break;
    // Sends the notification only; restoring after a sleep is left to 107 and 507, which call
    // HandleResume.
    case 39:
      logger_.Info("power transition completed", {{"source", "etw"}, {"event_id", id}});
      Report(controller_.SendResumeNotification(), "failed to send resume notification", base());
      break;
    // The id alone does not say which kind of sleep begins; the record's TargetState does.
    case 42:
      HandleSleepTarget(record);
      break;
    case 107:
      debug("resume observed");
      Report(controller_.HandleResume(), "resume handler failed", base());
      break;
    case 149:
      debug("display off observed");
      Report(controller_.HandleScreenOff(), "screen off handler failed", base());
      break;
    case 150:
      debug("display on observed");
      Report(controller_.HandleScreenOn(), "screen on handler failed", base());
      break;
    case 187: {
      const std::string action = GetEventDataString(record, "SystemAction");
      debug("power action observed", {{"system_action", action}});
      std::vector<logging::Attr> attrs = base();
      attrs.emplace_back("system_action", action);
      Report(controller_.SendPowerActionNotification(action),
             "failed to send power action notification", std::move(attrs));
      break;
    }
    case 506:
      debug("modern standby entry observed");
      Report(controller_.HandleModernStandbyEntry(), "modern standby entry handler failed", base());
      break;
    // Shares HandleResume with 107. If both arrive for one wake-up, PowerEventsController ignores
    // the second as a duplicate, so plugins are restarted once.
    case 507:
      debug("modern standby exit observed");
      Report(controller_.HandleResume(), "modern standby exit handler failed", base());
      break;
    // This event and 562 are logged for diagnosis and do not reach the controller.
    case 561: {
      const std::string current = GetEventDataString(record, "CurrentInternalState");
      const std::string next = GetEventDataString(record, "NextInternalState");
      debug("power aggregator state changed", {{"current_state", current}, {"next_state", next}});
      break;
    }
    case 562: {
      const std::string target = GetEventDataString(record, "CurrentTargetState");
      const std::string internal = GetEventDataString(record, "CurrentInternalState");
      debug("power aggregator handler invoked",
            {{"target_state", target}, {"internal_state", internal}});
      break;
    }
    default:
      debug("unhandled kernel power event",
            {{"task", static_cast<int>(record.task)}, {"opcode", static_cast<int>(record.opcode)}});
      break;
  }
}

// Maps TargetState to an entry handler: 0 is modern standby, 3 suspend, 4 and 5 hibernate. A
// record with id 42 and TargetState 3 thus ends in HandleSuspend.
void ETWListener::HandleSleepTarget(const PowerEventRecord& record) {
  const int64_t target = GetEventDataInt(record, "TargetState");
  std::vector<logging::Attr> attrs{
      {"source", "etw"}, {"event_id", static_cast<int>(record.id)}, {"target_state", target}};
  auto debug = [&](std::string_view line) { logger_.Log(logging::kLevelDebug, line, attrs); };
  switch (target) {
    case 0:
      debug("modern standby entry observed");
      Report(controller_.HandleModernStandbyEntry(), "modern standby entry handler failed", attrs);
      return;
    case 3:
      debug("suspend entry observed");
      Report(controller_.HandleSuspend(), "suspend handler failed", attrs);
      return;
    case 4:
      debug("hibernate entry observed");
      Report(controller_.HandleHibernate(), "hibernate handler failed", attrs);
      return;
    // Soft-off has no handler of its own, so it follows the hibernate path, and a failure is
    // logged under the hibernate line.
    case 5:
      debug("soft-off entry observed");
      Report(controller_.HandleHibernate(), "hibernate handler failed", attrs);
      return;
    // Also reached with -1 when TargetState is unreadable. The machine is going to sleep either
    // way, so the event is handled as a suspend instead of being dropped.
    default: {
      std::vector<logging::Attr> warn{{"reason", "etw sleep target is not recognized"},
                                      {"action", "verify the windows kernel power event payload"}};
      warn.insert(warn.end(), attrs.begin(), attrs.end());
      logger_.Log(logging::kLevelWarn, "sleep target treated as suspend", std::move(warn));
      Report(controller_.HandleSuspend(), "suspend handler failed", attrs);
      return;
    }
  }
}

PowerEventIntake::~PowerEventIntake() { Stop(); }

// May be called again: after the join the task is no longer joinable and the call returns at once,
// as when the destructor follows an explicit Stop.
void PowerEventIntake::Stop() {
  if (!task_.joinable()) return;
  // Must come before the join, since the task sits in StartETWListener until a context ends.
  listener_->Stop();
  task_.join();
}

// Returns without waiting for the session to open; a later setup failure shows up only in the log.
// The task uses controller and trace by reference, so both must outlive the returned intake.
std::unique_ptr<PowerEventIntake> InitializePowerEventsController(const core::Context& ctx,
                                                                  PowerEventActions& controller,
                                                                  platform::PowerTrace& trace,
                                                                  const logging::Logger& logger) {
#ifdef _WIN32
  // The platform changes only this log line; the same listener is built either way.
  logger.Debug("platform power event listener initialized", {{"platform", "windows"}});
#else
  logger.Debug("platform power event listener initialized", {{"platform", "linux"}});
#endif
  auto intake = std::unique_ptr<PowerEventIntake>(new PowerEventIntake());
  intake->listener_ = std::make_unique<ETWListener>(controller, trace, logger);
  // The raw listener pointer stays valid because the intake's destructor joins the task before its
  // members are destroyed.
  intake->task_ = std::jthread([listener = intake->listener_.get(), ctx, logger] {
    core::SetCurrentThreadName("pwr-etw");
    logger.Debug("starting etw power event monitoring");
    core::Error err = listener->StartETWListener(ctx);
    // Once the caller's context has ended, a setup error is expected fallout of shutting down and
    // is not logged here.
    if (err && !ctx.Done()) logger.Error("etw listener failed", {logging::Err(err)});
  });
  logger.Debug("power event monitoring ready");
  return intake;
}

}  // namespace kelmoria::modules::power_events
