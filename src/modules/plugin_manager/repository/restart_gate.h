// The question the upgrade of a running plugin asks before it stops the
// plugin: must a busy workload (of the plugin or of a running plugin that
// depends on it) hold the switch back?
//
// The plugin manager owns one gate and hands it to the upgrader; the
// upgrader calls it under the reconcile lock, so an implementation may make
// bus requests and move pointer files freely but must not take that lock.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_RESTART_GATE_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_RESTART_GATE_H_

#include <string>

#include "core/error.h"

namespace kelmoria::modules::plugin_manager {

class RestartGate {
 public:
  virtual ~RestartGate() = default;

  // The upgrade of `plugin` from `running_version` (what runs now) to
  // `target_version` (staged and complete). true: the gate has parked the
  // upgrade and carries it out later itself (it may already have pointed
  // "active.version" at the target); the caller leaves the plugin alone.
  // false: the caller stops and switches at once. An error: the caller
  // does not upgrade and reports the error.
  virtual core::Result<bool> MaybeDeferUpgrade(const std::string& plugin,
                                               const std::string& running_version,
                                               const std::string& target_version) = 0;
};

// The gate of a plugin manager that parks nothing.
class NeverDeferGate final : public RestartGate {
 public:
  core::Result<bool> MaybeDeferUpgrade(const std::string&, const std::string&,
                                       const std::string&) override {
    return false;
  }
};

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_RESTART_GATE_H_
