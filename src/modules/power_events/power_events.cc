// Registers the power-events module with the host.
#include "module/registry.h"
#include "modules/power_events/controller.h"

namespace kelmoria::modules::power_events {
namespace {

module::StaticRegistration registration(std::make_shared<PowerEventsController>());

}  // namespace
}  // namespace kelmoria::modules::power_events
