// The power-events module.
#include "modules/common/listener_module.h"
#include "module/registry.h"

namespace kelmoria::modules::power_events {
namespace {

module::StaticRegistration registration(std::make_shared<ListenerModule>("agent-core:power-events", "", std::vector<std::string>{}));

}  // namespace
}  // namespace kelmoria::modules::power_events
