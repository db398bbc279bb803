/*
 * Builds one JSON payload from two sources, the plugin folder on disk and the instance table read
 * through a callback, and puts it on the bus. A publication takes publish_mu_, scans the folder,
 * reads the table, merges both into one sorted list, takes the next generation number and encodes
 * the list within the byte budget. When a manifest fails the trust checks, a running instance is
 * still listed but without start mode and capabilities, while an installed plugin is left out. The
 * lock is held until the bus call returns, so generations go out in order.
 */
#include "modules/plugin_runtime/health_snapshot.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "buildinfo/platform_key.h"
#include "logging/record.h"
#include "packagestore/manifest.h"
#include "packagestore/version.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using Json = nlohmann::ordered_json;

// Keys come out in the order they are set, because ordered_json keeps insertion order, and the
// tests compare the whole text. Metadata that is untrusted or was dropped for size shows only as
// missing start_mode and provides keys.
Json EntryJson(const PluginHealth& p) {
  Json e = Json::object();
  e["name"] = p.name;
  e["version"] = p.version;
  e["state"] = p.state;
  e["rpc_healthy"] = p.rpc_healthy;
  if (!p.start_mode.empty()) e["start_mode"] = p.start_mode;
  if (!p.provides.empty()) e["provides"] = p.provides;
  if (p.pending_deferred)
    e["pending_deferred"] = plugincontrol::PendingUpgradeStatusJson(*p.pending_deferred);
  if (p.oversized_message) e["oversized_message"] = true;
  return e;
}

core::Result<std::string> Encode(uint64_t generation, int64_t observed_at,
                                 const std::vector<PluginHealth>& plugins) {
  Json j = Json::object();
  j["generation"] = generation;
  j["observed_at_unix"] = observed_at;
  Json list = Json::array();
  for (const auto& p : plugins) list.push_back(EntryJson(p));
  j["plugins"] = std::move(list);
  try {
    // A folder or manifest text that is not UTF-8 is written with
    // replacement characters: one odd entry must not silence every snapshot.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    return core::Unexpected(core::Errorf("encode runtime health snapshot: {}", e.what()));
  }
}

// The version becomes one path component under the plugin's folder, so it must not lead elsewhere:
// ".." would name the plugin folder itself. The last comparison also rejects names the platform
// splits further, such as "C:x" on Windows.
bool PlainFolderName(const std::string& v) {
  if (v.empty() || v == "." || v == "..") return false;
  if (v.find('/') != std::string::npos || v.find('\\') != std::string::npos) return false;
  return std::filesystem::path(v).filename().string() == v;
}

}  // namespace

// Draining wins over the other flags. rpc_healthy is worked out separately, so a draining instance
// whose stream is still active shows "draining" together with true.
std::string InstanceState(const InstanceHealthView& v) {
  if (v.draining) return "draining";
  if (v.stream_active && !v.exited) return "running";
  return "impaired";
}

std::optional<TrustedMetadata> TrustedInstalledPluginMetadata(const std::string& plugin_dir,
                                                              const std::string& name,
                                                              const std::string& version) {
  // This check must come before the version is joined into a path below.
  if (!PlainFolderName(version)) return std::nullopt;
  const std::string dir = (std::filesystem::path(plugin_dir) / name / version).string();
  if (!packagestore::HasInstallComplete(dir)) return std::nullopt;
  auto manifest = packagestore::ParsePackageManifest(dir + "/" + packagestore::kManifestFile);
  // A manifest copied from another plugin or version does not vouch for this folder.
  if (!manifest || manifest->plugin_name != name || manifest->plugin_version != version)
    return std::nullopt;
  if (manifest->platform != buildinfo::PlatformKey()) return std::nullopt;
  // The validator returns an error, so a true value here means that the metadata is invalid.
  if (packagestore::ValidateLifecycleMetadata(manifest->Lifecycle(), name)) return std::nullopt;
  std::vector<std::string> provides = manifest->provides.value_or(std::vector<std::string>{});
  // Together the two limits cap one entry's capability text at 8 * 64 = 512 bytes. A manifest over
  // either limit is rejected whole, not cut short.
  if (provides.size() > kMaxHealthProvides) return std::nullopt;
  for (const auto& c : provides) {
    if (c.size() > kMaxHealthCapabilityBytes) return std::nullopt;
  }
  // Sorting makes the payload independent of the order in which the manifest declares its
  // capabilities.
  std::sort(provides.begin(), provides.end());
  return TrustedMetadata{manifest->start_mode, std::move(provides)};
}

