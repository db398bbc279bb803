/*
 * Fetches and verifies the plugin catalog, checks that its autostart entries fit together, and
 * installs package versions on disk. An install goes from name checks to a download hashed as it
 * streams, then to extraction, a completion marker and last the version pointers. That order
 * matters: the active pointer moves only once the folder has its marker, so an install that stops
 * earlier leaves the active version as it was. Errors travel as values, gaining a prefix on the
 * way up, while a failure to keep the previous pointer or to prune old versions is only logged.
 */
#include "modules/plugin_manager/repository/repository.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "buildinfo/platform_key.h"
#include "buildinfo/repo_index_key.h"
#include "logging/operational.h"
#include "modules/plugin_manager/repository/capability_graph.h"
#include "modules/plugin_manager/repository/repo_url.h"
#include "packagestore/kpkg/kpkg.h"
#include "packagestore/os_error.h"
#include "packagestore/version.h"
#include "platform/durable_file.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::plugin_manager {
namespace {

using pluginidentity::Quote;

constexpr char kVerifyFailed[] = "repo index verification failed \u2014 will not install plugins";

// `status` is a format string with one {} for the code; the other three are prefixes put before a
// wrapped error.
struct Texts {
  const char* create;    // the address cannot be used
  const char* download;  // no response
  const char* status;    // a status other than 200
  const char* read;      // the body failed
};

// One small GET into memory: at most `cap` bytes, refused past it
// (`refuse_past_cap`) or quietly cut there.
core::Result<std::string> FetchSmall(const core::Context& ctx, Fetcher& fetcher,
                                     const core::Result<std::string>& url, size_t cap,
                                     bool refuse_past_cap, const Texts& texts) {
  // The address arrives as a result, so a failed derivation gets its own prefix here and no
  // request is made.
  if (!url) return core::Unexpected(core::Wrap(url.error(), texts.create));
  std::string body;
  Fetcher::Callbacks cb;
  cb.on_status = [](int status) { return status == 200; };
  cb.on_body = [&](std::string_view chunk) -> core::Error {
    // With a cap of 65 and 60 bytes held, a 10-byte chunk is either refused whole or cut to its
    // first 5 bytes.
    if (body.size() + chunk.size() > cap) {
      if (refuse_past_cap) return core::Errorf("body exceeds {} bytes", cap);
      body.append(chunk.substr(0, cap - body.size()));
      return ErrEnoughBody();
    }
    body.append(chunk);
    // When cutting, a body that reaches the cap ends the transfer at once. When refusing, reading
    // goes on, because exactly `cap` bytes are still allowed and only a further byte proves the
    // body too long.
    return body.size() == cap && !refuse_past_cap ? ErrEnoughBody() : core::Error();
  };
  Fetcher::Outcome out = fetcher.Get(ctx, *url, cb);
  // The order of these tests picks the text: no response at all, then a wrong status whatever
  // out.error says, then a body that failed under a 200.
  if (out.status == 0) return core::Unexpected(core::Wrap(out.error, texts.download));
  if (out.status != 200)
    return core::Unexpected(core::Error(fmt::format(fmt::runtime(texts.status), out.status)));
  if (out.error) return core::Unexpected(core::Wrap(out.error, texts.read));
  return body;
}

// Two lowercase digits per byte, so 0x0a becomes "0a". DownloadFile compares this text exactly, so
// an expected hash in capitals does not match.
std::string Hex(const unsigned char* data, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

// Best effort: the error code is dropped, and a path that does not exist is no error.
void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

core::Result<VerifiedIndex> FetchVerifiedRepoIndex(const core::Context& ctx, Fetcher& fetcher,
                                                   const std::string& index_url,
                                                   std::string_view public_key,
                                                   const logging::Logger& log) {
  // Checking the address up front keeps a bad one from reaching the
  // transport with a less helpful text.
  core::Result<std::string> checked = index_url;
  // Only the success of SignatureUrl matters here; its address is built again for the second
  // request. A failure is reported as "create index request".
  if (auto sig = SignatureUrl(index_url); !sig) checked = core::Unexpected(sig.error());
  auto index = FetchSmall(ctx, fetcher, checked, kMaxIndexBytes, true,
                          {"create index request", "download repo index",
                           "repo index returned HTTP {}", "read repo index"});
  if (!index) return core::Unexpected(index.error());
  // An overlong signature is cut rather than refused, which leaves judging it to the verification
  // step instead of giving a read error.
  auto signature =
      FetchSmall(ctx, fetcher, SignatureUrl(index_url), kMaxSignatureBytes, false,
                 {"create signature request", "download repo index signature",
                  "repo index signature returned HTTP {}", "read repo index signature"});
  if (!signature) return core::Unexpected(signature.error());
  // Index and signature come from two separate requests, so an index replaced between them does
  // not match its signature and is refused here.
  auto parsed = packagestore::VerifyAndParseRepoIndex(*index, *signature, public_key);
  if (!parsed) return core::Unexpected(core::Wrap(parsed.error(), kVerifyFailed));
  log.Debug("repo index verified", {{"plugins", parsed->plugins.size()}});
  // The received bytes are kept beside the parsed form because the signature covers them exactly;
  // an index written out again could differ.
  return VerifiedIndex{std::move(*parsed), std::move(*index)};
}

core::Result<VerifiedIndex> FetchVerifiedRepoIndex(const core::Context& ctx, Fetcher& fetcher,
                                                   const std::string& index_url,
                                                   const logging::Logger& log) {
  auto key = buildinfo::RepoIndexPublicKey();
  if (!key) return core::Unexpected(core::Wrap(key.error(), kVerifyFailed));
  return FetchVerifiedRepoIndex(ctx, fetcher, index_url, *key, log);
}

core::Error DownloadFile(Fetcher& fetcher, const std::string& url, const std::string& target,
                         const std::string& expected_sha256, int64_t max_bytes) {
  // The callbacks below share these variables by reference. `fd` stays -1 until a 200 response has
  // opened the file.
  int fd = -1;
  core::Error open_error;
  int64_t total = 0;
  // Digest and byte count are new for each call, so a retry does not carry over bytes from the
  // failed attempt.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    return core::Error("sha256: cannot start digest");
  }
  // Works whether or not the file was opened. Resetting `fd` keeps a second call from closing a
  // descriptor number that has since been reused.
  auto discard = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(target.c_str());
  };

