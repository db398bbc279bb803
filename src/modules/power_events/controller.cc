#include "modules/power_events/controller.h"

#include <utility>

namespace kelmoria::modules::power_events {

PowerEventsController::PowerEventsController(ControllerOptions options)
    : logger_(options.logger ? *options.logger : logging::NewModuleLogger(kModuleName)),
      trace_(std::move(options.trace)),
      clock_(*options.clock),
      policy_(logger_, std::move(options.config)) {}

PowerEventsController::~PowerEventsController() { Stop(); }

core::Error PowerEventsController::Start(const core::Context& ctx, const std::string&,
                                         std::shared_ptr<core::MessageBus> bus,
                                         std::shared_ptr<const core::AgentConfigInterface>,
                                         std::shared_ptr<core::RpcManagerInterface>) {
  logger_.Debug("starting");
  std::lock_guard lock(mu_);
  // Read at start, not at registration, so the environment of the run counts.
  if (!trace_) trace_ = platform::HostPowerTrace();
  notifier_ = std::make_shared<BackendNotifier>(std::move(bus), logger_, clock_, stop_.get_token());
  intake_ = InitializePowerEventsController(ctx, *this, *trace_, logger_);
  logger_.Debug("power events controller ready");
  return core::Error();
}

core::Error PowerEventsController::Stop() {
  std::unique_ptr<PowerEventIntake> intake;
  {
    std::lock_guard lock(mu_);
    if (!intake_ || stopped_.exchange(true)) return core::Error();
    intake = std::move(intake_);
  }
  logger_.Info("power events controller stopping");
  stop_.request_stop();
  intake->Stop();
  logger_.Info("power events controller stopped");
  return core::Error();
}

core::Error PowerEventsController::HandleSuspend() { return core::ErrNotImplemented(); }
core::Error PowerEventsController::HandleHibernate() { return core::ErrNotImplemented(); }
core::Error PowerEventsController::HandleModernStandbyEntry() { return core::ErrNotImplemented(); }
core::Error PowerEventsController::HandleResume() { return core::ErrNotImplemented(); }
core::Error PowerEventsController::HandleScreenOff() { return core::ErrNotImplemented(); }
core::Error PowerEventsController::HandleScreenOn() { return core::ErrNotImplemented(); }

core::Error PowerEventsController::SendPowerActionNotification(const std::string& system_action) {
  std::shared_ptr<BackendNotifier> notifier;
  {
    std::lock_guard lock(mu_);
    notifier = notifier_;
  }
  return notifier->SendPowerActionNotification(system_action);
}

core::Error PowerEventsController::SendResumeNotification() {
  std::shared_ptr<BackendNotifier> notifier;
  {
    std::lock_guard lock(mu_);
    notifier = notifier_;
  }
  return notifier->SendResumeNotification();
}

}  // namespace kelmoria::modules::power_events
