// "discover_plugin_updates" on "actions.v1.core": the "actions" plugin
// asks, read-only, which plugins have updates. The repository index is
// fetched and verified as a repository pass does, then every catalog
// plugin and every plugin folder is compared with the catalog, one status
// per plugin in byte order of the names. Nothing is downloaded, installed,
// started or stopped; per-plugin problems become classifications, and a
// catalog that cannot be trusted becomes the result's `failure`.
//
// Runs on the RPC manager's request tasks, beside the module's own tasks,
// without the reconcile lock: it only reads, and may see a repository pass
// half-way. The fetcher is shared with the repository pass.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_UPDATE_DISCOVERY_UPDATE_DISCOVERY_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_UPDATE_DISCOVERY_UPDATE_DISCOVERY_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "actions.pb.h"
#include "core/bus_types.h"
#include "core/clock.h"
#include "core/error.h"
#include "logging/logger.h"
#include "modules/plugin_manager/repository/fetcher.h"
#include "packagestore/manifest.h"

namespace kelmoria::modules::plugin_manager {

inline constexpr char kActionsExchange[] = "actions.v1.core";
inline constexpr char kDiscoverPluginUpdatesMethod[] = "discover_plugin_updates";

struct UpdateDiscoveryOptions {
  Fetcher* fetcher = nullptr;
  std::string index_url;
  std::string plugin_dir;
  // The index's verification key; unset: the key built into the program.
  std::optional<std::string> public_key;
  core::Clock* clock = nullptr;  // none: the real clock
  std::chrono::nanoseconds fetch_timeout = std::chrono::seconds(10);
  logging::Logger log;

  explicit UpdateDiscoveryOptions(logging::Logger logger) : log(std::move(logger)) {}
};

// The handler. Fails with "unauthorized plugin update discovery caller %q"
// (the source is not an instance of "actions"), "decode plugin update
// discovery request: %w", "invalid plugin update discovery request"
// (protocol version other than "v1", or no action execution id), or the
// result's encoding error; an index that cannot be fetched or verified is
// a result with `failure` set.
core::RpcResult HandlePluginUpdateDiscovery(const core::RpcRequest& request,
                                            const UpdateDiscoveryOptions& options);

// One status per name of the catalog and of the plugin folders, sorted.
std::vector<actions::v1::PluginUpdateStatus> DiscoverPluginUpdates(
    const packagestore::RepoIndex& index, const std::string& plugin_dir);

// Whether a failed fetch is the catalog's integrity (its signature, its
// verification, its decoding) rather than its availability.
bool ContainsSignatureFailure(const core::Error& err);

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_UPDATE_DISCOVERY_UPDATE_DISCOVERY_H_
