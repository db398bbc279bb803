// The runtime health snapshot: a JSON picture of every plugin instance and
// every installed plugin that does not run, with the start mode and
// capabilities of trusted manifests and the pending upgrade held for each
// running plugin, published on "agent-health.v1.event" topic "runtime".
//
// The pieces, from pure to stateful:
//   - MarshalBoundedHealthSnapshot: the encoding within the 7168-byte
//     budget, dropping manifest metadata in a fixed order, and emptying the
//     list (fail closed) when even that is not enough;
//   - AssembleHealthPlugins: instance entries plus installed entries,
//     sorted;
//   - TrustedInstalledPluginMetadata / InstalledPluginHealth: what the
//     plugin folder says, read afresh for each snapshot;
//   - HealthSnapshotter: the generation counter, the log lines and the
//     publication, one snapshot at a time; RunHealthPublisher: its timer.
//
// Threads: the free functions are safe anywhere. HealthSnapshotter may be
// called from any task; `publish_mu_` makes snapshots one at a time and is
// taken before the runtime's instance-table lock (inside `instances`).
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_HEALTH_SNAPSHOT_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_HEALTH_SNAPSHOT_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/message_bus.h"
#include "core/mutex.h"
#include "logging/logger.h"
#include "plugincontrol/messages.h"

namespace kelmoria::modules::plugin_runtime {

inline constexpr char kHealthExchange[] = "agent-health.v1.event";
inline constexpr char kHealthTopic[] = "runtime";
inline constexpr size_t kHealthBudgetBytes = 7168;
inline constexpr std::chrono::seconds kHealthInterval{300};
// Trusted manifests declare at most this many capabilities, each at most
// this long.
inline constexpr size_t kMaxHealthProvides = 8;
inline constexpr size_t kMaxHealthCapabilityBytes = 64;

// One element of `plugins`.
struct PluginHealth {
  std::string name;
  std::string version;
  std::string state;  // "running", "draining", "impaired" or "installed"
  bool rpc_healthy = false;
  std::string start_mode;                                               // left out when empty
  std::vector<std::string> provides;                                    // left out when empty
  std::optional<plugincontrol::PendingUpgradeStatus> pending_deferred;  // instances only
  bool oversized_message = false;  // instances only; left out when false
};

// An instance as the table shows it, copied under the table lock.
struct InstanceHealthView {
  std::string name;
  std::string version;
  bool draining = false;
  bool stream_active = false;
  bool exited = false;
  bool oversized_reset = false;
  std::optional<plugincontrol::PendingUpgradeStatus> pending;
};

// "draining" when draining; else "running" with an active stream and a
// live process; else "impaired".
std::string InstanceState(const InstanceHealthView& v);

// The trusted metadata of one installed version.
struct TrustedMetadata {
  std::string start_mode;
  std::vector<std::string> provides;  // sorted ascending
};
using PluginVersionKey = std::pair<std::string, std::string>;  // name, version

// Trusted only when the version is a plain folder name, the folder carries
// "install.complete", the manifest parses and names this plugin and version
// and this build's platform, its lifecycle metadata is valid, and it has at
// most 8 capabilities of at most 64 bytes each.
std::optional<TrustedMetadata> TrustedInstalledPluginMetadata(const std::string& plugin_dir,
                                                              const std::string& name,
                                                              const std::string& version);

struct InstalledHealth {
  // One "installed" entry per plugin folder whose active version is
  // trusted; plugins with an unreadable pointer or an untrusted manifest
  // are left out.
  std::vector<PluginHealth> entries;
  std::map<PluginVersionKey, TrustedMetadata> trusted;
};
InstalledHealth InstalledPluginHealth(const std::string& plugin_dir);

// Instance entries (metadata from `installed` or, at most once per pair,
// from `lookup`), then the installed entries whose (name, version) no
// instance has, sorted by name, version, state, rpc_healthy, oversized.
std::vector<PluginHealth> AssembleHealthPlugins(
    const std::vector<InstanceHealthView>& instances, const InstalledHealth& installed,
    const std::function<std::optional<TrustedMetadata>(const std::string&, const std::string&)>&
        lookup);

struct BoundedSnapshot {
  std::string json;
  int degraded = 0;          // entries whose metadata was dropped
  bool fail_closed = false;  // the list was emptied
};
// {"generation":..,"observed_at_unix":..,"plugins":[...]} at most
// kHealthBudgetBytes long when any form fits: metadata is dropped first
// from entries that are not "on-demand", larger metadata first, later
// entries first among equals.
core::Result<BoundedSnapshot> MarshalBoundedHealthSnapshot(uint64_t generation,
                                                           int64_t observed_at_unix,
                                                           std::vector<PluginHealth> plugins,
                                                           size_t budget = kHealthBudgetBytes);

class HealthSnapshotter {
 public:
  struct Options {
    std::string plugin_dir;
    // The instance table, read under its lock (pending upgrades included).
    std::function<std::vector<InstanceHealthView>()> instances;
    std::shared_ptr<core::MessageBus> bus;  // null: nothing is published
    core::Clock* clock = &core::RealClock();
    std::string source = "agent-core:plugin-runtime";
  };
  HealthSnapshotter(Options options, logging::Logger logger);

  // Builds one snapshot and publishes it; never fails (errors are logged).
  void PublishHealthSnapshot();
  // Builds one snapshot without publishing: the payload, or nothing when it
  // could not be encoded. Takes a generation either way.
  std::optional<std::string> Build();

  uint64_t LastGeneration() const { return generation_.load(); }

 private:
  std::optional<std::string> BuildLocked() KELMORIA_REQUIRES(publish_mu_);

  const Options options_;
  const logging::Logger logger_;
  core::Mutex publish_mu_;  // one snapshot at a time, so generations follow publications
  std::atomic<uint64_t> generation_{0};
};

// The publisher task: one snapshot at once, then one every `interval`
// counted from the start, until `stop` is requested.
void RunHealthPublisher(HealthSnapshotter& snapshotter, core::Clock& clock, std::stop_token stop,
                        std::chrono::nanoseconds interval = kHealthInterval);

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_HEALTH_SNAPSHOT_H_
