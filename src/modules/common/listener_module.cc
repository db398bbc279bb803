/*
 * Start stores the bus and, if an exchange was given, has listener_ pass each event to OnEvent,
 * which subclasses may override; Stop ends the listening.
 */
#include "modules/common/listener_module.h"

namespace kelmoria::modules {

// The logger is built from the member name_, initialized first, because the parameter has been
// moved from.
ListenerModule::ListenerModule(std::string name, std::string exchange,
                               std::vector<std::string> topics)
    : name_(std::move(name)),
      exchange_(std::move(exchange)),
      topics_(std::move(topics)),
      log_(logging::NewModuleLogger(name_)) {}

std::shared_ptr<core::MessageBus> ListenerModule::bus() const {
  std::lock_guard lock(mu_);
  return bus_;
}

core::Error ListenerModule::Start(const core::Context&, const std::string&,
                                  std::shared_ptr<core::MessageBus> bus,
                                  std::shared_ptr<const core::AgentConfigInterface>,
                                  std::shared_ptr<core::RpcManagerInterface>) {
  {
    // Stored before the listener starts, so an OnEvent override can already call bus().
    std::lock_guard lock(mu_);
    bus_ = bus;
  }
  log_.Debug("starting");
  if (!exchange_.empty()) {
    if (core::Error err = listener_.Start(*bus, exchange_, topics_,
                                          [this](const BusEvent& ev) { OnEvent(ev); })) {
      return core::Wrapf(err, "failed to subscribe to {}", exchange_);
    }
  }
  return core::Error();
}

core::Error ListenerModule::Stop() {
  // The exchange lets one caller through; later or concurrent calls return at once, without
  // waiting for the listener to stop.
  if (stopped_.exchange(true)) return core::Error();
  log_.Info("stopping");
  listener_.Stop();
  return core::Error();
}

void ListenerModule::OnEvent(const BusEvent& event) {
  log_.Debug("event received", {{"topic", event.topic}, {"source", event.envelope.source}});
}

}  // namespace kelmoria::modules
