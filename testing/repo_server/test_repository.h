// A signed plugin repository served by a RepoServer: an Ed25519 key pair
// made at run time (no private key exists outside the process), packages
// built with the test package builder, the index YAML listing them, and
// its detached 64-byte signature, at "<index path>" and "<index path>.sig".
// Packages live at "<index folder>/packages/<plugin>-<version>.kpkg".
//
// One test thread owns it; Publish() after every change.
#ifndef KELMORIA_TESTING_REPO_SERVER_TEST_REPOSITORY_H_
#define KELMORIA_TESTING_REPO_SERVER_TEST_REPOSITORY_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/package_builder/package_builder.h"
#include "testing/repo_server/repo_server.h"

struct evp_pkey_st;

namespace kelmoria::reposerver {

class SigningKey {
 public:
  SigningKey();  // a fresh Ed25519 pair; throws on failure
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The raw 32-byte public key, and as 64 hexadecimal digits.
  const std::string& PublicKey() const { return public_key_; }
  std::string PublicKeyHex() const;
  // The raw 64-byte signature of `data`.
  std::string Sign(std::string_view data) const;

 private:
  evp_pkey_st* key_;
  std::string public_key_;
};

class TestRepository {
 public:
  static constexpr char kIndexPath[] = "/plugins/kelmoria-repo-index.yaml";

  explicit TestRepository(RepoServer& server, std::string index_path = kIndexPath);

  // Builds the package, serves it and makes it the plugin's latest version
  // for this build's platform key. Returns the package bytes.
  std::string Add(const testpkg::PackageSpec& spec);
  // Serves `bytes` as the package of a version without building one (a
  // package with a wrong hash, say); `sha256` is what the index claims.
  void AddRaw(const testpkg::PackageSpec& spec, std::string bytes, std::string sha256);

  std::string IndexYaml() const;
  // Serves the index and its signature as they are now.
  void Publish();

  std::string IndexUrl() const { return server_.BaseUrl() + index_path_; }
  // The served path of a version's package.
  std::string PackagePath(const std::string& plugin, const std::string& version) const;
  const SigningKey& key() const { return key_; }

 private:
  struct Entry {
    testpkg::PackageSpec spec;
    std::string sha256;
  };

  RepoServer& server_;
  std::string index_path_;
  std::string folder_;  // the index's folder, ending in "/"
  SigningKey key_;
  // plugin -> platform -> version -> entry; the last added is "latest".
  std::map<std::string, std::map<std::string, std::map<std::string, Entry>>> entries_;
  std::map<std::string, std::map<std::string, std::string>> latest_;
};

}  // namespace kelmoria::reposerver

#endif  // KELMORIA_TESTING_REPO_SERVER_TEST_REPOSITORY_H_
