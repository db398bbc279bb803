// The agent configuration module: follows the database plugin's readiness to set up configuration sync.
#include "modules/common/listener_module.h"
#include "module/registry.h"

namespace kelmoria::modules::agent_config {
namespace {

module::StaticRegistration registration(std::make_shared<ListenerModule>("agent-core:agent-config", "plugin.v1.event", std::vector<std::string>{"ready.database"}));

}  // namespace
}  // namespace kelmoria::modules::agent_config
