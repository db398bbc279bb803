#include "module/registry.h"
#include "modules/scheduler/scheduler.h"

namespace kelmoria::modules::scheduler {
namespace {

module::StaticRegistration registration(std::make_shared<SchedulerModule>());

}  // namespace
}  // namespace kelmoria::modules::scheduler
