// The repository side of the plugin manager that needs no running plugin:
// the verified index download, the verified package download, the retry
// with back-off, and installing a catalog version into its version folder
// with the pointer files moved only after the folder is complete.
//
// Nothing here holds state beyond its options; the callers serialise
// passes (the reconcile lock). Every wait goes through the injected clock.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_REPOSITORY_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_REPOSITORY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "modules/plugin_manager/repository/fetcher.h"
#include "packagestore/manifest.h"

namespace kelmoria::modules::plugin_manager {

// The index is read into memory, up to this size.
inline constexpr size_t kMaxIndexBytes = size_t{8} << 20;
// One byte past a valid signature: enough to see that a longer one is not.
inline constexpr size_t kMaxSignatureBytes = 65;
// The temporary archive inside the version folder.
inline constexpr char kDownloadTempFile[] = ".download.kpkg.tmp";

struct VerifiedIndex {
  packagestore::RepoIndex index;
  std::string bytes;  // as received, what the signature covers
};

// GETs the index and "<its path>.sig" (query kept) under `ctx`, then checks
// the signature with `public_key` before parsing anything:
// "create index request: %w", "download repo index: %w",
// "repo index returned HTTP %d", "read repo index: %w" (also past 8 MiB);
// the same four for the signature ("create signature request: %w",
// "download repo index signature: %w", "repo index signature returned
// HTTP %d", "read repo index signature: %w"); then
// "repo index verification failed — will not install plugins: %w".
// A context that ends keeps core::ErrDeadlineExceeded() / ErrCanceled()
// reachable.
core::Result<VerifiedIndex> FetchVerifiedRepoIndex(const core::Context& ctx, Fetcher& fetcher,
                                                   const std::string& index_url,
                                                   std::string_view public_key,
                                                   const logging::Logger& log);
// The same with the key built into the program; a build without one
// refuses before any request, inside the verification prefix.
core::Result<VerifiedIndex> FetchVerifiedRepoIndex(const core::Context& ctx, Fetcher& fetcher,
                                                   const std::string& index_url,
                                                   const logging::Logger& log);

// GETs `url` into `target` (created or truncated, 0666 before the umask,
// never through a link), hashing as it streams. A transport failure is
// returned as it came; "download failed: HTTP %d for %s" (address
// redacted); "package download exceeds %d bytes" past `max_bytes`;
// "hash mismatch: expected %s, got %s" (exact, case included). Every
// failure after the file was made removes it.
core::Error DownloadFile(Fetcher& fetcher, const std::string& url, const std::string& target,
                         const std::string& expected_sha256, int64_t max_bytes);

// Runs `op` up to `attempts` times, sleeping base × 2^(i−1) on `clock`
// after failed attempt i (not cut short); logs DEBUG
// "plugin manager operation retry scheduled" before each sleep. The last
// failure gives "%s failed after %d attempts: %w".
core::Error RetryWithBackoff(int attempts, std::chrono::nanoseconds base,
                             const std::function<core::Error()>& op, const logging::Logger& log,
                             std::string_view name, core::Clock& clock);

// Whether the catalog's entries for the roster form a closed, acyclic set
// of autostart plugins: "autostart roster contains an empty plugin name",
// "autostart roster contains duplicate plugin %q", the look-up and
// autostart-metadata errors as they are, then the first error of the
// capability map, the dependency graph and the start order (each as
// FirstGraphError gives it).
core::Error ValidateCatalogAutostartClosure(const packagestore::RepoIndex& index,
                                            const std::vector<std::string>& roster,
                                            const std::string& platform,
                                            const logging::Logger& log);

// Keeps `keep` versions in every plugin folder of `plugin_dir` whose
// "active.version" reads (PruneOldVersions), logging a degradation for a
// folder list or a plugin that fails and INFO "pruned old plugin versions"
// for each plugin that lost some.
void PrunePluginVersions(const std::string& plugin_dir, int keep, const logging::Logger& log);

struct InstallerOptions {
  Fetcher* fetcher = nullptr;
  core::Clock* clock = nullptr;
  logging::Logger log;
  std::string plugin_dir;
  std::string index_url;
  std::string platform;  // empty: the build's platform key
  int attempts = 3;
  std::chrono::nanoseconds retry_base = std::chrono::seconds(2);
  int64_t max_package_bytes;  // defaults to the archive's total-size bound
  InstallerOptions();
};

// Installs catalog versions under <plugin dir>/<plugin>/<version>.
class PackageInstaller {
 public:
  explicit PackageInstaller(InstallerOptions options) : o_(std::move(options)) {}

  // Replaces the version folder with the verified, extracted package and
  // its "install.complete"; moves no pointer. "create version directory:
  // %w", "download plugin package: %w", "extract plugin package: %w"
  // (the folder removed after either), "write install marker: %w".
  core::Error DownloadVersionToDir(const std::string& plugin, const std::string& version,
                                   const packagestore::RepoVersion& entry,
                                   const std::string& version_dir);

  // A complete folder is reused; otherwise DownloadVersionToDir. Then
  // "active.version" is copied to "previous.version" and set to `version`
  // ("failed to write active version: %w"). A plugin name or version that
  // could not safely name a folder is refused: "invalid plugin name %q",
  // "invalid plugin version %q".
  core::Error InstallPlugin(const std::string& plugin, const std::string& version,
                            const packagestore::RepoVersion& entry);

 private:
  InstallerOptions o_;
};

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_REPOSITORY_H_
