/*
 * Works out which installed plugins can start, and in what order, from a directory of version
 * folders and a roster of names. ResolveOne takes each name through its active version,
 * completeness marker and manifest, and ResolvePluginsToStart sorts the results into resolved and
 * failed. ValidateInstalledAutostartClosure builds on that but is all or nothing: one failed or
 * skipped plugin makes the whole roster an error.
 */
#include "modules/plugin_manager/autostart/autostart.h"

#include <utility>

#include "logging/operational.h"
#include "packagestore/manifest.h"
#include "packagestore/version.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::plugin_manager {
namespace {

// The installed version a roster plugin should start, recovering the
// pointer from the newest complete folder when it is missing or unusable.
core::Result<std::string> ActiveVersion(const std::string& folder, const std::string& name,
                                        const logging::Logger& log) {
  auto pointer = packagestore::ReadVersionPointer(folder, packagestore::kActiveVersionFile);
  // The value becomes a folder name below, so only a version-folder name
  // counts as a readable pointer.
  if (pointer && packagestore::IsParseableVersion(*pointer)) return *pointer;
  auto recovered = packagestore::RecoverActiveVersion(folder);
  if (!recovered)
    return core::Unexpected(core::Wrap(recovered.error(), "no installed version found"));
  // A failed write is only logged; the recovered version is still returned.
  if (core::Error err =
          packagestore::WriteVersionPointer(folder, packagestore::kActiveVersionFile, *recovered)) {
    logging::LogDegradation(
        log, "recovered plugin version pointer not written",
        "active version metadata could not be restored from the installed version",
        "plugin recovery continues without a durable active pointer; verify directory permissions",
        "recovered plugin version pointer failure details", err, {{"plugin", name}});
  }
  return *recovered;
}

core::Result<PluginStartInfo> ResolveOne(const std::string& plugin_dir, const std::string& name,
                                         const logging::Logger& log) {
  // Checked first because the name becomes part of a path on the next lines.
  if (!pluginidentity::IsValidPart(name)) {
    return core::Unexpected(core::Errorf("invalid plugin name {}", pluginidentity::Quote(name)));
  }
  const std::string folder = plugin_dir + "/" + name;
  auto version = ActiveVersion(folder, name, log);
  if (!version) return core::Unexpected(version.error());
  const std::string version_dir = folder + "/" + *version;
  if (!packagestore::HasInstallComplete(version_dir)) {
    return core::Unexpected(core::Error("install incomplete (missing install.complete marker)"));
  }
  auto manifest =
      packagestore::ParsePackageManifest(version_dir + "/" + packagestore::kManifestFile);
  if (!manifest) {
    return core::Unexpected(core::Wrap(manifest.error(), "manifest missing or invalid"));
  }
  if (core::Error err = packagestore::ValidateAutostartMetadata(manifest->Lifecycle(), name)) {
    return core::Unexpected(core::Wrap(err, "manifest is not autostart-admissible"));
  }
  // The manifest must agree with the folders it was found under: a manifest for 1.3.0 inside
  // folder 1.2.0 is refused.
  if (manifest->plugin_name != name || manifest->plugin_version != *version) {
    return core::Unexpected(core::Errorf("manifest identity mismatch: got {}/{}",
                                         manifest->plugin_name, manifest->plugin_version));
  }
  PluginStartInfo info;
  info.name = name;
  info.version = *version;
  info.executable_path = version_dir + "/" + manifest->entrypoint;
  // Moved last, since the entrypoint above is still read from the manifest.
  info.manifest = std::move(*manifest);
  return info;
}

}  // namespace

Resolution ResolvePluginsToStart(const std::string& plugin_dir,
                                 const std::vector<std::string>& roster,
                                 const logging::Logger& log) {
  Resolution out;
  for (const auto& name : roster) {
    auto info = ResolveOne(plugin_dir, name, log);
    if (info) {
      // Erasing from the other map keeps a name in just one of them; for a name listed twice, the
      // later result counts.
      out.failed.erase(name);
      out.resolved[name] = std::move(*info);
    } else {
      out.resolved.erase(name);
      out.failed[name] = info.error();
    }
  }
  return out;
}

core::Result<InstalledClosure> ValidateInstalledAutostartClosure(
    const std::string& plugin_dir, const std::vector<std::string>& roster,
    const logging::Logger& log) {
  Resolution r = ResolvePluginsToStart(plugin_dir, roster, log);
  if (!r.failed.empty()) return core::Unexpected(FirstGraphError(r.failed));
  // With no failures, the sizes differ only when the roster repeats a name, as the map holds each
  // name once: a roster of a, a gives "resolved 1 of 2".
  if (r.resolved.size() < roster.size()) {
    return core::Unexpected(core::Errorf("resolved {} of {} configured autostart plugins",
                                         r.resolved.size(), roster.size()));
  }
  StartOrderResult order = ComputePluginStartOrder(r.resolved, log);
  if (order.error) return core::Unexpected(order.error);
  // A plugin left out of the start order counts as an error here, even though it resolved.
  if (!order.skipped.empty()) return core::Unexpected(FirstGraphError(order.skipped));
  return InstalledClosure{std::move(order.order), std::move(r.resolved)};
}

}  // namespace kelmoria::modules::plugin_manager
