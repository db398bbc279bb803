// VersionResolver: which version folder a start uses, over a PackageStore.
// Deterministic in what the store holds; it logs what it skipped or
// ignored and changes nothing (the fall-back's pointer is the launcher's
// to write). Thread-safe when the store is.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_VERSION_RESOLVER_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_VERSION_RESOLVER_H_

#include <string>
#include <vector>

#include "core/error.h"
#include "logging/logger.h"
#include "modules/plugin_runtime/package_store.h"

namespace kelmoria::modules::plugin_runtime {

// One startable version folder of a plugin.
struct PluginFileInfo {
  std::string name;
  std::string version;
  std::string dir;
  std::string entrypoint;
  std::vector<std::string> requires_list;
};

// Refuses a name or version that would leave the plugin folder as a path
// part: "invalid input provided: plugin name|version \"...\"".
core::Error CheckPathParts(const std::string& name, const std::string& version);

class VersionResolver {
 public:
  VersionResolver(PackageStore& store, const logging::Logger& logger)
      : store_(store), logger_(logger) {}

  // `version` of `name` when given (the folder when complete with a valid
  // manifest, else the scan's folder of that name); otherwise the version
  // "active.version" names when complete (a pointer that cannot be read or
  // holds no version text is ignored), else the newest complete one.
  // "no plugin versions found for <name>", "version <v> not found for
  // plugin <name>", or the path-part refusal.
  core::Result<PluginFileInfo> Resolve(const std::string& plugin_dir, const std::string& name,
                                       const std::string& version) const;

  // The version "previous.version" names, when it is complete and its
  // manifest valid: "no fallback version available: ...", "fallback
  // version <v> has invalid manifest: ...", "fallback version <v> is
  // incomplete: install.complete missing".
  core::Result<PluginFileInfo> Fallback(const std::string& plugin_dir,
                                        const std::string& name) const;

 private:
  std::vector<PluginFileInfo> Scan(const std::string& name, const std::string& folder) const;
  void LogFolderDiagnostic(const std::string& name, const std::string& folder) const;

  PackageStore& store_;
  const logging::Logger& logger_;
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_VERSION_RESOLVER_H_
