/*
 * Tells the backend about power events by sending a serialized notification as a request over the
 * message bus. NotifyBackend is the patient path: it waits for the gateway plugin to answer a
 * probe, then sends with retries and logs the outcome. The power action and resume paths skip that
 * wait and return their error to the caller. The pauses between probes and between attempts end
 * early when the stop token fires.
 */
#include "modules/power_events/notifier.h"

#include <algorithm>
#include <utility>

#include "core/context.h"
#include "logging/operational.h"

namespace kelmoria::modules::power_events {

// Looks for case-sensitive substrings, and the first match wins: "SleepButton" gives SUSPEND,
// while a text holding both "Hibernate" and "Sleep" gives HIBERNATE. Empty or unknown text is
// reported as SUSPEND with a warning, so a notification still goes out.
EventType PowerActionEventType(const logging::Logger& logger, std::string_view system_action) {
  if (system_action.find("Hibernate") != std::string_view::npos) return Notification::HIBERNATE;
  if (system_action.find("Sleep") != std::string_view::npos) return Notification::SUSPEND;
  if (system_action.find("Shutdown") != std::string_view::npos) return Notification::SHUTDOWN;
  logger.Warn("power action treated as suspend",
              {{"reason", "system action is not recognized"},
               {"action", "verify the windows power action event payload"},
               {"system_action", std::string(system_action)}});
  return Notification::SUSPEND;
}

BackendNotifier::BackendNotifier(std::shared_ptr<core::MessageBus> bus, logging::Logger logger,
                                 core::Clock& clock, std::stop_token stop)
    : bus_(bus),
      control_(std::move(bus), kModuleName),
      logger_(std::move(logger)),
      clock_(clock),
      stop_(std::move(stop)) {}

core::Error BackendNotifier::SendBackendNotification(std::chrono::nanoseconds timeout,
                                                     EventType type) {
  logger_.Debug("sending backend notification via api-gateway rpc proxy",
                {{"event_type", EventTypeName(type)}, {"timeout", timeout}});
  Notification message;
  message.set_event_type(type);
  const auto since_epoch = clock_.Now().time_since_epoch();
  // Rounds down, not toward zero, so the remainder is never negative, as a protobuf timestamp
  // requires: half a second before the epoch becomes -1 s and 500000000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  message.mutable_event_timestamp()->set_seconds(seconds.count());
  message.mutable_event_timestamp()->set_nanos(static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count()));
  std::string payload;
  if (!message.SerializeToString(&payload)) {
    return core::Wrap(core::Error("serialization failed"), "failed to marshal proto");
  }
  core::RpcResult result =
      bus_->Request(kNotifyExchange, kNotifyMethod, kModuleName, {}, payload, timeout);
  return core::Wrap(result.error, "api-gateway RPC proxy failed");
}

// Blocks the caller through all attempts. The pauses run 2, 4, 8, 16 and then 30 s for as long as
// attempts remain. The final error gives only the number of attempts; each cause is in the debug
// lines.
core::Error BackendNotifier::SendBackendNotificationWithRetry(EventType type) {
  auto pause = std::chrono::nanoseconds(std::chrono::seconds(2));
  constexpr auto kMaxPause = std::chrono::seconds(30);
  for (int attempt = 1; attempt <= kMaxNotifyAttempts; ++attempt) {
    logger_.Debug("attempting backend notification",
                  {{"event_type", EventTypeName(type)}, {"attempt", attempt}});
    core::Error err = SendBackendNotification(kRetryAttemptTimeout, type);
    if (!err) return core::Error();
    logger_.Debug("backend notification failed; retrying", {{"event_type", EventTypeName(type)},
                                                            {"attempt", attempt},
                                                            {"max_retries", kMaxNotifyAttempts},
                                                            logging::Err(err)});
    // Leaves before the pause, since no attempt would follow it.
    if (attempt == kMaxNotifyAttempts) break;
    // A shutdown must not wait out the pauses of a backend that is down.
    if (!clock_.SleepFor(pause, stop_))
      return core::Wrap(core::ErrCanceled(), "backend notification abandoned");
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kMaxPause);
  }
  return core::Errorf("failed to send backend notification after {} attempts", kMaxNotifyAttempts);
}

// The first probe comes one interval after the start, not at once. False means either a stop or a
// missed deadline, so the caller has to look at stop_ to tell them apart.
bool BackendNotifier::WaitForAPIGateway() {
  logger_.Debug("waiting for api-gateway to be ready");
  const core::Clock::MonoTime start = clock_.SteadyNow();
  const core::Clock::MonoTime deadline = start + kGatewayWaitDeadline;
  core::Clock::MonoTime tick = start + kGatewayProbeInterval;
  // Eleven probes at most: at 60 s the deadline is taken, not a twelfth.
  while (tick < deadline) {
    if (!clock_.SleepUntil(tick, stop_)) return false;
    auto probe = control_.GetPluginInstanceId(kGatewayPlugin, kGatewayProbeTimeout);
    if (probe) {
      logger_.Debug("api-gateway is ready");
      return true;
    }
    logger_.Debug("api-gateway not ready yet, will retry", {logging::Err(probe.error())});
    // A probe that took longer than a tick does not earn extra probes.
    const core::Clock::MonoTime now = clock_.SteadyNow();
    // Moves to the first tick still ahead, keeping the original grid. With ticks every 5 s, a
    // probe sent at 5 s that returns at 12 s is followed by one at 15 s.
    do tick += kGatewayProbeInterval;
    while (tick <= now);
  }
  if (!clock_.SleepUntil(deadline, stop_)) return false;
  logger_.Debug("api gateway readiness deadline exceeded", {{"timeout", kGatewayWaitDeadline}});
  return false;
}

void BackendNotifier::NotifyBackend(EventType type) {
  logger_.Info("preparing to send backend notification", {{"event_type", EventTypeName(type)}});
  if (!WaitForAPIGateway()) {
    // A stop during the wait is an ordinary shutdown, so it leaves without the warning meant for a
    // gateway that never became ready.
    if (stop_.stop_requested()) return;
    logger_.Warn("power event notification skipped",
                 {{"reason", "api gateway did not become ready before the deadline"},
                  {"action", "verify api gateway startup and backend connectivity"},
                  {"event_type", EventTypeName(type)}});
    return;
  }
  if (core::Error err = SendBackendNotificationWithRetry(type)) {
    logging::LogDegradation(logger_, "power event notification not delivered",
                            "backend notification failed after all retry attempts",
                            "verify api gateway and backend connectivity",
                            "failed to send power event backend notification", err,
                            {{"event_type", EventTypeName(type)}});
    return;
  }
  logger_.Info("backend notification sent", {{"event_type", EventTypeName(type)}});
}

// Makes a single attempt with no pauses, so a failure goes straight back to the caller.
core::Error BackendNotifier::SendPowerActionNotification(const std::string& system_action) {
  logger_.Debug("parsing systemaction for notification", {{"system_action", system_action}});
  const EventType type = PowerActionEventType(logger_, system_action);
  logger_.Info("sending backend notification",
               {{"event_type", EventTypeName(type)}, {"system_action", system_action}});
  return SendBackendNotification(kSingleAttemptTimeout, type);
}

core::Error BackendNotifier::SendResumeNotification() {
  logger_.Info("sending resume notification to backend");
  return SendBackendNotificationWithRetry(Notification::RESUME);
}

}  // namespace kelmoria::modules::power_events
