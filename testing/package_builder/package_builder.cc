/*
 * Assembles tar archives in memory and packs them into Zstandard-compressed plugin packages. The
 * TarWriter methods for files, directories and links all go through Entry, which appends a header
 * block, the content and padding to one growing string. BuildPackage chains the rest: PackageTar
 * writes the identity header, the manifest and the files in that order, Finish closes the archive,
 * and Zstd compresses it.
 */
#include "testing/package_builder/package_builder.h"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "buildinfo/platform_key.h"

namespace kelmoria::testpkg {
namespace {

constexpr size_t kBlock = 512;

// Cuts text longer than the field and adds no terminator. Shorter text ends in a zero byte only
// because Entry starts from a zeroed block.
void PutText(char* block, size_t off, size_t len, std::string_view text) {
  std::memcpy(block + off, text.data(), std::min(len, text.size()));
}

// Writes len - 1 zero-padded octal digits and a NUL: mode 0644 in an 8-byte field becomes
// "0000644". The 12-byte size field therefore holds at most 11 digits, one byte short of 8 GiB,
// and more throws.
void PutOctal(char* block, size_t off, size_t len, int64_t value) {
  std::string digits = fmt::format("{:0{}o}", value, len - 1);
  if (digits.size() > len - 1) throw std::invalid_argument("value does not fit a tar field");
  std::memcpy(block + off, digits.data(), digits.size());
  block[off + len - 1] = '\0';
}

// Fills up to the next block boundary: 700 bytes leave a remainder of 188, so 324 zeros bring the
// total to 1024. An exact multiple gets nothing.
void Pad(std::string& out) {
  size_t rem = out.size() % kBlock;
  if (rem != 0) out.append(kBlock - rem, '\0');
}

}  // namespace

TarWriter& TarWriter::Entry(const Header& h, std::string_view content) {
  char block[kBlock] = {};
  PutText(block, 0, 100, h.name);
  PutOctal(block, 100, 8, h.mode);
  PutOctal(block, 108, 8, 0);
  PutOctal(block, 116, 8, 0);
  PutOctal(block, 124, 12, h.size < 0 ? static_cast<int64_t>(content.size()) : h.size);
  PutOctal(block, 136, 12, 0);
  block[156] = h.type;
  PutText(block, 157, 100, h.linkname);
  if (h.gnu_magic) {
    std::memcpy(block + 257, "ustar  \0", 8);
  } else {
    // The literal is split because "\000" would be read as a single octal escape and swallow the
    // version digits.
    std::memcpy(block + 257,
                "ustar\0"
                "00",
                8);
  }
  PutText(block, 345, 155, h.prefix);
  // The checksum is defined over the header with its own field read as eight spaces. Every other
  // field must be filled in before this point.
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  // The bytes are summed as unsigned; with a signed char, non-ASCII names would give a different
  // total.
  for (unsigned char c : block) sum += c;
  if (h.bad_checksum) sum += 1;
  // Six digits suffice: 512 bytes of 255 add up to 130560, which is 377000 in octal.
  std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(block + 148, chk.data(), 6);
  block[154] = '\0';
  block[155] = ' ';
  out_.append(block, kBlock);
  out_.append(content);
  Pad(out_);
  return *this;
}

std::string PaxRecords(const Records& records) {
  std::string out;
  for (const auto& [k, v] : records) {
    // The length counts itself, so find the fixed point.
    size_t body = 1 + k.size() + 1 + v.size() + 1;
    // For "path" and "ab" the body is 9, so the first guess is 10; that has two digits, making 11,
    // which holds: "11 path=ab\n".
    size_t len = body + 1;
    while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
    out += fmt::format("{} {}={}\n", len, k, v);
  }
  return out;
}

TarWriter& TarWriter::Global(const Records& records) {
  return Entry({.name = "pax_global_header", .type = 'g'}, PaxRecords(records));
}

TarWriter& TarWriter::Extended(const Records& records) {
  return Entry({.name = "PaxHeaders/entry", .type = 'x'}, PaxRecords(records));
}

TarWriter& TarWriter::File(const std::string& name, std::string_view content, uint32_t mode) {
  return Entry({.name = name, .type = '0', .mode = mode}, content);
}

// No content follows the header, so a nonzero declared_size announces data that is not there.
TarWriter& TarWriter::Dir(const std::string& name, int64_t declared_size) {
  return Entry({.name = name, .type = '5', .size = declared_size, .mode = 0755});
}

TarWriter& TarWriter::Symlink(const std::string& name, const std::string& target) {
  return Entry({.name = name, .type = '2', .size = 0, .linkname = target});
}

TarWriter& TarWriter::Hardlink(const std::string& name, const std::string& target) {
  return Entry({.name = name, .type = '1', .size = 0, .linkname = target});
}

// Adds no padding, so a length that is not a multiple of 512 puts the next header off the block
// grid.
TarWriter& TarWriter::Raw(std::string_view bytes) {
  out_.append(bytes);
  return *this;
}

// Works on a copy, so entries can still be added afterwards and Finish called again.
std::string TarWriter::Finish(bool end_blocks) const {
  std::string out = out_;
  if (end_blocks) out.append(2 * kBlock, '\0');
  return out;
}

Records Identity(const std::string& plugin, const std::string& version,
                 const std::string& platform) {
  return {{"KELMORIA.plugin_name", plugin},
          {"KELMORIA.plugin_version", version},
          {"KELMORIA.platform", platform}};
}

std::string Zstd(std::string_view data) {
  // ZSTD_compressBound gives the worst-case size, so the buffer suffices even for incompressible
  // data; the resize then trims it to the real length.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

static std::string PlatformOf(const PackageSpec& spec) {
  return spec.platform.empty() ? std::string(buildinfo::PlatformKey()) : spec.platform;
}

// Items are quoted but not escaped, so they must not contain quotes or backslashes.
static std::string YamlList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

std::string ManifestYaml(const PackageSpec& spec) {
  std::string y = fmt::format(
      "schema_version: 2\nplugin_name: {}\nplugin_version: \"{}\"\nplatform: {}\n"
      "start_mode: {}\nentrypoint: {}\nprovides: {}\nrequires: {}\nfiles:\n"
      "  - name: {}\n    role: entrypoint\n",
      spec.plugin, spec.version, PlatformOf(spec), spec.start_mode, spec.entrypoint,
      YamlList(spec.provides), YamlList(spec.requires_list), spec.entrypoint);
  for (const auto& [name, content] : spec.files)
    y += fmt::format("  - name: {}\n    role: data\n", name);
  return y;
}

TarWriter PackageTar(const PackageSpec& spec) {
  TarWriter w;
  // The header and the manifest both take the platform from PlatformOf, so they agree when the
  // spec leaves it empty.
  w.Global(Identity(spec.plugin, spec.version, PlatformOf(spec)));
  w.File("manifest.yaml", ManifestYaml(spec));
  w.File(spec.entrypoint, spec.entrypoint_content, 0755);
  for (const auto& [name, content] : spec.files) w.File(name, content);
  return w;
}

std::string BuildPackage(const PackageSpec& spec) { return Zstd(PackageTar(spec).Finish()); }

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing before the check flushes the buffer, so a write that fails only then is also reported.
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace kelmoria::testpkg
