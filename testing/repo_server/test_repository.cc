/*
 * Keeps a plugin repository in memory and pushes it to a RepoServer. Add() builds and hashes a
 * package, and AddRaw() serves its bytes at once and records it in entries_ and latest_. The index
 * changes for clients only when Publish() renders those maps to YAML, signs the text and serves
 * both.
 */
#include "testing/repo_server/test_repository.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "buildinfo/platform_key.h"

namespace kelmoria::reposerver {
namespace {

std::string PlatformOf(const testpkg::PackageSpec& spec) {
  return spec.platform.empty() ? std::string(buildinfo::PlatformKey()) : spec.platform;
}

std::string YamlList(const std::vector<std::string>& items) {
  std::string out = "[";
  // Items "a" and "b" give ["a", "b"]; no items give [].
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

}  // namespace

SigningKey::SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (key_ == nullptr) throw std::runtime_error("Ed25519 key generation failed");
  public_key_.resize(32);
  // Holds the buffer size going in and the number of bytes written coming out, hence the check
  // afterwards.
  size_t len = public_key_.size();
  if (EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(public_key_.data()),
                                  &len) != 1 ||
      len != 32) {
    throw std::runtime_error("Ed25519 public key unavailable");
  }
}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

std::string SigningKey::PublicKeyHex() const {
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from turning negative, and the padding keeps two
  // digits per byte, so 10 becomes "0a".
  for (unsigned char c : public_key_) out += fmt::format("{:02x}", c);
  return out;
}

std::string SigningKey::Sign(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  // No digest is named because Ed25519 hashes the message itself, and it signs in one call rather
  // than in updates.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      len != 64) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return sig;
}

TestRepository::TestRepository(RepoServer& server, std::string index_path)
    : server_(server), index_path_(std::move(index_path)) {
  // "/plugins/index.yaml" gives "/plugins/". With no slash, npos + 1 wraps to 0 and the folder is
  // empty.
  folder_ = index_path_.substr(0, index_path_.rfind('/') + 1);
}

std::string TestRepository::PackagePath(const std::string& plugin,
                                        const std::string& version) const {
  return folder_ + fmt::format("packages/{}-{}.kpkg", plugin, version);
}

std::string TestRepository::Add(const testpkg::PackageSpec& spec) {
  std::string bytes = testpkg::BuildPackage(spec);
  std::string sha = testpkg::Sha256Hex(bytes);
  AddRaw(spec, bytes, sha);
  return bytes;
}

void TestRepository::AddRaw(const testpkg::PackageSpec& spec, std::string bytes,
                            std::string sha256) {
  const std::string platform = PlatformOf(spec);
  server_.Serve(PackagePath(spec.plugin, spec.version), Response{200, std::move(bytes)});
  // Adding the same plugin, platform and version again replaces its entry.
  entries_[spec.plugin][platform][spec.version] = Entry{spec, std::move(sha256)};
  // Follows the order of calls, not version numbers: adding 1.1.0 and then 1.0.0 leaves 1.0.0 as
  // the latest.
  latest_[spec.plugin][platform] = spec.version;
}

std::string TestRepository::IndexYaml() const {
  std::string y = "plugins:\n";
  for (const auto& [plugin, platforms] : entries_) {
    y += fmt::format("  {}:\n    platforms:\n", plugin);
    for (const auto& [platform, versions] : platforms) {
      // The at() lookups succeed because AddRaw() fills both maps under the same keys.
      y += fmt::format("      {}:\n        latest: \"{}\"\n        versions:\n", platform,
                       latest_.at(plugin).at(platform));
      for (const auto& [version, e] : versions) {
        // The package path is relative to the index's folder and must stay in step with
        // PackagePath(), where the bytes are served.
        y += fmt::format(
            "          \"{}\":\n            package: packages/{}-{}.kpkg\n"
            "            sha256: {}\n            start_mode: {}\n"
            "            provides: {}\n            requires: {}\n",
            version, plugin, version, e.sha256, e.spec.start_mode, YamlList(e.spec.provides),
            YamlList(e.spec.requires_list));
      }
    }
  }
  return y;
}

void TestRepository::Publish() {
  // Rendered once, so the signature covers exactly the bytes served. The string is moved away only
  // after signing.
  std::string index = IndexYaml();
  server_.Serve(index_path_ + ".sig", Response{200, key_.Sign(index)});
  server_.Serve(index_path_, Response{200, std::move(index)});
}

}  // namespace kelmoria::reposerver
