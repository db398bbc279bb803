// Builds plugin package archives for tests: a tar writer that sets every
// header field on request (so tests can also write archives no honest tool
// would: links, traversing names, lying sizes, bad checksums), Zstandard
// compression, and a helper for a complete, valid package.
//
// Plain values; not thread-safe.
#ifndef KELMORIA_TESTING_PACKAGE_BUILDER_PACKAGE_BUILDER_H_
#define KELMORIA_TESTING_PACKAGE_BUILDER_PACKAGE_BUILDER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmoria::testpkg {

using Records = std::vector<std::pair<std::string, std::string>>;

// One ustar header as written. `size` is what the header declares; the
// content given beside it is written whatever its length (padded to the
// block), so the two may disagree on purpose.
struct Header {
  std::string name = {};
  char type = '0';
  int64_t size = -1;  // -1: the content's length
  uint32_t mode = 0644;
  std::string linkname = {};
  std::string prefix = {};
  bool gnu_magic = false;  // "ustar  \0" instead of "ustar\0" "00"
  bool bad_checksum = false;
};

class TarWriter {
 public:
  TarWriter& Entry(const Header& h, std::string_view content = {});
  TarWriter& Global(const Records& records);    // type "g"
  TarWriter& Extended(const Records& records);  // type "x", for the next entry
  TarWriter& File(const std::string& name, std::string_view content, uint32_t mode = 0644);
  TarWriter& Dir(const std::string& name, int64_t declared_size = 0);
  TarWriter& Symlink(const std::string& name, const std::string& target);
  TarWriter& Hardlink(const std::string& name, const std::string& target);
  // Bytes appended as they are.
  TarWriter& Raw(std::string_view bytes);
  // The archive, closed with two zero blocks unless `end_blocks` is false.
  std::string Finish(bool end_blocks = true) const;

 private:
  std::string out_;
};

// "<len> key=value\n" records.
std::string PaxRecords(const Records& records);
// The three identity records of a package's global header.
Records Identity(const std::string& plugin, const std::string& version,
                 const std::string& platform);

// One Zstandard frame of `data` (level 3, content size in the header).
std::string Zstd(std::string_view data);

// A valid package: a global header with the identity, "manifest.yaml",
// the entrypoint (mode 0755) and the extra files, in that order.
struct PackageSpec {
  std::string plugin = "demo";
  std::string version = "1.0.0";
  std::string platform;  // empty: the build's platform key
  std::string entrypoint = "demo-plugin";
  std::string entrypoint_content = "#!/bin/sh\nexit 0\n";
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  std::string start_mode = "autostart";
  std::vector<std::string> provides = {"demo"};
  std::vector<std::string> requires_list;
};

std::string ManifestYaml(const PackageSpec& spec);
// The tar (uncompressed), for tests that append to or alter it.
TarWriter PackageTar(const PackageSpec& spec);
std::string BuildPackage(const PackageSpec& spec);

// Writes `data` to `path` (created or truncated); throws on failure.
void WriteFile(const std::string& path, std::string_view data);
// The SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace kelmoria::testpkg

#endif  // KELMORIA_TESTING_PACKAGE_BUILDER_PACKAGE_BUILDER_H_
