/*
 * Chooses which installed version folder of a plugin is started, and which one is the fall-back,
 * from what the package store reports. Resolve first tries a single folder, the requested version
 * or the one the active pointer names, and scans the complete folders when that try yields
 * nothing. Fallback follows the previous pointer alone and does not scan. Scan drops versions
 * whose manifest does not load and, when nothing is left, has the folder's state logged. The
 * resolver holds references only, so the store and the logger must outlive it.
 */
#include "modules/plugin_runtime/version_resolver.h"

#include <algorithm>

#include "logging/operational.h"
#include "packagestore/version.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

// The sentinel is passed on as well as quoted in the text, so callers can still match the result
// with Is(core::ErrInvalidInput()).
core::Error Sentinel(const core::Error& sentinel, const std::string& detail) {
  return core::Error(sentinel.Message() + ": " + detail, sentinel);
}

PluginFileInfo InfoOf(const std::string& name, const std::string& version, const std::string& dir,
                      const packagestore::PackageManifest& m) {
  // A manifest without a requires list gives an empty one, so users of PluginFileInfo need not
  // tell the two apart.
  return PluginFileInfo{name, version, dir, m.entrypoint,
                        m.requires_list.value_or(std::vector<std::string>{})};
}

}  // namespace

core::Error CheckPathParts(const std::string& name, const std::string& version) {
  if (!pluginidentity::IsValidPart(name))
    return Sentinel(core::ErrInvalidInput(), "plugin name " + pluginidentity::Quote(name));
  // An empty version passes because Resolve reads it as "no version requested"; other text must
  // parse as a version, so "../1.0.0" is refused.
  if (!version.empty() && !packagestore::IsParseableVersion(version))
    return Sentinel(core::ErrInvalidInput(), "plugin version " + pluginidentity::Quote(version));
  return core::Error();
}

core::Result<PluginFileInfo> VersionResolver::Resolve(const std::string& plugin_dir,
                                                      const std::string& name,
                                                      const std::string& version) const {
  // Must come before the first JoinPath, since name and version both become path parts below.
  if (core::Error err = CheckPathParts(name, version)) return core::Unexpected(err);
  if (plugin_dir.empty())
    return core::Unexpected(core::Error("plugin directory is not configured"));
  const std::string folder = JoinPath(plugin_dir, name);
  // Kept apart from version, which still says what the caller asked for. The two differ when the
  // pointer supplies the text, and the end of the method relies on that difference.
  std::string wanted = version;
  if (wanted.empty()) {
    // A pointer that cannot be read, or holds no version text, names
    // nothing: the newest complete folder is started instead, so a damaged
    // pointer cannot keep a plugin from its restart. Its text never becomes
    // a path.
    if (auto v = store_.ReadPointer(folder, packagestore::kActiveVersionFile)) {
      // Text such as "../../etc" fails this test, so wanted stays empty and the direct try below
      // is skipped.
      if (packagestore::IsParseableVersion(*v)) {
        wanted = *v;
      } else {
        logger_.Warn(
            "active version pointer ignored",
            {{"reason", "the pointer does not hold a version"},
             {"action", "the newest complete version is used; reinstall or repair the pointer"},
             {"plugin", name}});
      }
    }
  }
  if (!wanted.empty()) {
    const std::string dir = JoinPath(folder, wanted);
    auto manifest = store_.Manifest(dir);
    // Both conditions must hold, and a miss is not an error here. With the pointer at an
    // incomplete 2.0.0 and a complete 1.2.0 beside it, control drops to the scan and 1.2.0 is
    // returned.
    if (manifest && store_.InstallComplete(dir)) {
      logger_.Debug("resolved plugin version directly", {{"plugin", name}, {"version", wanted}});
      return InfoOf(name, wanted, dir, *manifest);
    }
  }
  const std::vector<PluginFileInfo> versions = Scan(name, folder);
  // Scan returns an empty list for a failed listing as well as for no usable version, so both end
  // in this message.
  if (versions.empty())
    return core::Unexpected(core::Errorf("no plugin versions found for {}", name));
  // Tests version, not wanted: a pointer that led nowhere may be replaced by another version, but
  // an explicit request may not.
  if (version.empty()) {
    logger_.Debug("resolved plugin version via directory scan",
                  {{"plugin", name}, {"version", versions.front().version}});
    // Being the newest rests on the store listing its versions newest first; Scan keeps that
    // order.
    return versions.front();
  }
  // Compares the text exactly, so a requested version must be spelled as the store lists it.
  for (const auto& v : versions) {
    if (v.version == version) return v;
  }
  return core::Unexpected(core::Errorf("version {} not found for plugin {}", version, name));
}

