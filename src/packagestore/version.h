// The on-disk package store: version texts and their order, the version
// folders of a plugin folder, the pointer files "active.version" and
// "previous.version", the completion marker "install.complete", and the
// retention rule.
//
// Layout: <plugin dir>/<plugin name>/{active.version, previous.version,
// <version>/{manifest.yaml, install.complete, ...}}. Only sub-folders whose
// names pass IsParseableVersion are version folders; every other entry is
// ignored here. Pointers are replaced through "<name>.tmp" and a rename, so
// a reader sees the old or the new value, never a partial one.
//
// Plain functions without state or locks; callers order their writes.
#ifndef KELMORIA_PACKAGESTORE_VERSION_H_
#define KELMORIA_PACKAGESTORE_VERSION_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kelmoria::packagestore {

inline constexpr char kActiveVersionFile[] = "active.version";
inline constexpr char kPreviousVersionFile[] = "previous.version";
inline constexpr char kInstallCompleteFile[] = "install.complete";
inline constexpr char kManifestFile[] = "manifest.yaml";

// "file does not exist": the cause of every failure on a missing entry.
const core::Error& ErrNotExist();

// A parsed version: its dot-separated segments as signed 64-bit integers.
struct Version {
  std::vector<int64_t> segments;
};

// Fails with "version string cannot be empty" or
// "invalid version segment '%s' in version '%s'". A segment is an optional
// sign and one or more decimal digits (leading zeros allowed) within range.
core::Result<Version> NewVersion(std::string_view text);

// -1, 0 or 1. Segment by segment when both parse (a prefix is older);
// plain byte order of the texts when either does not.
int CompareVersions(std::string_view a, std::string_view b);
// The same order on versions already parsed.
int CompareVersions(const Version& a, const Version& b);

// At least two segments, each one or more ASCII digits within NewVersion's
// range: "1.2", "01.2", "1.2.3.4" pass; "1", "1..2", "1.2-rc1", "+1.2" and
// "99999999999999999999.0" do not. Every name that passes also parses, so
// version folders always compare by their segments. This is also the rule
// for any version text that becomes part of a path.
bool IsParseableVersion(std::string_view name);

// One complete version folder.
struct VersionedPluginInfo {
  std::string version;  // the folder name
  std::string dir;      // the folder's full path
};

// Complete version folders of `plugin_dir`, newest first. A folder that
// does not exist gives an empty list; other listing failures give
// "scan plugin dir: %w".
core::Result<std::vector<VersionedPluginInfo>> ScanPluginVersions(const std::string& plugin_dir);

// The pointer's content trimmed of white space. "read %s: %w" when it
// cannot be read (a missing file keeps ErrNotExist() reachable);
// "%s is empty" when nothing is left after trimming.
core::Result<std::string> ReadVersionPointer(const std::string& plugin_dir,
                                             std::string_view pointer);

// Writes `version` exactly (no line end) to "<pointer>.tmp" (mode 0644)
// and renames it over the pointer: "write temp %s: %w" or "rename %s: %w"
// (the temporary file is removed then). The plugin folder must exist.
core::Error WriteVersionPointer(const std::string& plugin_dir, std::string_view pointer,
                                std::string_view version);

// Copies one pointer's value to another. (false, no error) when the source
// does not exist; (false, the read error) when it exists but cannot be read
// or is empty; otherwise (true, the write's error).
struct CopyResult {
  bool copied = false;
  core::Error error;
};
CopyResult CopyVersionPointer(const std::string& plugin_dir, std::string_view source,
                              std::string_view target);

// Creates or truncates the empty marker (mode 0644).
core::Error WriteInstallComplete(const std::string& version_dir);
// True when an entry "install.complete" (of any kind) exists in the folder.
bool HasInstallComplete(const std::string& version_dir);

// The newest complete version folder's name; writes nothing.
// "read plugin dir: %w" (a missing folder included) or
// "no complete version directories found in %s".
core::Result<std::string> RecoverActiveVersion(const std::string& plugin_dir);

// Removes version folders beyond the `keep` newest, and every incomplete
// one, except those the two pointers name (which still count towards
// `keep`). Returns how many folders were removed; removals that fail are
// skipped. "read plugin dir: %w" when the folder cannot be listed.
core::Result<int> PruneOldVersions(const std::string& plugin_dir, int keep);

}  // namespace kelmoria::packagestore

#endif  // KELMORIA_PACKAGESTORE_VERSION_H_
