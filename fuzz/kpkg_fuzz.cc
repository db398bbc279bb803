// A package archive as a repository may serve it. The first byte's low bit
// picks what the rest is: the tar stream, which the target compresses, so
// that mutations reach the tar reader (0), or the compressed archive as it
// is (1); its second bit makes the extraction expect an identity (that of
// the seed packages). Each run extracts into a fresh folder.
#include <unistd.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "buildinfo/platform_key.h"
#include "fuzz/fuzz_util.h"
#include "packagestore/kpkg/kpkg.h"

namespace {

namespace fs = std::filesystem;

// Made once per process and removed at its exit.
const fs::path& WorkDir() {
  static const fs::path* dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "kelmoria-fuzz-kpkg-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) kelmoria::fuzz::Fail("mkdtemp");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(WorkDir(), ec);
    });
    return new fs::path(tmpl);
  }();
  return *dir;
}

std::string Compress(std::string_view raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1);
  if (ZSTD_isError(n)) kelmoria::fuzz::Fail("zstd compress");
  out.resize(n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool compressed = (data[0] & 1) != 0;
  const bool with_identity = (data[0] & 2) != 0;
  std::string_view rest = kelmoria::fuzz::AsText(data + 1, size - 1);

  const fs::path archive = WorkDir() / "package.kpkg";
  const fs::path target = WorkDir() / "version";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    const std::string bytes = compressed ? std::string(rest) : Compress(rest);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::optional<kelmoria::packagestore::KpkgIdentity> identity;
  if (with_identity) {
    identity = kelmoria::packagestore::KpkgIdentity{
        "demo", "1.0.0", std::string(kelmoria::buildinfo::PlatformKey())};
  }
  (void)kelmoria::packagestore::ExtractKpkg(archive.string(), target.string(), identity);
  std::error_code ec;
  fs::remove_all(target, ec);
  return 0;
}