// Each failure returns its own error and no other version is tried in place of the one the pointer
// names.
core::Result<PluginFileInfo> VersionResolver::Fallback(const std::string& plugin_dir,
                                                       const std::string& name) const {
  const std::string folder = JoinPath(plugin_dir, name);
  auto previous = store_.ReadPointer(folder, packagestore::kPreviousVersionFile);
  if (!previous)
    return core::Unexpected(core::Wrap(previous.error(), "no fallback version available"));
  // A pointer holding "../x" ends here, before its text is joined into a folder path.
  if (core::Error err = CheckPathParts(name, *previous))
    return core::Unexpected(core::Wrap(err, "no fallback version available"));
  const std::string dir = JoinPath(folder, *previous);
  auto manifest = store_.Manifest(dir);
  // Checked before the completeness marker, so a folder that fails both tests is reported for its
  // manifest.
  if (!manifest) {
    return core::Unexpected(
        core::Wrapf(manifest.error(), "fallback version {} has invalid manifest", *previous));
  }
  // A half-extracted version is no rollback target.
  if (!store_.InstallComplete(dir)) {
    return core::Unexpected(core::Errorf("fallback version {} is incomplete: {} missing", *previous,
                                         packagestore::kInstallCompleteFile));
  }
  return InfoOf(name, *previous, dir, *manifest);
}

std::vector<PluginFileInfo> VersionResolver::Scan(const std::string& name,
                                                  const std::string& folder) const {
  auto scanned = store_.CompleteVersions(folder);
  if (!scanned) return {};
  std::vector<PluginFileInfo> out;
  for (const auto& v : *scanned) {
    auto manifest = store_.Manifest(v.dir);
    if (!manifest) {
      logging::LogDegradation(logger_, "plugin version skipped", "plugin manifest is invalid",
                              "repair or remove the affected plugin version",
                              "failed to parse plugin manifest", manifest.error(),
                              {{"plugin", name}, {"version", v.version}});
      // One bad manifest costs only its own version; the rest of the list is still considered.
      continue;
    }
    out.push_back(InfoOf(name, v.version, v.dir, *manifest));
  }
  // Runs only when no version survived, so a folder with one good version gets no more than the
  // warnings for the skipped ones.
  if (out.empty()) LogFolderDiagnostic(name, folder);
  return out;
}

// Only logs, and separates three causes: the folder cannot be read, it holds nothing, or it has
// entries of which none is usable.
void VersionResolver::LogFolderDiagnostic(const std::string& name,
                                          const std::string& folder) const {
  auto listing = store_.List(folder);
  if (!listing) {
    logging::LogDegradation(logger_, "plugin installation directory unavailable",
                            "plugin directory cannot be read",
                            "verify the plugin installation and directory permissions",
                            "failed to read plugin directory", listing.error(), {{"plugin", name}});
    return;
  }
  if (!listing->any_entry) {
    logger_.Warn("plugin installation directory is empty",
                 {{"reason", "no installed plugin versions were found"},
                  {"action", "install a valid plugin package"},
                  {"plugin", name}});
    return;
  }
  std::vector<std::string> dirs = listing->folders, missing_marker, bad_manifest;
  // Gives the log a stable order whatever order the store lists in. It is text order, so "1.10.0"
  // comes before "1.2.0".
  std::sort(dirs.begin(), dirs.end());
  for (const auto& sub : dirs) {
    const std::string dir = JoinPath(folder, sub);
    // The two checks are independent, so a folder that fails both appears in both lists.
    if (!store_.InstallComplete(dir)) missing_marker.push_back(sub);
    if (!store_.Manifest(dir)) bad_manifest.push_back(sub);
  }
  logger_.Warn("no valid plugin versions found",
               {{"reason", "installed versions are incomplete or invalid"},
                {"action", "repair or reinstall the plugin package"},
                {"plugin", name},
                {"version_dirs", logging::Value::TextList(dirs)},
                {"missing_install_complete", logging::Value::TextList(missing_marker)},
                {"missing_or_invalid_manifest", logging::Value::TextList(bad_manifest)}});
}

}  // namespace kelmoria::modules::plugin_runtime
