/*
 * Brings the installed plugins in line with a signed catalog in a single pass. The pass fetches
 * the index, then walks the roster and after it the rest of the catalog. For a plugin it gathers
 * the active version pointer, what the runtime reports and whether the target folder is complete,
 * passes these to a decision function and carries out the answer through the installer, the
 * upgrader or a callback. Failures of roster plugins reach the caller as the first error met,
 * while those of other catalog plugins are only logged. Only the last index is shared between
 * threads, under mu_.
 */
#include "modules/plugin_manager/repository/repository_check.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "buildinfo/platform_key.h"
#include "logging/operational.h"
#include "packagestore/version.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::plugin_manager {
namespace {

// Moves err into first only while first is still unset, so later errors drop out of the return
// value. Log err before calling this, because it may be moved from.
void KeepFirst(core::Error& first, core::Error err) {
  if (!first && err) first = std::move(err);
}

// A pointer that cannot be read counts the same as one that is absent; the read error is dropped.
std::optional<std::string> ReadPointer(const std::string& plugin_folder) {
  auto v = packagestore::ReadVersionPointer(plugin_folder, packagestore::kActiveVersionFile);
  if (!v) return std::nullopt;
  return *v;
}

// An unclear runtime state fails the plugin's check instead of passing for "not running", so no
// install starts on a guess.
core::Error UnknownRunning(const std::string& plugin, const core::Error& err) {
  return core::Wrapf(err, "could not tell whether plugin {} is running",
                     pluginidentity::Quote(plugin));
}

}  // namespace

// platform_ is computed from o_ and not from options, which has already been moved from. This
// relies on o_ being declared before platform_ in the class.
RepositoryCheck::RepositoryCheck(RepositoryCheckOptions options)
    : o_(std::move(options)),
      platform_(o_.platform.empty() ? std::string(buildinfo::PlatformKey()) : o_.platform) {}

// The key choice lives here alone: an empty public_key selects the overload that takes no key.
core::Result<VerifiedIndex> RepositoryCheck::FetchVerifiedRepoIndexEvidence(
    const core::Context& ctx) {
  auto got = o_.public_key.empty()
                 ? FetchVerifiedRepoIndex(ctx, *o_.fetcher, o_.index_url, o_.log)
                 : FetchVerifiedRepoIndex(ctx, *o_.fetcher, o_.index_url, o_.public_key, o_.log);
  // Only a successful fetch replaces last_index_, so after a failure LastIndex still gives the
  // previous verified index. The lock is taken after the download, so readers do not wait on the
  // network.
  if (got) {
    core::MutexLock lock(mu_);
    last_index_ = got->index;
  }
  return got;
}

// Returns a copy made under the lock, which a later fetch on another thread cannot change.
std::optional<packagestore::RepoIndex> RepositoryCheck::LastIndex() const {
  core::MutexLock lock(mu_);
  return last_index_;
}

// Has to pass before the name is joined to plugin_dir. The log shows the name in quoted form
// because it may hold odd characters.
bool RepositoryCheck::AcceptName(const std::string& plugin) const {
  if (pluginidentity::IsValidPart(plugin)) return true;
  logging::LogDegradation(o_.log, "plugin name rejected", "plugin name cannot name a plugin folder",
                          "plugin skipped; correct the autostart roster or the repository catalog",
                          "plugin name rejection details",
                          core::Errorf("invalid plugin name {}", pluginidentity::Quote(plugin)),
                          {{"plugin", pluginidentity::Quote(plugin)}});
  return false;
}

RunningVersion RepositoryCheck::GetRunningPluginVersion(const std::string& plugin) const {
  // Without a control client the default result is kNo, with no error.
  if (!o_.control) return {};
  RuntimeLookup found = LookUpRunningPlugin(*o_.control, plugin, o_.lookup_timeout);
  if (found.state == Running::kUnknown) return {Running::kUnknown, "", found.error};
  if (found.state == Running::kNo) return {};
  // Callers copy the version whenever the state is kYes, without testing it for empty, so kYes is
  // returned only from this branch.
  if (!found.version.empty()) {
    o_.log.Debug(
        "got version from running plugin",
        {{"plugin", plugin}, {"version", found.version}, {"instance_id", found.instance_id}});
    return {Running::kYes, found.version, {}};
  }
  o_.log.Warn("running plugin version unavailable",
              {{"reason", "plugin runtime did not report a resolved version"},
               {"action",
                "plugin remains running; inspect installation metadata before the next "
                "upgrade"},
               {"plugin", plugin}});
  return {};
}

