/*
 * Serves the runtime's reads and writes of installed plugins from the real file system. Version
 * scans, pointers, manifests and install markers are forwarded to the packagestore functions; the
 * executable check and the folder listing are done here directly. Callers share one object without
 * state and join paths by the same function it uses, so a version folder and the files under it
 * are spelled alike.
 */
#include "modules/plugin_runtime/package_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/error.h"
#include "packagestore/version.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

class Filesystem final : public PackageStore {
 public:
  core::Result<std::vector<VersionFolder>> CompleteVersions(
      const std::string& plugin_folder) override {
    auto scanned = packagestore::ScanPluginVersions(plugin_folder);
    if (!scanned) return core::Unexpected(scanned.error());
    // Filled in the scan's order, on which the newest-first order of the result rests.
    std::vector<VersionFolder> out;
    // The folder is named here, with the platform's separator, as every
    // other path of a start.
    for (auto& v : *scanned) out.push_back({v.version, JoinPath(plugin_folder, v.version)});
    return out;
  }
  core::Result<std::string> ReadPointer(const std::string& plugin_folder,
                                        std::string_view pointer) override {
    return packagestore::ReadVersionPointer(plugin_folder, pointer);
  }
  core::Error WritePointer(const std::string& plugin_folder, std::string_view pointer,
                           std::string_view version) override {
    return packagestore::WriteVersionPointer(plugin_folder, pointer, version);
  }
  core::Result<packagestore::PackageManifest> Manifest(const std::string& version_dir) override {
    return packagestore::ParsePackageManifest(JoinPath(version_dir, packagestore::kManifestFile));
  }
  bool InstallComplete(const std::string& version_dir) override {
    return packagestore::HasInstallComplete(version_dir);
  }
  core::Error CheckExecutable(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return core::Error();
    // Saved at once, since later calls may overwrite errno before the message is built.
    const int err = errno;
    if (err == ENOENT) return core::ErrPluginExecutableNotFound();
    return core::Error(
        core::ErrInternal().Message() + ": " +
            fmt::format("error checking executable {}: {}", path, std::strerror(err)),
        core::ErrInternal());
  }
  core::Result<Listing> List(const std::string& plugin_folder) override {
    std::error_code ec;
    // With the error code a folder that is missing or cannot be opened becomes a returned error
    // instead of an exception.
    std::filesystem::directory_iterator it(plugin_folder, ec);
    if (ec) return core::Unexpected(core::Errorf("open {}: {}", plugin_folder, ec.message()));
    Listing out;
    for (const auto& entry : it) {
      out.any_entry = true;
      // is_directory follows links, so a link to a folder passes it and is dropped by the second
      // test. any_entry is already set by then: a folder holding just files lists no folders, yet
      // does not count as empty.
      if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
      out.folders.push_back(entry.path().filename().string());
    }
    return out;
  }
};

}  // namespace

PackageStore& FilesystemPackageStore() {
  // Built at the first call; the language makes that initialisation thread-safe.
  static Filesystem store;
  return store;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Not through std::filesystem::path: on Windows its narrow text is the
  // system's code page, while our paths are UTF-8.
  constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);
  std::string p(a);
  // "/" counts on Windows too. "plugins/" and "db" give "plugins/db" without a second separator,
  // and an empty `a` gives `b` alone.
  const bool ends_in_separator = !p.empty() && (p.back() == kSeparator || p.back() == '/');
  if (!p.empty() && !ends_in_separator) p += kSeparator;
  p += b;
  return p;
}

}  // namespace kelmoria::modules::plugin_runtime
