// The signed repository index. The input is the index as served; the
// target signs it with a key of its own, so that the bytes get past the
// signature check into the parser and the catalog rules, through the
// plugin manager's verified download over a fetcher that serves them. The
// same bytes under a signature that is not theirs must be refused.
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "buildinfo/platform_key.h"
#include "core/context.h"
#include "fuzz/fuzz_util.h"
#include "modules/plugin_manager/repository/fetcher.h"
#include "modules/plugin_manager/repository/repository.h"
#include "packagestore/manifest.h"

namespace {

namespace pm = kelmoria::modules::plugin_manager;
namespace buildinfo = kelmoria::buildinfo;
namespace packagestore = kelmoria::packagestore;

// Each run takes its input down two paths. The input first goes straight to the parser under a
// signature cut from its own bytes, which has to be refused; then it is signed and fetched through
// an in-memory fetcher, and a catalog that passes is walked version by version and given to the
// autostart check. The signer is shared by all runs, while the fetcher borrows the input and lives
// for one run.
constexpr char kIndexUrl[] = "https://repo.invalid/plugins/index.yaml";

// An Ed25519 key pair made from a fixed seed. Ed25519 signatures are deterministic, so the same
// input gives the same signature in every process and a finding can be replayed.
class Signer {
 public:
  Signer() {
    const unsigned char seed[32] = {7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1,
                                    7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1};
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    if (key_ == nullptr) kelmoria::fuzz::Fail("signing key");
    unsigned char pub[32];
    // In and out: the call reads the buffer's capacity from it and stores the number of bytes
    // written.
    size_t n = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(key_, pub, &n) != 1) kelmoria::fuzz::Fail("public key");
    public_key_.assign(reinterpret_cast<char*>(pub), n);
  }
  const std::string& PublicKey() const { return public_key_; }
  // Signs in one call with a context of its own, so the shared key is not changed between runs.
  std::string Sign(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t n = sizeof sig;
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL refuses a separate
    // digest for it.
    if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) != 1 ||
        EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1) {
      kelmoria::fuzz::Fail("sign");
    }
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), n);
  }

 private:
  EVP_PKEY* key_;
  std::string public_key_;
};

// Serves the index at kIndexUrl and its signature beside it, in pieces as
// a network would.
class ServingFetcher : public pm::Fetcher {
 public:
  // The index is only borrowed, so the input must outlive the fetcher; the signature is moved in
  // because it arrives as a temporary.
  ServingFetcher(std::string_view index, std::string signature)
      : index_(index), signature_(std::move(signature)) {}
  Outcome Get(const kelmoria::core::Context&, const std::string& url,
              const Callbacks& cb) override {
    // The suffix alone decides: a URL ending in ".sig" gets the signature, any other gets the
    // index.
    std::string_view body = url.ends_with(".sig") ? std::string_view(signature_) : index_;
    if (!cb.on_status(200)) return {200, {}};
    // A body of 10000 bytes arrives as 4096, 4096 and 1808; an empty body makes no on_body call at
    // all.
    for (size_t off = 0; off < body.size(); off += 4096) {
      auto err = cb.on_body(body.substr(off, 4096));
      // This error is the reader's way to stop early, so it ends the download as a success; other
      // errors are passed back.
      if (err.Is(pm::ErrEnoughBody())) break;
      if (err) return {200, err};
    }
    return {200, {}};
  }

 private:
  std::string_view index_;
  std::string signature_;
};

// Built on first use and never deleted, so no destructor runs at exit while the static pointer
// still keeps it reachable for a leak checker.
const Signer& TheSigner() {
  static const Signer* signer = new Signer();
  return *signer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelmoria::fuzz::SilenceDefaultLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view index = kelmoria::fuzz::AsText(data, size);
  const Signer& signer = TheSigner();

  // An Ed25519 signature has 64 bytes, so the forged one has the right length and cannot be
  // refused for its size. A 10-byte input gives those 10 bytes followed by 54 zeros.
  std::string forged(64, '\0');
  std::copy_n(index.begin(), std::min<size_t>(index.size(), forged.size()), forged.begin());
  if (packagestore::VerifyAndParseRepoIndex(index, forged, signer.PublicKey())) {
    kelmoria::fuzz::Fail("an index under a signature that is not its own was accepted");
  }

  ServingFetcher fetcher(index, signer.Sign(index));
  auto verified = pm::FetchVerifiedRepoIndex(kelmoria::core::Context(), fetcher, kIndexUrl,
                                             signer.PublicKey(), kelmoria::fuzz::QuietLogger());
  // Most mutated inputs are not a valid index, so a refusal here is a normal end of the run.
  if (!verified) return 0;
  if (verified->bytes != index) kelmoria::fuzz::Fail("verified bytes differ from the served ones");

  const packagestore::RepoIndex& catalog = verified->index;
  // The cap of 32 bounds the work of the closure check below on a catalog with very many plugins.
  std::vector<std::string> roster;
  std::map<std::string, int> platforms;
  for (const auto& [plugin, entry] : catalog.plugins) {
    if (roster.size() < 32) roster.push_back(plugin);
    for (const auto& [platform, builds] : entry.platforms) {
      ++platforms[platform];
      (void)catalog.LatestVersionInfo(plugin, platform);
      for (const auto& version : builds.versions) {
        (void)packagestore::ValidateLifecycleMetadata(version.second.Lifecycle(), plugin);
      }
    }
  }
  std::string platform(buildinfo::PlatformKey());
  // If the catalog has builds, but none for the host's platform, the first platform in name order
  // is used, so that the closure check has builds to look at. With no platforms at all the host's
  // key stays.
  if (!platforms.empty() && !platforms.contains(platform)) platform = platforms.begin()->first;
  (void)pm::ValidateCatalogAutostartClosure(catalog, roster, platform,
                                            kelmoria::fuzz::QuietLogger());
  return 0;
}
