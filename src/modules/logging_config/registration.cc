// Registers the logging configuration module with the host.
#include "module/registry.h"
#include "modules/logging_config/logging_config.h"

namespace kelmoria::modules::logging_config {
namespace {

module::StaticRegistration registration(std::make_shared<LoggingConfigModule>());

}  // namespace
}  // namespace kelmoria::modules::logging_config