// A folder that is missing or cannot be opened gives an empty result, not an error, so running
// instances can still be reported.
InstalledHealth InstalledPluginHealth(const std::string& plugin_dir) {
  InstalledHealth out;
  std::error_code ec;
  std::filesystem::directory_iterator it(plugin_dir, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    if (!entry.is_directory(ec)) continue;
    const std::string name = entry.path().filename().string();
    auto active =
        packagestore::ReadVersionPointer(entry.path().string(), packagestore::kActiveVersionFile);
    if (!active) continue;
    auto meta = TrustedInstalledPluginMetadata(plugin_dir, name, *active);
    if (!meta) continue;
    // Only active versions get in here. An instance running an older version is not found in this
    // map and goes through the lookup in AssembleHealthPlugins.
    out.trusted[{name, *active}] = *meta;
    PluginHealth p;
    p.name = name;
    p.version = *active;
    p.state = "installed";
    p.start_mode = meta->start_mode;
    p.provides = meta->provides;
    out.entries.push_back(std::move(p));
  }
  return out;
}

std::vector<PluginHealth> AssembleHealthPlugins(
    const std::vector<InstanceHealthView>& instances, const InstalledHealth& installed,
    const std::function<std::optional<TrustedMetadata>(const std::string&, const std::string&)>&
        lookup) {
  std::vector<PluginHealth> out;
  std::set<PluginVersionKey> instance_pairs;
  std::map<PluginVersionKey, std::optional<TrustedMetadata>> asked;  // at most once per pair
  for (const auto& v : instances) {
    PluginHealth p;
    p.name = v.name;
    p.version = v.version;
    p.state = InstanceState(v);
    p.rpc_healthy = v.stream_active && !v.exited;
    p.pending_deferred = v.pending;
    p.oversized_message = v.oversized_reset;
    const PluginVersionKey key{v.name, v.version};
    instance_pairs.insert(key);
    const TrustedMetadata* meta = nullptr;
    if (auto it = installed.trusted.find(key); it != installed.trusted.end()) {
      meta = &it->second;
    } else {
      // An empty answer is stored as well, so a second instance of an untrusted pair does not read
      // the disk again. With a null lookup the entry simply stays without metadata.
      auto [slot, fresh] = asked.try_emplace(key);
      if (fresh && lookup) slot->second = lookup(v.name, v.version);
      if (slot->second) meta = &*slot->second;
    }
    if (meta) {
      p.start_mode = meta->start_mode;
      p.provides = meta->provides;
    }
    out.push_back(std::move(p));
  }
  // The match is on name and version, not on name alone: with 1.2.0 running and 1.3.0 active, both
  // are listed.
  for (const auto& e : installed.entries) {
    if (!instance_pairs.contains({e.name, e.version})) out.push_back(e);
  }
  // Directory iteration has no fixed order, so the sort is what makes payloads comparable.
  // Versions compare as text, which puts "1.10.0" before "1.9.0".
  std::sort(out.begin(), out.end(), [](const PluginHealth& a, const PluginHealth& b) {
    return std::tie(a.name, a.version, a.state, a.rpc_healthy, a.oversized_message) <
           std::tie(b.name, b.version, b.state, b.rpc_healthy, b.oversized_message);
  });
  return out;
}

// The list is taken by value because metadata is cleared in place while looking for a form that
// fits.
core::Result<BoundedSnapshot> MarshalBoundedHealthSnapshot(uint64_t generation,
                                                           int64_t observed_at_unix,
                                                           std::vector<PluginHealth> plugins,
                                                           size_t budget) {
  auto json = Encode(generation, observed_at_unix, plugins);
  if (!json) return core::Unexpected(json.error());
  if (json->size() <= budget) return BoundedSnapshot{std::move(*json), 0, false};

  struct Candidate {
    size_t index;
    bool on_demand;
    size_t bytes;
  };
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < plugins.size(); ++i) {
    const auto& p = plugins[i];
    // Clearing such an entry would save nothing, so it is no candidate and never counts as
    // degraded.
    if (p.start_mode.empty() && p.provides.empty()) continue;
    // This is the raw text length without JSON quotes and keys. It only ranks the candidates;
    // whether the payload fits is decided by encoding it again.
    size_t bytes = p.start_mode.size();
    for (const auto& c : p.provides) bytes += c.size();
    candidates.push_back({i, p.start_mode == "on-demand", bytes});
  }
  // The index makes this a total order, so equal input degrades the same way each time. Autostart
  // entries of 10, 39 and 10 bytes at indexes 0, 2 and 3 go in the order 2, 3, 0, and on-demand
  // ones follow.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.on_demand != b.on_demand) return !a.on_demand;
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.index > b.index;
  });
  int degraded = 0;
  for (const auto& c : candidates) {
    plugins[c.index].start_mode.clear();
    plugins[c.index].provides.clear();
    ++degraded;
    json = Encode(generation, observed_at_unix, plugins);
    if (!json) return core::Unexpected(json.error());
    if (json->size() <= budget) return BoundedSnapshot{std::move(*json), degraded, false};
  }
  // Names, versions and states alone are too long, so the list is emptied rather than cut, which
  // could pass for a complete one. This last form is returned without comparing it to the budget.
  json = Encode(generation, observed_at_unix, {});
  if (!json) return core::Unexpected(json.error());
  return BoundedSnapshot{std::move(*json), degraded, true};
}

