// Registers the power-events module with the host.
#include "modulehost/registry.h"
#include "modules/power_events/controller.h"

namespace kelmoria::modules::power_events {
namespace {

modulehost::StaticRegistration registration(std::make_shared<PowerEventsController>());

}  // namespace
}  // namespace kelmoria::modules::power_events