  Fetcher::Callbacks cb;
  // The file is made only for status 200, so the later return for another status has nothing to
  // clean up. The callback can answer only yes or no, so the reason for a failed open is kept in
  // open_error.
  cb.on_status = [&](int status) {
    if (status != 200) return false;
#ifdef _WIN32
    // What an earlier download left goes first; the file is then made new,
    // never opened through a link or junction planted at the name.
    std::error_code ec;
    std::filesystem::remove(target, ec);
    bool taken = false;
    auto created = platform::CreateNewFile(target, /*owner_only=*/false, &taken);
    if (!created) {
      open_error = created.error();
      return false;
    }
    fd = *created;
#else
    // O_TRUNC clears what an earlier download left, O_NOFOLLOW makes the open fail if the name is
    // a symbolic link, and O_CLOEXEC closes the descriptor in programs started by exec.
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      open_error = packagestore::OsError("open", target, errno);
      return false;
    }
#endif
    return true;
  };
  cb.on_body = [&](std::string_view chunk) -> core::Error {
    total += static_cast<int64_t>(chunk.size());
    // Checked before the chunk is hashed or written, so the file never grows past the limit;
    // exactly `max_bytes` is still accepted.
    if (total > max_bytes) return core::Errorf("package download exceeds {} bytes", max_bytes);
    EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
    while (!chunk.empty()) {
      // write may take only part of the chunk, so the loop goes on with the rest; a call
      // interrupted by a signal is simply repeated.
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return packagestore::OsError("write", target, errno);
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return core::Error();
  };
  // Downloads are bounded by the fetcher's own per-request limit only.
  Fetcher::Outcome out = fetcher.Get(core::Context::Background(), url, cb);
  if (out.status == 0) {
    discard();
    return out.error;
  }
  // open_error is set only under a 200, so the status test below would not catch it. Looking at it
  // before out.error keeps the real cause from being hidden.
  if (open_error) return open_error;
  if (out.status != 200) {
    return core::Errorf("download failed: HTTP {} for {}", out.status, RedactUrl(url));
  }
  if (out.error) {
    discard();
    return out.error;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(sha.get(), md, &md_len);
  const std::string got = Hex(md, md_len);
  if (got != expected_sha256) {
    discard();
    return core::Errorf("hash mismatch: expected {}, got {}", expected_sha256, got);
  }
  // close can report a write error that was held back until now, so its result counts. errno is
  // saved before discard can change it, and `fd` is cleared first so the descriptor is not closed
  // twice.
  if (::close(fd) != 0) {
    int e = errno;
    fd = -1;
    discard();
    return packagestore::OsError("close", target, e);
  }
  return core::Error();
}

core::Error RetryWithBackoff(int attempts, std::chrono::nanoseconds base,
                             const std::function<core::Error()>& op, const logging::Logger& log,
                             std::string_view name, core::Clock& clock) {
  core::Error last;
  for (int i = 1; i <= attempts; ++i) {
    last = op();
    if (!last) return core::Error();
    if (i == attempts) break;
    // The wait doubles each time: with a base of 2 s and three attempts it is 2 s, then 4 s, and
    // the third failure returns without a wait.
    const std::chrono::nanoseconds wait = base * (int64_t{1} << (i - 1));
    log.Debug("plugin manager operation retry scheduled", {{"operation", name},
                                                           {"attempt", i},
                                                           {"max_attempts", attempts},
                                                           {"retry_in", wait},
                                                           {"error", last}});
    clock.SleepFor(wait);
  }
  return core::Wrapf(last, "{} failed after {} attempts", name, attempts);
}

core::Error ValidateCatalogAutostartClosure(const packagestore::RepoIndex& index,
                                            const std::vector<std::string>& roster,
                                            const std::string& platform,
                                            const logging::Logger& log) {
  // Start records are built from catalog metadata alone, so the roster can be judged before
  // anything is downloaded. Only roster plugins go in, so the graph checks do not see a provider
  // outside the roster.
  PluginSet records;
  for (const auto& name : roster) {
    if (name.empty()) return core::Error("autostart roster contains an empty plugin name");
    if (records.contains(name)) {
      return core::Errorf("autostart roster contains duplicate plugin {}", Quote(name));
    }
    auto latest = index.LatestVersionInfo(name, platform);
    if (!latest) return latest.error();
    if (core::Error err = packagestore::ValidateAutostartMetadata(latest->info.Lifecycle(), name)) {
      return err;
    }
    packagestore::PackageManifest m;
    m.plugin_name = name;
    m.start_mode = latest->info.start_mode;
    m.provides = latest->info.provides;
    m.requires_list = latest->info.requires_list;
    records[name] = PluginStartInfo{name, latest->version, "", std::move(m)};
  }
  CapabilityMapResult caps = BuildCapabilityMap(records);
  // Each stage must pass before the next, since the dependency graph relies on the provider map
  // built here.
  if (core::Error err = FirstGraphError(caps.conflicts)) return err;
  DependencyGraphResult deps = BuildDependencyGraph(records, caps.providers);
  if (core::Error err = FirstGraphError(deps.errors)) return err;
  StartOrderResult order = ComputePluginStartOrder(records, log);
  if (order.error) return order.error;
  // Plugins the ordering skipped are reported as well, not just a failure of the ordering itself.
  return FirstGraphError(order.skipped);
}

void PrunePluginVersions(const std::string& plugin_dir, int keep, const logging::Logger& log) {
  std::vector<std::string> folders;
  DIR* dir = ::opendir(plugin_dir.c_str());
  if (dir == nullptr) {
    logging::LogDegradation(log, "plugin version pruning deferred",
                            "plugin directory could not be read",
                            "installed versions remain unchanged; verify plugin directory access",
                            "plugin directory pruning failure details",
                            packagestore::OsError("open", plugin_dir, errno));
    return;
  }
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Real folders only: a link here is not a plugin folder of ours.
    std::error_code ec;
    // symlink_status looks at the entry itself, not at what a link points to. On an error the type
    // is not a directory, so the entry is passed over.
    if (std::filesystem::symlink_status(plugin_dir + "/" + name, ec).type() ==
        std::filesystem::file_type::directory) {
      folders.push_back(name);
    }
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the pruning and its log lines follow the plugin
  // names.
  std::sort(folders.begin(), folders.end());
  for (const auto& plugin : folders) {
    const std::string folder = plugin_dir + "/" + plugin;
    // Without a readable active pointer the version in use is not known, so the folder is left
    // untouched.
    if (!packagestore::ReadVersionPointer(folder, packagestore::kActiveVersionFile)) continue;
    auto removed = packagestore::PruneOldVersions(folder, keep);
    if (!removed) {
      logging::LogDegradation(
          log, "plugin versions not pruned", "old version directories could not be removed",
          "installed versions remain available; verify plugin directory permissions",
          "plugin version pruning failure details", removed.error(), {{"plugin", plugin}});
      // One plugin that fails does not keep the rest from being pruned.
      continue;
    }
    if (*removed > 0)
      log.Info("pruned old plugin versions", {{"plugin", plugin}, {"removed", *removed}});
  }
}

// `fetcher` and `clock` stay null here and must be set before a download, which dereferences both.
InstallerOptions::InstallerOptions()
    : log(logging::NewModuleLogger("agent-core:plugin-manager")),
      max_package_bytes(packagestore::kKpkgMaxTotalSize) {}

core::Error PackageInstaller::DownloadVersionToDir(const std::string& plugin,
                                                   const std::string& version,
                                                   const packagestore::RepoVersion& entry,
                                                   const std::string& version_dir) {
  // The old folder goes first, so files of a broken install cannot mix with the new package. This
  // happens before the download is known to work, so a caller must not pass a folder that is still
  // needed; InstallPlugin comes here only when the marker is missing.
  RemoveAll(version_dir);
  if (core::Error err = packagestore::MkdirAll(version_dir, 0755)) {
    return core::Wrap(err, "create version directory");
  }
  auto url = PackageUrl(o_.index_url, entry.package);
  if (!url) {
    RemoveAll(version_dir);
    return core::Wrap(url.error(), "download plugin package");
  }
  o_.log.Debug("downloading plugin package",
               {{"plugin", plugin}, {"version", version}, {"url", RedactUrl(*url)}});
  // The archive sits inside the version folder, so removing the folder after a failure takes it
  // along.
  const std::string temp = version_dir + "/" + kDownloadTempFile;
  // Every failure is retried, a wrong status or hash mismatch included, and each attempt downloads
  // from the first byte.
  core::Error err = RetryWithBackoff(
      o_.attempts, o_.retry_base,
      [&] { return DownloadFile(*o_.fetcher, *url, temp, entry.sha256, o_.max_package_bytes); },
      o_.log, "plugin package download", *o_.clock);
  if (err) {
    RemoveAll(version_dir);
    return core::Wrap(err, "download plugin package");
  }
  const std::string platform =
      o_.platform.empty() ? std::string(buildinfo::PlatformKey()) : o_.platform;
  auto extracted = packagestore::ExtractKpkg(temp, version_dir,
                                             packagestore::KpkgIdentity{plugin, version, platform});
  if (!extracted) {
    RemoveAll(version_dir);
    return core::Wrap(extracted.error(), "extract plugin package");
  }
  // Written only after extraction, because InstallPlugin takes the marker as proof that the folder
  // can be reused. A folder left without one is wiped and downloaded again by the next install.
  core::Error marker = packagestore::WriteInstallComplete(version_dir);
  ::unlink(temp.c_str());
  if (marker) return core::Wrap(marker, "write install marker");
  return core::Error();
}

core::Error PackageInstaller::InstallPlugin(const std::string& plugin, const std::string& version,
                                            const packagestore::RepoVersion& entry) {
  // Both texts become folder names.
  if (!pluginidentity::IsValidPart(plugin))
    return core::Errorf("invalid plugin name {}", Quote(plugin));
  if (!packagestore::IsParseableVersion(version)) {
    return core::Errorf("invalid plugin version {}", Quote(version));
  }
  o_.log.Debug("installing plugin", {{"plugin", plugin}, {"version", version}});
  const std::string plugin_folder = o_.plugin_dir + "/" + plugin;
  const std::string version_dir = plugin_folder + "/" + version;
  // A version already complete on disk needs no network; only the pointers move.
  const bool reuse = packagestore::HasInstallComplete(version_dir);
  if (reuse) {
    o_.log.Debug("plugin version already installed", {{"plugin", plugin}, {"version", version}});
  } else if (core::Error err = DownloadVersionToDir(plugin, version, entry, version_dir)) {
    return err;
  }
  // Must come before the active pointer is written, or the new version would be saved as the
  // previous one. Going from "1.0" to "1.1" leaves "1.0" in previous and "1.1" in active.
  packagestore::CopyResult copy = packagestore::CopyVersionPointer(
      plugin_folder, packagestore::kActiveVersionFile, packagestore::kPreviousVersionFile);
  // Losing the previous pointer costs only the way back, so the install goes on.
  if (copy.error) {
    logging::LogDegradation(
        o_.log, "previous plugin version pointer not preserved",
        "active version metadata could not be copied before pointer update",
        reuse ? "active version update continues; rollback metadata may be unavailable"
              : "installation continues; rollback metadata may be unavailable",
        "previous plugin version pointer failure details", copy.error, {{"plugin", plugin}});
  }
  // If this write fails, the finished folder stays, and the next attempt reuses it without another
  // download.
  if (core::Error err = packagestore::WriteVersionPointer(
          plugin_folder, packagestore::kActiveVersionFile, version)) {
    return core::Wrap(err, "failed to write active version");
  }
  if (!reuse) o_.log.Info("plugin installed", {{"plugin", plugin}, {"version", version}});
  return core::Error();
}

}  // namespace kelmoria::modules::plugin_manager