HealthSnapshotter::HealthSnapshotter(Options options, logging::Logger logger)
    : options_(std::move(options)), logger_(std::move(logger)) {}

std::optional<std::string> HealthSnapshotter::Build() {
  core::MutexLock lock(publish_mu_);
  return BuildLocked();
}

std::optional<std::string> HealthSnapshotter::BuildLocked() {
  // The folder is read outside the table lock, the table inside it.
  InstalledHealth installed = InstalledPluginHealth(options_.plugin_dir);
  // The callback runs while publish_mu_ is held, so it must not call back into Build or
  // PublishHealthSnapshot.
  std::vector<InstanceHealthView> instances =
      options_.instances ? options_.instances() : std::vector<InstanceHealthView>{};
  auto plugins =
      AssembleHealthPlugins(instances, installed, [&](const std::string& n, const std::string& v) {
        return TrustedInstalledPluginMetadata(options_.plugin_dir, n, v);
      });
  // The number is taken before encoding, so a failed encoding leaves a gap in the published
  // sequence. The first snapshot gets 1.
  const uint64_t generation = generation_.fetch_add(1) + 1;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(options_.clock->Now().time_since_epoch())
          .count();
  auto snapshot = MarshalBoundedHealthSnapshot(generation, now, std::move(plugins));
  if (!snapshot) {
    logger_.Error("failed to encode runtime health snapshot", {logging::Err(snapshot.error())});
    return std::nullopt;
  }
  // The warning does not stop the publication: the reduced payload is still returned.
  if (snapshot->degraded > 0 || snapshot->fail_closed) {
    logger_.Warn("runtime health snapshot exceeded aggregate metadata budget",
                 {{"reason", "aggregate payload exceeded source budget"},
                  {"action", "published deterministically degraded snapshot"},
                  {"budget_bytes", static_cast<int64_t>(kHealthBudgetBytes)},
                  {"metadata_entries_degraded", snapshot->degraded},
                  {"plugins_fail_closed", snapshot->fail_closed}});
  }
  return std::move(snapshot->json);
}

void HealthSnapshotter::PublishHealthSnapshot() {
  // Without a bus, nothing is built and no generation is used.
  if (!options_.bus) return;
  core::MutexLock lock(publish_mu_);
  auto payload = BuildLocked();
  if (!payload) return;
  // A failed publication is not repeated and its generation stays used; the next snapshot carries
  // the fresh state anyway.
  if (core::Error err =
          options_.bus->Publish(kHealthExchange, kHealthTopic, options_.source, {}, *payload)) {
    logger_.Debug("runtime health snapshot publish failed", {logging::Err(err)});
  }
}

void RunHealthPublisher(HealthSnapshotter& snapshotter, core::Clock& clock, std::stop_token stop,
                        std::chrono::nanoseconds interval) {
  // Read before the first publication, so the time that one takes does not shift the later ticks.
  const core::Clock::MonoTime start = clock.SteadyNow();
  snapshotter.PublishHealthSnapshot();
  for (int64_t n = 1;; ++n) {
    // Deadlines are counted from the start (300 s, 600 s, 900 s), so publishing time does not add
    // up as drift. The second check keeps a snapshot from following a stop requested just as the
    // sleep ended.
    if (!clock.SleepUntil(start + n * interval, stop) || stop.stop_requested()) return;
    snapshotter.PublishHealthSnapshot();
  }
}

}  // namespace kelmoria::modules::plugin_runtime
