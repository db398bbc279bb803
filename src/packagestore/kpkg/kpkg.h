// Plugin package archives (".kpkg"): a Zstandard-compressed pax tar whose
// first entry, a pax global header, names the plugin, version and
// platform, followed by plain files and folders: "manifest.yaml" and
// exactly the files its "files" list names, all at the top.
//
// ExtractKpkg unpacks one into a version folder and proves on the way that
// it is the package asked for and holds nothing else. Entry counts and
// sizes are judged from the headers before any content is written, and
// the pax and long name headers of the whole package are capped in count,
// records and size (TarReader). It never creates links and never follows
// one, neither at an entry's name nor at a folder on its way. A failed
// extraction removes every file and folder it made, and the target folder
// when it made that too; what the folder held before (the downloaded
// archive, say) stays.
//
// Stateless; one call is one streaming pass with fixed memory.
#ifndef KELMORIA_PACKAGESTORE_KPKG_KPKG_H_
#define KELMORIA_PACKAGESTORE_KPKG_KPKG_H_

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "packagestore/manifest.h"

namespace kelmoria::packagestore {

// The identity the caller expects the archive's global header to carry.
struct KpkgIdentity {
  std::string plugin_name;
  std::string plugin_version;
  std::string platform;
};

// Files and folders together, not counting global or extended headers.
inline constexpr int kKpkgMaxEntries = 100;
inline constexpr int64_t kKpkgMaxFileSize = int64_t{256} << 20;
inline constexpr int64_t kKpkgMaxTotalSize = int64_t{512} << 20;
// The buffer each extracted file is written through.
inline constexpr size_t kKpkgWriteBufferSize = 1 << 20;

// The manifest of the extracted package, or the first failure:
// "open kpkg: %w", "create zstd decoder: %w";
// with an identity: "read first tar entry: %w",
// "expected PAX global header as first entry, got type %d",
// "PAX plugin_name|plugin_version|platform mismatch: archive=%q expected=%q";
// "create extract dir: %w", "read tar entry: %w",
// "rejected tar entry type %d for %q (only regular files and directories allowed)",
// "path traversal in tar entry: %q", "absolute path in tar entry: %q",
// "drive-prefixed path in tar entry: %q", "path escapes extraction root: %q",
// "kpkg exceeds max file count (%d)", "kpkg entry %q exceeds max file size (%d bytes)",
// "kpkg exceeds max total extracted size (%d bytes)", "create dir %q: %w",
// "create file %q: %w", "extract file %q: %w", "flush file %q: %w", "close file %q: %w",
// "parse extracted manifest: %w", "extracted manifest has schema_version %d, expected 2",
// "manifest references file %q but it was not extracted",
// "unexpected file in archive: %q (not in manifest files[])".
// Without an identity a leading global header is skipped like any other.
core::Result<PackageManifest> ExtractKpkg(const std::string& archive_path,
                                          const std::string& target_dir,
                                          const std::optional<KpkgIdentity>& expected);

}  // namespace kelmoria::packagestore

#endif  // KELMORIA_PACKAGESTORE_KPKG_KPKG_H_
