// The two YAML documents that describe plugins: the package manifest
// "manifest.yaml" (in every package archive and installed version folder)
// and the signed repository index, with their parsers, the index signature
// check, the latest-version look-up and the lifecycle-metadata rules.
//
// Decoding is lenient about keys (unknown keys are ignored) and strict
// about types (a value of the wrong YAML kind is a decoding error). Text
// fields keep plain scalars exactly as written, so an unquoted 1.10 stays
// "1.10". A list that is absent or null is *absent*; a list value, even an
// empty one, is *present*: the lifecycle rules tell the two apart. An
// alias ("*name") anywhere in a document refuses it ("line %d: YAML aliases
// are not allowed", inside the parse prefix), before any of it is decoded:
// expanded, a few nested aliases make gigabytes of a small document.
//
// Plain functions and value types; no state, no locks.
#ifndef KELMORIA_PACKAGESTORE_MANIFEST_H_
#define KELMORIA_PACKAGESTORE_MANIFEST_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kelmoria::packagestore {

// The current manifest schema, the only one a package archive may carry.
inline constexpr int kManifestSchemaVersion = 2;

// Non-empty, no "/" or "\", no "..", no drive prefix (second character
// ":"); so never an absolute path either.
bool IsPlainFileName(std::string_view name);

// What the lifecycle rules read, from a manifest or an index entry.
struct LifecycleMetadata {
  std::string start_mode;
  std::optional<std::vector<std::string>> provides;
  std::optional<std::vector<std::string>> requires_list;
};

struct ManifestFile {
  std::string name;
  std::string role;  // "entrypoint" marks the executable
};

struct PackageManifest {
  int64_t schema_version = 0;
  std::string plugin_name;
  std::string plugin_version;
  std::string platform;
  std::string start_mode;
  std::string entrypoint;
  std::optional<std::vector<std::string>> provides;
  std::optional<std::vector<std::string>> requires_list;
  std::vector<ManifestFile> files;
  // Kept as read; nothing acts on it.
  std::optional<std::string> min_agent_version;

  LifecycleMetadata Lifecycle() const { return {start_mode, provides, requires_list}; }
};

// Reads and checks a manifest; the first failing check is returned:
// "read manifest: %w", "parse manifest YAML: %w",
// "manifest missing required field: plugin_name|entrypoint|plugin_version|platform",
// "manifest entrypoint must be a base filename, got: %q"; for schema 2 also
// "schema 2 manifest requires non-empty files[]",
// "manifest file name must be a base filename, got: %q",
// "duplicate file name in manifest: %q",
// "schema 2 manifest must have exactly one entrypoint file, got %d",
// "entrypoint file name %q does not match entrypoint field %q".
core::Result<PackageManifest> ParsePackageManifest(const std::string& path);
// The same checks on manifest text already in memory.
core::Result<PackageManifest> ParsePackageManifestBytes(std::string_view yaml);

struct RepoVersion {
  std::string package;  // relative to the folder of the index's address
  std::string sha256;   // 64 lower-case hexadecimal digits
  std::string start_mode;
  std::optional<std::vector<std::string>> provides;
  std::optional<std::vector<std::string>> requires_list;

  LifecycleMetadata Lifecycle() const { return {start_mode, provides, requires_list}; }
};

struct RepoPlatform {
  std::string latest;
  std::map<std::string, RepoVersion> versions;
};

struct RepoPlugin {
  std::map<std::string, RepoPlatform> platforms;
};

struct LatestVersion {
  std::string version;
  RepoVersion info;
};

struct RepoIndex {
  std::map<std::string, RepoPlugin> plugins;

  // The "latest" version of a plugin for a platform and a copy of its
  // entry. "plugin %q not in repo index", "platform %q not in repo index
  // for plugin %q", "invalid version string in repo index for %s/%s: %q",
  // "latest version %q not found for %s/%s", "empty package path in repo
  // index for %s/%s", "unsafe package path in repo index: %q".
  core::Result<LatestVersion> LatestVersionInfo(const std::string& plugin,
                                                const std::string& platform) const;
};

// "parse repo index: %w"; no "plugins" key gives an empty catalog.
core::Result<RepoIndex> ParseRepoIndexFromBytes(std::string_view data);

// Ed25519 (pure) over the bytes exactly as served, with a 64-byte raw
// signature and a 32-byte raw public key; any mismatch fails with
// "repo index signature verification failed — refusing to trust index"
// and nothing of the index is decoded.
core::Result<RepoIndex> VerifyAndParseRepoIndex(std::string_view data, std::string_view signature,
                                                std::string_view public_key);

// "plugin %q is missing lifecycle metadata", "plugin %q has invalid
// start_mode %q", and the capability rules wrapped as "plugin %q: %w".
core::Error ValidateLifecycleMetadata(const LifecycleMetadata& meta, const std::string& plugin);
// The above, then "plugin %q start_mode %q is not autostart".
core::Error ValidateAutostartMetadata(const LifecycleMetadata& meta, const std::string& plugin);
// "%s must contain at least one capability" (when `require_one`),
// "%s contains an empty capability", "%s contains duplicate capability %q".
core::Error ValidateCapabilities(std::string_view label, const std::vector<std::string>& list,
                                 bool require_one);

}  // namespace kelmoria::packagestore

#endif  // KELMORIA_PACKAGESTORE_MANIFEST_H_
