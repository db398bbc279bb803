/*
 * Moves a running plugin to another version by driving three collaborators in a fixed order: the
 * installer fills the target's folder, the control client stops and starts instances over the bus,
 * and the packagestore pointer files record the active and the previous version.
 * UpgradeRunningPlugin calls the other two methods in turn, and both also work on their own. It
 * writes no pointer until the stop has succeeded, so an earlier error returns with nothing
 * switched by this code.
 */
#include "modules/plugin_manager/repository/upgrade.h"

#include "logging/operational.h"
#include "packagestore/version.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::plugin_manager {

core::Error Upgrader::UpgradeRunningPlugin(const std::string& plugin, const std::string& current,
                                           const std::string& target,
                                           const packagestore::RepoVersion& entry) {
  o_.log.Info("starting plugin upgrade",
              {{"plugin", plugin}, {"current_version", current}, {"target_version", target}});
  // Both texts name folders below.
  if (!pluginidentity::IsValidPart(plugin)) {
    return core::Errorf("invalid plugin name {}", pluginidentity::Quote(plugin));
  }
  if (!packagestore::IsParseableVersion(target)) {
    return core::Errorf("invalid plugin version {}", pluginidentity::Quote(target));
  }
  const std::string plugin_folder = o_.plugin_dir + "/" + plugin;
  const std::string target_dir = plugin_folder + "/" + target;
  // The completion marker decides, not the folder's existence: a folder without the marker is
  // staged again.
  if (!packagestore::HasInstallComplete(target_dir)) {
    if (core::Error err = o_.installer->DownloadVersionToDir(plugin, target, entry, target_dir)) {
      return err;
    }
  }
  if (o_.gate) {
    auto parked = o_.gate->MaybeDeferUpgrade(plugin, current, target);
    // `parked` carries two answers: `!parked` means the gate failed, `*parked` means it said true.
    // Both must return before StopPlugin.
    if (!parked) return parked.error();
    if (*parked) return core::Error();
  }
  if (core::Error err = StopPlugin(plugin)) return core::Wrap(err, "failed to stop plugin");
  // Must come before the write below, which replaces the old version's name. Going from 1.0.0 to
  // 1.1.0, "previous.version" receives 1.0.0 here; copied afterwards it would say 1.1.0. A failed
  // copy does not end the upgrade, because the rollback takes the old version from `current`, not
  // from this file.
  packagestore::CopyResult copy = packagestore::CopyVersionPointer(
      plugin_folder, packagestore::kActiveVersionFile, packagestore::kPreviousVersionFile);
  if (copy.error) {
    logging::LogDegradation(o_.log, "previous plugin version pointer not preserved",
                            "active version metadata could not be copied before pointer update",
                            "rollback continues; earlier rollback metadata may be unavailable",
                            "previous plugin version pointer failure details", copy.error,
                            {{"plugin", plugin}});
  }
  if (core::Error err = packagestore::WriteVersionPointer(
          plugin_folder, packagestore::kActiveVersionFile, target)) {
    return core::Wrap(err, "failed to write active version");
  }
  if (core::Error err = StartVersionWithRollback(plugin, target, current)) return err;
  o_.log.Info("plugin upgraded",
              {{"plugin", plugin}, {"old_version", current}, {"new_version", target}});
  return core::Error();
}

core::Error Upgrader::StopPlugin(const std::string& plugin) {
  auto ref = o_.control->GetPluginInstanceId(plugin, o_.instance_id_timeout);
  if (!ref) {
    // Through UpgradeRunningPlugin this reads "failed to stop plugin: got empty instance ID".
    if (ref.error().Is(plugincontrol::ErrInvalidReply()))
      return core::Error("got empty instance ID");
    return core::Wrap(ref.error(), "failed to get instance ID");
  }
  o_.log.Info("stopping plugin", {{"plugin", plugin}, {"instance_id", ref->instance_id}});
  if (core::Error err = o_.control->Stop(ref->instance_id, o_.stop_timeout)) {
    // UpgradeRunningPlugin wraps with the same words, so a refused stop shows the prefix twice;
    // the tests pin that text.
    return core::Wrap(err, "failed to stop plugin");
  }
  return core::Error();
}

core::Error Upgrader::StartVersionWithRollback(const std::string& plugin,
                                               const std::string& new_version,
                                               const std::string& old_version) {
  auto started =
      o_.control->Start({plugin, new_version, false, "", std::nullopt}, o_.start_timeout);
  if (started) return core::Error();
  // Refers into `started`, which lives to the end of the method. This first error is the one
  // returned, whatever happens on the way back.
  const core::Error& first = started.error();
  o_.log.Error("new version failed to start, rolling back", {{"error", first}});
  if (!pluginidentity::IsValidPart(plugin)) {
    return core::Wrap(first, "start failed, rolled back");
  }
  const std::string plugin_folder = o_.plugin_dir + "/" + plugin;
  // A failed write does not end the rollback, because the start request below names `old_version`
  // itself.
  if (core::Error err = packagestore::WriteVersionPointer(
          plugin_folder, packagestore::kActiveVersionFile, old_version)) {
    o_.log.Error("failed to restore active version pointer during rollback",
                 {{"plugin", plugin}, {"error", err}});
  }
  // With the default start timeout of 10 s this request waits up to 20 s.
  auto restarted =
      o_.control->Start({plugin, old_version, true, "", std::nullopt}, 2 * o_.start_timeout);
  if (!restarted) {
    o_.log.Error("failed to restart old version during rollback",
                 {{"plugin", plugin}, {"error", restarted.error()}});
  }
  return core::Wrap(first, "start failed, rolled back");
}

}  // namespace kelmoria::modules::plugin_manager
