// The backend notification of power events: a request on "api.v1.rpc"
// method "/kelmoria.v1.AgentService/NotifyPowerEvent" carrying one encoded
// PowerEventNotification, which the "api-gateway" plugin forwards to the
// backend. Only success or failure of the request counts.
//
// Calls block their caller for the whole send, retries and pauses included;
// pauses go through the injected clock and end early when `stop` is
// requested. Safe to call from several threads.
#ifndef KELMORIA_MODULES_POWER_EVENTS_NOTIFIER_H_
#define KELMORIA_MODULES_POWER_EVENTS_NOTIFIER_H_

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/message_bus.h"
#include "logging/logger.h"
#include "modules/power_events/event_type.h"
#include "plugincontrol/client.h"

namespace kelmoria::modules::power_events {

inline constexpr char kModuleName[] = "agent-core:power-events";
inline constexpr char kNotifyExchange[] = "api.v1.rpc";
inline constexpr char kNotifyMethod[] = "/kelmoria.v1.AgentService/NotifyPowerEvent";

// The bound of a notification sent right before the host sleeps.
inline constexpr auto kSingleAttemptTimeout = std::chrono::seconds(1);
// The bound of each attempt of the retrying send.
inline constexpr auto kRetryAttemptTimeout = std::chrono::seconds(10);
inline constexpr int kMaxNotifyAttempts = 5;
// How long a notification after a resume or a display change waits for a
// running "api-gateway" plugin, and how often it asks the runtime.
inline constexpr auto kGatewayWaitDeadline = std::chrono::seconds(60);
inline constexpr auto kGatewayProbeInterval = std::chrono::seconds(5);
inline constexpr auto kGatewayProbeTimeout = std::chrono::milliseconds(500);
inline constexpr char kGatewayPlugin[] = "api-gateway";

// The event type a power-action text stands for, by case-sensitive tests in
// this order: "Hibernate", "Sleep" (a suspend), "Shutdown"; anything else is
// logged as WARN and treated as a suspend.
EventType PowerActionEventType(const logging::Logger& logger, std::string_view system_action);

class BackendNotifier {
 public:
  // `bus` and `clock` must outlive the notifier.
  BackendNotifier(std::shared_ptr<core::MessageBus> bus, logging::Logger logger, core::Clock& clock,
                  std::stop_token stop = {});

  // One attempt bounded by `timeout`; the message is stamped with the
  // clock's current time. Fails with "api-gateway RPC proxy failed: %w".
  core::Error SendBackendNotification(std::chrono::nanoseconds timeout, EventType type);

  // Up to five attempts of 10 s with pauses of 2, 4, 8 and 16 s between
  // them; "failed to send backend notification after 5 attempts" when all
  // fail. A stop during a pause ends the send with a cancellation error.
  core::Error SendBackendNotificationWithRetry(EventType type);

  // Whether an "api-gateway" instance runs, asked every 5 s from 5 s after
  // the call on; false once 60 s passed first or when `stop` is requested.
  bool WaitForAPIGateway();

  // The waiting, retrying notification: WaitForAPIGateway, then the
  // retrying send. Reports only through the log.
  void NotifyBackend(EventType type);

  // The notification of a power action (one attempt of 1 s, no policy read).
  core::Error SendPowerActionNotification(const std::string& system_action);

  // The RESUME notification of a completed power transition (the retrying
  // send, no policy read, no wait for the gateway plugin).
  core::Error SendResumeNotification();

 private:
  const std::shared_ptr<core::MessageBus> bus_;
  const plugincontrol::ControlClient control_;
  const logging::Logger logger_;
  core::Clock& clock_;
  const std::stop_token stop_;
};

}  // namespace kelmoria::modules::power_events

#endif  // KELMORIA_MODULES_POWER_EVENTS_NOTIFIER_H_
