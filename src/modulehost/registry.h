// The process-wide module registry. Every built-in module's package files
// its module here from static start-up code, before main runs; the host's
// Controller then looks modules up by name. Thread-safe.
#ifndef KELMORIA_MODULEHOST_REGISTRY_H_
#define KELMORIA_MODULEHOST_REGISTRY_H_

#include <map>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/module.h"
#include "core/mutex.h"

namespace kelmoria::modulehost {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The process's registry.
  static Registry& Global();

  // "module name cannot be empty" / "module already registered: %s".
  core::Error Register(std::shared_ptr<core::Module> module);
  std::shared_ptr<core::Module> Get(const std::string& name) const;

 private:
  mutable core::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<core::Module>> modules_ KELMORIA_GUARDED_BY(mu_);
};

// Register with the global registry.
core::Error Register(std::shared_ptr<core::Module> module);

// Files a module in the global registry during static initialisation and
// ends the process when that fails. `on_failure` logs and aborts in the
// module's own words; by default ERROR "failed to register module" and
// "Failed to register module %s: %v".
struct StaticRegistration {
  using FailureFn = void (*)(const std::string& name, const core::Error& err);
  StaticRegistration(std::shared_ptr<core::Module> module, FailureFn on_failure = nullptr);
};

}  // namespace kelmoria::modulehost

#endif  // KELMORIA_MODULEHOST_REGISTRY_H_
