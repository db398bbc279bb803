// The scheduler module: follows the database plugin's readiness to load its schedules.
#include "modules/common/listener_module.h"
#include "module/registry.h"

namespace kelmoria::modules::scheduler {
namespace {

module::StaticRegistration registration(std::make_shared<ListenerModule>("agent-core:scheduler", "plugin.v1.event", std::vector<std::string>{"ready.database"}));

}  // namespace
}  // namespace kelmoria::modules::scheduler
