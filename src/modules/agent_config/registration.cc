/*
 * Constructs an AgentConfigModule during static initialisation and hands it to
 * modulehost::StaticRegistration.
 */
#include "modulehost/registry.h"
#include "modules/agent_config/agent_config.h"

namespace kelmoria::modules::agent_config {
namespace {

modulehost::StaticRegistration registration(std::make_shared<AgentConfigModule>());

}  // namespace
}  // namespace kelmoria::modules::agent_config
