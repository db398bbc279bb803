// The switch of a running roster plugin to its on-demand version: the
// version is staged and pointed at first, and the resident instance is
// stopped through a parked removal, so a busy workload is never cut off
// and the change takes part in sweeps, deadlines and force-apply.
#include "logging/operational.h"
#include "modules/plugin_manager/deferral/deferral.h"
#include "packagestore/version.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::plugin_manager {
namespace {

// Switches a running plugin to a version that is started on demand. ReconcileRunningNotDesired
// checks or downloads the target, moves the active pointer and parks a removal, which is carried
// out at once when no busy workload stands in the way. StageSelectedVersion must run before
// UpsertNonResidentDeferral, because it reads from the parked changes whether the pointer has
// moved already. The map of parked changes is used under mu_, and the file work shown here happens
// outside that lock.
constexpr char kOnDemand[] = "on-demand";

}  // namespace

core::Error DeferralEngine::ReconcileRunningNotDesired(const std::string& plugin,
                                                       const std::string& running,
                                                       const std::string& target,
                                                       const packagestore::RepoVersion* entry,
                                                       bool require_on_demand) {
  // The target names a folder: only a version-folder name may.
  if (!pluginidentity::IsValidPart(plugin) || !packagestore::IsParseableVersion(target)) {
    return core::Errorf("on-demand target {}/{} is not a valid plugin version",
                        pluginidentity::Quote(plugin), pluginidentity::Quote(target));
  }
  const std::string version_dir = PluginPath(plugin) + "/" + target;
  if (!packagestore::HasInstallComplete(version_dir)) {
    // The catalog entry is needed just for the download, so a null one is fine while the folder is
    // already complete.
    if (entry == nullptr)
      return core::Errorf("on-demand target {}/{} is not staged", plugin, target);
    if (core::Error err = hooks_.download_version(plugin, target, *entry, version_dir)) return err;
  }
  auto manifest =
      packagestore::ParsePackageManifest(version_dir + "/" + packagestore::kManifestFile);
  if (!manifest) return core::Wrap(manifest.error(), "parse on-demand target manifest");
  if (core::Error err = packagestore::ValidateLifecycleMetadata(manifest->Lifecycle(), plugin)) {
    return core::Wrap(err, "on-demand target lifecycle metadata");
  }
  if (require_on_demand && manifest->start_mode != kOnDemand) {
    return core::Errorf("target {}/{} start_mode {} is not on-demand", plugin, target,
                        pluginidentity::Quote(manifest->start_mode));
  }
  // The outer result says whether the question could be answered, the inner optional whether a
  // workload is in the way. An unanswered question ends the switch instead of counting as free.
  auto blocker = EvaluateRestartBlocker(plugin);
  if (!blocker) {
    return core::Wrapf(blocker.error(), "evaluate on-demand conversion safety for {}", plugin);
  }
  // Nothing has changed up to here; from now on the pointer names the
  // target.
  if (core::Error err = StageSelectedVersion(plugin, target)) return err;

  // Parked after the pointer write, so a failed write leaves no new change behind. A plugin that
  // nothing blocks takes the same path and is applied straight away.
  PendingDeferral d = UpsertNonResidentDeferral(plugin, running, target, *blocker);
  NoteParked();
  PushPendingStatus(d);
  if (!*blocker) {
    ApplyDeferral(d);
    return core::Error();
  }
  o_.log.Info("resident plugin stop deferred by busy workload",
              {{"plugin", plugin},
               {"target_version", target},
               {"blocking_plugin", d.blocking_plugin},
               {"workload_class", d.workload_class},
               {"detail", d.detail}});
  return core::Error();
}

core::Error DeferralEngine::StageSelectedVersion(const std::string& plugin,
                                                 const std::string& version) {
  bool has_target;
  {
    core::MutexLock lock(mu_);
    auto it = deferrals_.find(plugin);
    has_target = it != deferrals_.end() && !it->second.target_version.empty();
  }
  // A parked change with a target already moved the pointer: what
  // "previous.version" holds is the version to go back to.
  if (!has_target) {
    // With 1.0.0 kept as previous and 2.0.0 parked, a new target 3.0.0 must not copy 2.0.0, or the
    // way back to 1.0.0 would be lost.
    PreservePreviousPointer(
        plugin, "active version metadata could not be copied before on-demand conversion",
        "conversion continues; rollback metadata may be unavailable");
  }
  if (core::Error err = packagestore::WriteVersionPointer(
          PluginPath(plugin), packagestore::kActiveVersionFile, version)) {
    return core::Wrap(err, "write on-demand target active version");
  }
  return core::Error();
}

PendingDeferral DeferralEngine::UpsertNonResidentDeferral(
    const std::string& plugin, const std::string& running, const std::string& target,
    const std::optional<RestartBlocker>& blocker) {
  std::string fresh_id = NewID();
  core::MutexLock lock(mu_);
  auto [d, created] = OpenDeferralLocked(plugin, fresh_id);
  if (created) {
    d.running_version = running;
    d.target_version = target;
    d.removal_requested = true;
  } else {
    // Compared before the fields are overwritten. Asking for the same removal again keeps the id,
    // so a force-apply already sent still matches; a parked upgrade to 2.0.0 that becomes a
    // removal to 2.0.0 gets a new one.
    bool same = d.removal_requested && d.target_version == target;
    d.target_version = target;
    d.removal_requested = true;
    if (!same) d.deferral_id = fresh_id;
  }
  if (d.running_version.empty()) d.running_version = running;
  if (blocker) {
    RefreshDeferralBlockerLocked(d, *blocker);
  } else {
    // Otherwise the status would go on naming a workload that no longer blocks.
    d.blocking_plugin.clear();
    d.workload_class.clear();
    d.detail.clear();
    d.uncapped_blocked = false;
  }
  // A clear left over from an earlier change is retried by the sweeps and would wipe out the
  // status of this one.
  pending_status_clears_.erase(plugin);
  return d;
}

// An unreadable manifest or a version that does not parse counts as not on-demand. The version is
// tested before it becomes part of a path.
bool DeferralEngine::TargetIsOnDemand(const PendingDeferral& d) const {
  if (d.target_version.empty() || !packagestore::IsParseableVersion(d.target_version)) return false;
  auto m = packagestore::ParsePackageManifest(PluginPath(d.plugin) + "/" + d.target_version + "/" +
                                              packagestore::kManifestFile);
  return m && m->start_mode == kOnDemand;
}

}  // namespace kelmoria::modules::plugin_manager
