/*
 * Serves one RPC that compares installed plugin versions with a signed catalog. The handler checks
 * the caller, then the payload, then its fields, and only then spends time on fetching the index.
 * A fetched index goes to a pass that merges catalog names with folder names and classifies them
 * one by one. Refused requests come back as RPC errors, while a failed fetch is a successful reply
 * that carries a failure record. Nothing is kept between calls: the inputs are the request, the
 * options, the index and the plugin folders.
 */
#include "modules/plugin_manager/update_discovery/update_discovery.h"

#include <openssl/sha.h>

#include <filesystem>
#include <set>
#include <string_view>
#include <utility>

#include "buildinfo/platform_key.h"
#include "core/context.h"
#include "modules/plugin_manager/repository/repository.h"
#include "packagestore/version.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::plugin_manager {
namespace {

namespace pb = ::kelmoria::actions::v1;

// Compared exactly, so "V1" is refused, and written back into the result as its own protocol
// version.
constexpr char kProtocolVersion[] = "v1";
constexpr char kActionsPlugin[] = "actions";

// The platform key's two halves as the actions schema names them.
pb::Platform PlatformOf(std::string_view key) {
  // The part before the first underscore: "linux_amd64" gives "linux". Without an underscore find
  // returns npos, and the whole key is taken as the system name.
  std::string_view os = key.substr(0, key.find('_'));
  if (os == "windows") return pb::PLATFORM_WINDOWS;
  if (os == "linux") return pb::PLATFORM_LINUX;
  if (os == "darwin") return pb::PLATFORM_DARWIN;
  return pb::PLATFORM_UNSPECIFIED;
}

// Uses the part after the first underscore, so "linux_amd64" gives "amd64". A key without one
// yields an empty part and ends as unspecified.
pb::Architecture ArchitectureOf(std::string_view key) {
  auto cut = key.find('_');
  std::string_view arch = cut == std::string_view::npos ? "" : key.substr(cut + 1);
  if (arch == "amd64") return pb::ARCHITECTURE_AMD64;
  if (arch == "arm64") return pb::ARCHITECTURE_ARM64;
  return pb::ARCHITECTURE_UNSPECIFIED;
}

// Returns 0 to 15, or -1 for a character that is no digit, so that a bad digit stays distinct from
// the digit zero.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 bytes of a SHA-256 written in hexadecimal (either case).
std::optional<std::string> DecodeDigest(std::string_view hex) {
  // This check must come first: with exactly 64 characters, the pairwise loop below can read hex[i
  // + 1] without passing the end.
  if (hex.size() != 64) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a5" gives 10 << 4 | 5, which is 165.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// Fills the status step by step and returns at the first check that fails, so the order of the
// checks decides which classification wins, and fields set after that point stay empty. A missing
// platform build, for example, is reported whatever state the installed version is in.
pb::PluginUpdateStatus DiscoverOne(const packagestore::RepoIndex& index,
                                   const std::string& plugin_dir, const std::string& name,
                                   const std::string& platform_key) {
  pb::PluginUpdateStatus s;
  s.set_plugin_name(name);
  s.set_platform(PlatformOf(platform_key));
  s.set_architecture(ArchitectureOf(platform_key));

  // A catalog name that could not name a folder is never joined to the
  // plugin directory.
  const bool usable_name = pluginidentity::IsValidPart(name);
  // Two layers: an unset optional means the folder was never looked at, an error inside it means
  // the version pointer could not be read.
  std::optional<core::Result<std::string>> installed;
  if (usable_name) {
    installed =
        packagestore::ReadVersionPointer(plugin_dir + "/" + name, packagestore::kActiveVersionFile);
  }
  const std::string current = installed && *installed ? **installed : "";

  auto plugin = index.plugins.find(name);
  if (plugin == index.plugins.end()) {
    // Only a name found as a plugin folder gets here, so its installed version is still worth
    // reporting.
    s.set_current_version(current);
    s.set_classification(pb::PLUGIN_UPDATE_CLASSIFICATION_CATALOG_UNAVAILABLE);
    return s;
  }
  if (!plugin->second.platforms.contains(platform_key)) {
    s.set_current_version(current);
    s.set_classification(pb::PLUGIN_UPDATE_CLASSIFICATION_PLATFORM_BUILD_UNAVAILABLE);
    return s;
  }
  auto latest = index.LatestVersionInfo(name, platform_key);
  // Past this check the name is usable and `installed` is therefore set; the unguarded
  // `*installed` further down relies on that.
  if (!latest || !usable_name) {
    s.set_classification(pb::PLUGIN_UPDATE_CLASSIFICATION_INDEX_INVALID);
    return s;
  }
  // Set before the digest is checked, so an entry with a malformed digest still shows which
  // version and package it belongs to.
  s.set_available_version(latest->version);
  s.set_build_identity(platform_key + ":" + latest->info.package);
  auto digest = DecodeDigest(latest->info.sha256);
  if (!digest) {
    s.set_classification(pb::PLUGIN_UPDATE_CLASSIFICATION_INDEX_INVALID);
    return s;
  }
  // The raw 32 bytes, not the hexadecimal text of the index.
  s.set_artifact_digest(*digest);

  // A pointer that does not exist means not installed. Any other read error means something is
  // there but its version cannot be used.
  if (!*installed) {
    s.set_classification(installed->error().Is(packagestore::ErrNotExist())
                             ? pb::PLUGIN_UPDATE_CLASSIFICATION_NOT_INSTALLED
                             : pb::PLUGIN_UPDATE_CLASSIFICATION_INSTALLED_VERSION_INVALID);
    return s;
  }
  // Set before parsing, so that a pointer such as "1.x" is reported as found along with its
  // invalid classification.
  s.set_current_version(current);
  auto have = packagestore::NewVersion(current);
  if (!have) {
    s.set_classification(pb::PLUGIN_UPDATE_CLASSIFICATION_INSTALLED_VERSION_INVALID);
    return s;
  }
  auto want = packagestore::NewVersion(latest->version);
  if (!want) {
    s.set_classification(pb::PLUGIN_UPDATE_CLASSIFICATION_INDEX_INVALID);
    return s;
  }
  // Versions are compared by their parts, not as text: 1.2 is older than 1.10. An installed
  // version newer than the catalog's, such as 2.0 against 1.9, counts as current.
  s.set_classification(packagestore::CompareVersions(*have, *want) < 0
                           ? pb::PLUGIN_UPDATE_CLASSIFICATION_UPDATE_AVAILABLE
                           : pb::PLUGIN_UPDATE_CLASSIFICATION_CURRENT);
  return s;
}

core::RpcResult Encoded(const pb::PluginUpdateDiscoveryResult& result) {
  std::string out;
  if (!result.SerializeToString(&out)) {
    return core::RpcResult::Fail(core::Error("encode plugin update discovery result"));
  }
  return core::RpcResult::Ok(std::move(out));
}

}  // namespace

bool ContainsSignatureFailure(const core::Error& err) {
  // Matched on the fetch's own leading words, so an address or a transport
  // text that happens to contain "signature" cannot move a failure of the
  // index download into the integrity class.
  static constexpr std::string_view kIntegrity[] = {
      "create signature request",       "download repo index signature",
      "repo index signature returned",  "read repo index signature",
      "repo index verification failed", "parse repo index",
  };
  const std::string& text = err.Message();
  // Only the start of the message counts, so wrapping a fetch error in further leading text, or
  // rewording it, would turn an integrity failure into an availability failure.
  for (std::string_view prefix : kIntegrity) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<pb::PluginUpdateStatus> DiscoverPluginUpdates(const packagestore::RepoIndex& index,
                                                          const std::string& plugin_dir) {
  std::set<std::string> names;  // byte order, each once
  for (const auto& [name, plugin] : index.plugins) names.insert(name);
  std::error_code ec;
  // A plugin directory that cannot be opened leaves just the catalog's names. An error while
  // advancing ends the walk and keeps the names gathered so far.
  for (std::filesystem::directory_iterator it(plugin_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Kept apart from `ec`, so an entry whose type cannot be read is skipped without ending the
    // walk.
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    // Only a folder a plugin could own; any other name cannot be a plugin
    // and would not travel as schema text.
    std::string name = it->path().filename().string();
    if (pluginidentity::IsValidPart(name)) names.insert(std::move(name));
  }
  const std::string platform_key(buildinfo::PlatformKey());
  std::vector<pb::PluginUpdateStatus> out;
  for (const auto& name : names) out.push_back(DiscoverOne(index, plugin_dir, name, platform_key));
  return out;
}

core::RpcResult HandlePluginUpdateDiscovery(const core::RpcRequest& request,
                                            const UpdateDiscoveryOptions& o) {
  // Checked before the payload is decoded, so other callers cannot tell from the answer whether
  // their payload was well formed.
  if (!pluginidentity::BelongsTo(request.source, kActionsPlugin)) {
    return core::RpcResult::Fail(core::Errorf("unauthorized plugin update discovery caller {}",
                                              pluginidentity::Quote(request.source)));
  }
  pb::PluginUpdateDiscoveryRequest req;
  if (!req.ParseFromString(request.payload)) {
    return core::RpcResult::Fail(core::Wrap(core::Error("invalid wire-format data"),
                                            "decode plugin update discovery request"));
  }
  if (req.protocol_version() != kProtocolVersion || req.action_execution_id().empty()) {
    return core::RpcResult::Fail(core::Error("invalid plugin update discovery request"));
  }

  core::Clock& clock = o.clock ? *o.clock : core::RealClock();
  pb::PluginUpdateDiscoveryResult result;
  result.set_protocol_version(kProtocolVersion);
  result.set_action_execution_id(req.action_execution_id());
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch());
  // One instant split in two: 1765000000.5 seconds becomes 1765000000 seconds and 500000000 nanos.
  result.mutable_checked_at()->set_seconds(
      std::chrono::duration_cast<std::chrono::seconds>(now).count());
  result.mutable_checked_at()->set_nanos(static_cast<int32_t>(now.count() % 1000000000));

  auto [ctx, cancel] = core::WithTimeout(core::Context(), o.fetch_timeout);
  // The message made up for a missing fetcher starts with none of the integrity prefixes, so that
  // case is reported as an unavailable dependency.
  core::Result<VerifiedIndex> fetched =
      !o.fetcher ? core::Result<VerifiedIndex>(
                       core::Unexpected(core::Error("download repo index: no HTTP client")))
      : o.public_key ? FetchVerifiedRepoIndex(ctx, *o.fetcher, o.index_url, *o.public_key, o.log)
                     : FetchVerifiedRepoIndex(ctx, *o.fetcher, o.index_url, o.log);
  cancel();
  // Still encoded as a successful reply. The index digest, the signature flag and the plugin list
  // keep their defaults, as nothing verified stands behind them.
  if (!fetched) {
    pb::FailureEvidence* failure = result.mutable_failure();
    if (ContainsSignatureFailure(fetched.error())) {
      failure->set_classification(pb::FAILURE_CLASSIFICATION_INTEGRITY_VIOLATION);
      failure->set_stable_code("repository_index_invalid");
    } else {
      failure->set_classification(pb::FAILURE_CLASSIFICATION_DEPENDENCY_UNAVAILABLE);
      failure->set_stable_code("repository_catalog_unavailable");
    }
    // Fixed text for the caller; the underlying error goes to the debug log alone.
    failure->set_redacted_detail("trusted plugin catalog could not be verified");
    o.log.Debug("plugin update discovery catalog unavailable", {logging::Err(fetched.error())});
    return Encoded(result);
  }

  // Hashes the bytes as fetched rather than a re-encoded index, so the digest can be compared with
  // the published file.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(fetched->bytes.data()), fetched->bytes.size(),
         digest);
  result.set_repository_index_digest(std::string(reinterpret_cast<char*>(digest), sizeof digest));
  result.set_repository_signature_valid(true);
  for (auto& status : DiscoverPluginUpdates(fetched->index, o.plugin_dir)) {
    *result.add_plugins() = std::move(status);
  }
  core::RpcResult reply = Encoded(result);
  // An encoding failure returns before the log line that reports completion.
  if (reply.error) return reply;
  o.log.Info("read-only plugin update discovery complete",
             {{"plugins", static_cast<int64_t>(result.plugins_size())},
              {"action_execution_id", req.action_execution_id()}});
  return reply;
}

}  // namespace kelmoria::modules::plugin_manager
