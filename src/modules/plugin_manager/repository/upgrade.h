// The switch of a running plugin to another version, and the two steps
// the deferrals reuse to carry out a parked change: stop the running
// instance, and start a version with a way back.
//
// An upgrade stages the target first, so the running instance's files are
// never touched; asks the restart gate; then stops, moves the pointers and
// starts the target. A target that does not start is rolled back: the
// pointer names the old version again and the old version is started with
// fall-back allowed.
//
// Threads: called under the plugin manager's reconcile lock, one at a
// time; holds no state between calls. Blocks for its bus requests (the
// stop waits up to an hour for a busy plugin's workload grace).
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_UPGRADE_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_UPGRADE_H_

#include <chrono>
#include <string>

#include "core/error.h"
#include "logging/logger.h"
#include "modules/plugin_manager/repository/repository.h"
#include "modules/plugin_manager/repository/restart_gate.h"
#include "packagestore/manifest.h"
#include "plugincontrol/client.h"

namespace kelmoria::modules::plugin_manager {

struct UpgraderOptions {
  const plugincontrol::ControlClient* control = nullptr;
  PackageInstaller* installer = nullptr;  // stages the target
  RestartGate* gate = nullptr;            // none: nothing is ever parked
  logging::Logger log = logging::NewModuleLogger("agent-core:plugin-manager");
  std::string plugin_dir;
  std::chrono::nanoseconds instance_id_timeout = std::chrono::seconds(10);
  // Long enough for the longest workload stop grace and the stop itself.
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(3620);
  // One start attempt: at least the runtime's own wait for the plugin to
  // register, and its stop of one that never does. A start with fall-back
  // may make two attempts and gets twice this.
  std::chrono::nanoseconds start_timeout = std::chrono::seconds(10);
};

class Upgrader {
 public:
  explicit Upgrader(UpgraderOptions options) : o_(std::move(options)) {}

  // From `current` (running) to `target` (whose catalog entry is `entry`).
  // Errors: the staging error as it is; the gate's error; "failed to stop
  // plugin: %w" (nothing switched); "failed to write active version: %w"
  // (the plugin stays stopped, the old version active); the error of
  // StartVersionWithRollback. A parked upgrade is no error.
  core::Error UpgradeRunningPlugin(const std::string& plugin, const std::string& current,
                                   const std::string& target,
                                   const packagestore::RepoVersion& entry);

  // Stops the plugin's running instance: "failed to get instance ID: %w",
  // "got empty instance ID", "failed to stop plugin: %w".
  core::Error StopPlugin(const std::string& plugin);

  // Starts `new_version` without fall-back; when that fails, points
  // "active.version" back at `old_version`, starts it with fall-back and
  // returns "start failed, rolled back: %w" around the first start's error
  // (failures of the way back are logged only). "previous.version" is left
  // as it is.
  core::Error StartVersionWithRollback(const std::string& plugin, const std::string& new_version,
                                       const std::string& old_version);

 private:
  UpgraderOptions o_;
};

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_UPGRADE_H_
