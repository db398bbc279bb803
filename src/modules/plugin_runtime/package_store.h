// PackageStore: what the runtime reads and writes of installed plugins —
// the version folders of a plugin, its pointers ("active.version",
// "previous.version"), manifests, install markers and the entrypoint. The
// runtime's seam over the folders: RuntimeOptions carries one (default:
// the files themselves), tests hand in a fake to hold or fail a read.
//
// Paths are the store's own: a plugin folder is "<plugin dir>/<name>", a
// version folder "<plugin folder>/<version>". Implementations are
// thread-safe; every call may block on the file system.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_PACKAGE_STORE_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_PACKAGE_STORE_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "packagestore/manifest.h"
#include "packagestore/version.h"

namespace kelmoria::modules::plugin_runtime {

class PackageStore {
 public:
  virtual ~PackageStore() = default;

  struct VersionFolder {
    std::string version;  // the folder's name
    std::string dir;      // its full path
  };
  // The complete version folders of a plugin, newest first; none when the
  // folder does not exist.
  virtual core::Result<std::vector<VersionFolder>> CompleteVersions(
      const std::string& plugin_folder) = 0;
  // A pointer's content, trimmed; fails when it cannot be read or is empty.
  virtual core::Result<std::string> ReadPointer(const std::string& plugin_folder,
                                                std::string_view pointer) = 0;
  virtual core::Error WritePointer(const std::string& plugin_folder, std::string_view pointer,
                                   std::string_view version) = 0;
  virtual core::Result<packagestore::PackageManifest> Manifest(const std::string& version_dir) = 0;
  virtual bool InstallComplete(const std::string& version_dir) = 0;
  // No error when `path` exists; ErrPluginExecutableNotFound when it does
  // not, ErrInternal wrapped with the reason when it cannot be looked at.
  virtual core::Error CheckExecutable(const std::string& path) = 0;

  // For the diagnostic when no version is usable: the sub-folders of a
  // plugin folder (no links), and whether it holds anything at all.
  struct Listing {
    bool any_entry = false;
    std::vector<std::string> folders;
  };
  virtual core::Result<Listing> List(const std::string& plugin_folder) = 0;
};

// The store over the files themselves. Thread-safe (stateless).
PackageStore& FilesystemPackageStore();

// "<a><separator><b>" with the platform's separator ("\\" on Windows), and
// none added after one `a` ends with.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_PACKAGE_STORE_H_
