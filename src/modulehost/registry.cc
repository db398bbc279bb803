/*
 * Maps module names to modules behind a reader-writer lock, and lets static objects file modules
 * in one global instance, ending the process if that fails.
 */
#include "modulehost/registry.h"

#include <cstdio>
#include <cstdlib>

#include "logging/logger.h"

namespace kelmoria::modulehost {

Registry& Registry::Global() {
  // Built on first use, so registrations from static initialisers in other source files find it
  // ready whatever their order.
  static Registry* registry = new Registry();
  return *registry;
}

core::Error Registry::Register(std::shared_ptr<core::Module> module) {
  core::WriterMutexLock lock(mu_);
  // A null module gets an empty name and is refused by the same check.
  std::string name = module ? module->Name() : std::string();
  if (name.empty()) return core::Error("module name cannot be empty");
  if (modules_.count(name)) return core::Errorf("module already registered: {}", name);
  modules_.emplace(name, std::move(module));
  return core::Error();
}

std::shared_ptr<core::Module> Registry::Get(const std::string& name) const {
  core::ReaderMutexLock lock(mu_);
  auto it = modules_.find(name);
  return it == modules_.end() ? nullptr : it->second;
}

core::Error Register(std::shared_ptr<core::Module> module) {
  return Registry::Global().Register(std::move(module));
}

StaticRegistration::StaticRegistration(std::shared_ptr<core::Module> module, FailureFn on_failure) {
  // Read before the move below, which leaves module null.
  std::string name = module ? module->Name() : std::string();
  core::Error err = Register(std::move(module));
  if (!err) return;
  if (on_failure) {
    on_failure(name, err);
  } else {
    logging::NewModuleLogger(name).Error("failed to register module",
                                         {{"module", name}, logging::Err(err)});
    std::fprintf(stderr, "Failed to register module %s: %s\n", name.c_str(), err.Message().c_str());
  }
  // Reached even when on_failure returns, so a failed registration never gets as far as main.
  std::abort();
}

}  // namespace kelmoria::modulehost
