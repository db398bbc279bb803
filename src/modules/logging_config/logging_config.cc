// The logging configuration module: follows the database plugin's readiness.
#include "modules/common/listener_module.h"
#include "module/registry.h"

namespace kelmoria::modules::logging_config {
namespace {

module::StaticRegistration registration(std::make_shared<ListenerModule>("agent-core:logging-config", "plugin.v1.event", std::vector<std::string>{"ready.database"}));

}  // namespace
}  // namespace kelmoria::modules::logging_config
