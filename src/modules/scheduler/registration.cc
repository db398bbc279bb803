/*
 * Hands one shared SchedulerModule to the module host's registration during static initialization.
 */
#include "modulehost/registry.h"
#include "modules/scheduler/scheduler.h"

namespace kelmoria::modules::scheduler {
namespace {

modulehost::StaticRegistration registration(std::make_shared<SchedulerModule>());

}  // namespace
}  // namespace kelmoria::modules::scheduler