core::Error RepositoryCheck::CheckAndInstallPluginsWithBehavior(const core::Context& ctx,
                                                                UpgradeBehavior behavior) {
  o_.log.Debug("checking plugins with behavior", {{"behavior", UpgradeBehaviorText(behavior)}});
  auto fetched = FetchVerifiedRepoIndexEvidence(ctx);
  if (!fetched) return core::Wrap(fetched.error(), "failed to fetch repo index");
  // Refers into fetched, which lives until the pass returns. The whole pass therefore works on one
  // index, even if another thread replaces last_index_ meanwhile.
  const packagestore::RepoIndex& index = fetched->index;
  const std::vector<std::string> roster = o_.roster ? o_.roster() : std::vector<std::string>{};

  // Runs before the per-plugin checks, so a closure error is the one returned even when plugins
  // fail later.
  core::Error first = ValidateCatalogAutostartClosure(index, roster, Platform(), o_.log);
  std::set<std::string> on_roster;
  for (const auto& plugin : roster) {
    // The name is recorded before it is checked. A roster of A, B, A handles A once, and a
    // rejected name is also skipped by the catalog loop below, so it is not reported twice.
    if (!on_roster.insert(plugin).second) continue;
    if (!AcceptName(plugin)) continue;
    auto latest = index.LatestVersionInfo(plugin, Platform());
    if (!latest) {
      KeepFirst(first, latest.error());
      continue;
    }
    core::Error err;
    // No error here means the latest version is an autostart one and follows the roster rules.
    // Otherwise the plugin is handled as non-resident even though it is on the roster, and the
    // flag tells whether its start mode is on-demand.
    if (!packagestore::ValidateAutostartMetadata(latest->info.Lifecycle(), plugin)) {
      err = CheckPluginWithBehavior(plugin, index, behavior);
    } else {
      err = CheckNonResidentPluginWithBehavior(plugin, index, behavior,
                                               latest->info.start_mode == "on-demand");
    }
    if (err) {
      // Logged before KeepFirst, which may move err away.
      o_.log.Error("failed to check plugin", {{"plugin", plugin}, {"error", err}});
      KeepFirst(first, std::move(err));
    }
  }
  // Covers what the roster loop left: catalog plugins off the roster that have a build for this
  // platform. Errors are logged and not put into first, so a broken plugin nobody listed does not
  // fail the pass.
  for (const auto& [plugin, entry] : index.plugins) {
    if (on_roster.contains(plugin) || !entry.platforms.contains(Platform())) continue;
    if (!AcceptName(plugin)) continue;
    if (auto latest = index.LatestVersionInfo(plugin, Platform()); !latest) {
      o_.log.Error("failed to resolve non-resident plugin",
                   {{"plugin", plugin}, {"error", latest.error()}});
      continue;
    }
    if (core::Error err = CheckNonResidentPluginWithBehavior(plugin, index, behavior, false)) {
      o_.log.Error("failed to check on-demand plugin", {{"plugin", plugin}, {"error", err}});
    }
  }
  return first;
}

core::Error RepositoryCheck::CheckPluginWithBehavior(const std::string& plugin,
                                                     const packagestore::RepoIndex& index,
                                                     UpgradeBehavior behavior) {
  auto latest = index.LatestVersionInfo(plugin, Platform());
  if (!latest) return core::Wrapf(latest.error(), "plugin {}", plugin);
  const std::string plugin_folder = o_.plugin_dir + "/" + plugin;
  std::optional<std::string> current = ReadPointer(plugin_folder);
  // The pointer on disk comes first; the runtime is asked only when there is none. If current is
  // still unset afterwards, no installed or running version was found.
  if (!current) {
    RunningVersion running = GetRunningPluginVersion(plugin);
    if (running.state == Running::kUnknown) return UnknownRunning(plugin, running.error);
    if (running.state == Running::kYes) current = running.version;
  }
  // Looks at the folder of the target version, not of the current one.
  const bool complete = packagestore::HasInstallComplete(plugin_folder + "/" + latest->version);
  // Asked only for an out-of-date plugin, and then the version it runs is
  // the one the upgrade starts from.
  RunningVersion running;
  // The callback stores its answer in running as well as returning the state, so the kSkip case
  // below can report why the runtime could not be read.
  PluginAction action = DecideRosterPlugin(
      plugin, current, latest->version, complete, behavior,
      [&] {
        running = GetRunningPluginVersion(plugin);
        return running.state;
      },
      o_.log);
  switch (action) {
    case PluginAction::kNone:
    case PluginAction::kReconcileRunning:
      return core::Error();
    case PluginAction::kSkip:
      return UnknownRunning(plugin, running.error);
    case PluginAction::kInstall:
      return o_.installer->InstallPlugin(plugin, latest->version, latest->info);
    case PluginAction::kSafeUpgrade:
      return o_.upgrader->UpgradeRunningPlugin(plugin, *current, latest->version, latest->info);
  }
  return core::Error();
}

core::Error RepositoryCheck::CheckNonResidentPluginWithBehavior(
    const std::string& plugin, const packagestore::RepoIndex& index, UpgradeBehavior behavior,
    bool on_demand) {
  auto latest = index.LatestVersionInfo(plugin, Platform());
  if (!latest) return core::Wrapf(latest.error(), "plugin {}", plugin);
  const std::string plugin_folder = o_.plugin_dir + "/" + plugin;
  const std::optional<std::string> pointer = ReadPointer(plugin_folder);
  // Asked on every check, unlike for roster plugins, because the decision takes the running
  // version as an input.
  RunningVersion running = GetRunningPluginVersion(plugin);
  if (running.state == Running::kUnknown) return UnknownRunning(plugin, running.error);
  // Set only for kYes. The kReconcileRunning case dereferences it, so that action must come only
  // when a running version was passed in.
  std::optional<std::string> running_version;
  if (running.state == Running::kYes) running_version = running.version;
  const bool complete = packagestore::HasInstallComplete(plugin_folder + "/" + latest->version);
  switch (DecideNonResidentPlugin(plugin, pointer, running_version, latest->version, complete,
                                  behavior, on_demand, o_.log)) {
    case PluginAction::kInstall:
      return o_.installer->InstallPlugin(plugin, latest->version, latest->info);
    case PluginAction::kReconcileRunning:
      if (!o_.reconcile_running_not_desired) return core::Error();
      return o_.reconcile_running_not_desired(plugin, *running_version, latest->version,
                                              latest->info);
    // The remaining actions change nothing for a non-resident plugin and count as success.
    default:
      return core::Error();
  }
}

}  // namespace kelmoria::modules::plugin_manager
