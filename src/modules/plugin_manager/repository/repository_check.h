// One repository pass: fetch and verify the signed index, check that the
// catalog's entries for the roster form a closed autostart set, then bring
// every catalog plugin with a build for this platform to the catalog's
// latest version — roster plugins by the decision table (a running,
// out-of-date one through the upgrader), every other catalog plugin by
// the non-resident rules. Nothing is ever downgraded.
//
// The last verified index is kept here, the one place the module holds
// the catalog; update discovery and the deferrals read it from here.
//
// Threads: CheckAndInstallPluginsWithBehavior runs under the module's
// reconcile lock (or before any task exists); FetchVerifiedRepoIndexEvidence
// and LastIndex may be called from any thread.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_REPOSITORY_CHECK_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_REPOSITORY_CHECK_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "logging/logger.h"
#include "modules/plugin_manager/repository/fetcher.h"
#include "modules/plugin_manager/repository/install_decision.h"
#include "modules/plugin_manager/repository/repository.h"
#include "modules/plugin_manager/repository/runtime_lookup.h"
#include "modules/plugin_manager/repository/upgrade.h"
#include "packagestore/manifest.h"
#include "plugincontrol/client.h"

namespace kelmoria::modules::plugin_manager {

// A running catalog plugin whose latest version is on-demand: plugin,
// running version, target version, the target's catalog entry.
using ReconcileRunningNotDesired = std::function<core::Error(
    const std::string& plugin, const std::string& running_version,
    const std::string& target_version, const packagestore::RepoVersion& entry)>;

struct RepositoryCheckOptions {
  Fetcher* fetcher = nullptr;
  PackageInstaller* installer = nullptr;
  Upgrader* upgrader = nullptr;
  const plugincontrol::ControlClient* control = nullptr;  // none: nothing runs
  logging::Logger log = logging::NewModuleLogger("agent-core:plugin-manager");
  std::string plugin_dir;
  std::string index_url;
  std::string platform;    // empty: the build's platform key
  std::string public_key;  // empty: the key built into the program
  // The live roster, read at the start of every pass.
  std::function<std::vector<std::string>()> roster;
  // Unset: such a plugin is left running as it is.
  ReconcileRunningNotDesired reconcile_running_not_desired;
  std::chrono::nanoseconds lookup_timeout = std::chrono::seconds(10);
};

struct RunningVersion {
  Running state = Running::kNo;
  std::string version;  // with kYes
  core::Error error;    // with kUnknown
};

class RepositoryCheck {
 public:
  explicit RepositoryCheck(RepositoryCheckOptions options);

  // The pass; returns the first error met ("failed to fetch repo index: %w"
  // ends it before anything changes; the closure error and per-plugin
  // errors do not stop it).
  core::Error CheckAndInstallPluginsWithBehavior(const core::Context& ctx,
                                                 UpgradeBehavior behavior);

  // The verified index and its bytes as received; `ctx` bounds both
  // requests. A verified index is also kept as the last one.
  core::Result<VerifiedIndex> FetchVerifiedRepoIndexEvidence(const core::Context& ctx);

  // The index of the last verified fetch, if any.
  std::optional<packagestore::RepoIndex> LastIndex() const;

  // What the runtime says of the plugin. kYes with an empty version is
  // reported as kNo, after a WARN line.
  RunningVersion GetRunningPluginVersion(const std::string& plugin) const;

 private:
  core::Error CheckPluginWithBehavior(const std::string& plugin,
                                      const packagestore::RepoIndex& index,
                                      UpgradeBehavior behavior);
  core::Error CheckNonResidentPluginWithBehavior(const std::string& plugin,
                                                 const packagestore::RepoIndex& index,
                                                 UpgradeBehavior behavior, bool on_demand);
  // Names become folders: a name that could not be one is skipped with a
  // degradation line.
  bool AcceptName(const std::string& plugin) const;
  const std::string& Platform() const { return platform_; }

  RepositoryCheckOptions o_;
  std::string platform_;
  mutable core::Mutex mu_;
  std::optional<packagestore::RepoIndex> last_index_ KELMORIA_GUARDED_BY(mu_);
};

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_REPOSITORY_CHECK_H_
