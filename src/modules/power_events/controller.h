// The power-events module, "agent-core:power-events": the last module the
// host starts and the first it stops. It runs the intake of the host's
// kernel power events and sends the notifications the intake asks for
// directly (power actions, completed transitions).
//
// The protective transitions (suspend, hibernate, modern standby, resume)
// and the display notifications stop and start plugins through the plugin
// control exchange; until those operations are built they answer
// ErrNotImplemented, which the intake logs as the handler's failure.
//
// Start and Stop are called by the module controller; the action
// operations only from the intake's consumer task.
#ifndef KELMORIA_MODULES_POWER_EVENTS_CONTROLLER_H_
#define KELMORIA_MODULES_POWER_EVENTS_CONTROLLER_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/clock.h"
#include "core/module.h"
#include "logging/logger.h"
#include "modules/power_events/etw_listener.h"
#include "modules/power_events/notifier.h"
#include "modules/power_events/policy.h"
#include "platform/power_trace.h"

namespace kelmoria::modules::power_events {

struct ControllerOptions {
  // The host's trace when empty.
  std::shared_ptr<platform::PowerTrace> trace;
  core::Clock* clock = &core::RealClock();
  // The component logger of the module when empty.
  std::optional<logging::Logger> logger;
  // The configuration store when empty.
  ConfigGetter config;
};

class PowerEventsController : public core::Module, public PowerEventActions {
 public:
  explicit PowerEventsController(ControllerOptions options = {});
  ~PowerEventsController() override;

  std::string Name() const override { return kModuleName; }
  core::Error Start(const core::Context& ctx, const std::string& name, std::shared_ptr<core::MessageBus> bus,
                    std::shared_ptr<const core::AgentConfigInterface> config,
                    std::shared_ptr<core::RpcManagerInterface> rpc) override;
  core::Error Stop() override;

  core::Error HandleSuspend() override;
  core::Error HandleHibernate() override;
  core::Error HandleModernStandbyEntry() override;
  core::Error HandleResume() override;
  core::Error HandleScreenOff() override;
  core::Error HandleScreenOn() override;
  core::Error SendPowerActionNotification(const std::string& system_action) override;
  core::Error SendResumeNotification() override;

  const PowerPolicy& policy() const { return policy_; }

 private:
  const logging::Logger logger_;
  std::shared_ptr<platform::PowerTrace> trace_;  // the host's when none is given; set by Start
  core::Clock& clock_;
  const PowerPolicy policy_;
  // Ends the waits of notifications still running when the module stops.
  std::stop_source stop_;
  std::mutex mu_;  // guards notifier_ and intake_ (set by Start, read by Stop)
  std::shared_ptr<BackendNotifier> notifier_;
  std::unique_ptr<PowerEventIntake> intake_;
  std::atomic<bool> stopped_{false};
};

}  // namespace kelmoria::modules::power_events

#endif  // KELMORIA_MODULES_POWER_EVENTS_CONTROLLER_H_
