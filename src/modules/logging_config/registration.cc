// Registers the logging configuration module with the host.
#include "modulehost/registry.h"
#include "modules/logging_config/logging_config.h"

namespace kelmoria::modules::logging_config {
namespace {

modulehost::StaticRegistration registration(std::make_shared<LoggingConfigModule>());

}  // namespace
}  // namespace kelmoria::modules::logging_config
