/*
 * Starts a list of plugins one after another, in the order given, and pauses after a start only
 * when a plugin later in the list requires the one just started. The requirements are folded into
 * one set per position before the loop, and each start is then paired with a readiness
 * subscription opened ahead of it. A start that returns an error ends the sequence, while trouble
 * during the readiness wait does not.
 */
#include "modules/plugin_runtime/ordered_start.h"

#include <filesystem>

#include "logging/operational.h"
#include "logging/record.h"
#include "packagestore/manifest.h"
#include "packagestore/version.h"
#include "plugincontrol/names.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::plugin_runtime {

// Entry i is the union of what the names after position i require. For the order a, b, c, where b
// requires a and c requires b, the entries are {a, b}, {b} and {}, so a and b have dependents and
// c has none.
std::vector<std::set<std::string>> BuildRemainingRequires(
    const std::vector<std::string>& ordered_names,
    const std::function<std::vector<std::string>(const std::string&)>& requires_of) {
  std::vector<std::set<std::string>> remaining(ordered_names.size());
  std::set<std::string> later;
  // The test decrements the unsigned index, so the body sees size-1 down to 0 and an empty list
  // never enters it.
  for (size_t i = ordered_names.size(); i-- > 0;) {
    // Copied before this name's own requirements are added, so a plugin that lists itself is not
    // its own dependent.
    remaining[i] = later;
    for (auto& r : requires_of(ordered_names[i])) later.insert(std::move(r));
  }
  return remaining;
}

std::vector<std::string> RequiresOfNewestInstalled(const std::string& plugin_dir,
                                                   const std::string& name) {
  // The name becomes a path component below, so an invalid one returns before the disk is touched.
  if (!pluginidentity::IsValidPart(name)) return {};
  auto versions =
      packagestore::ScanPluginVersions((std::filesystem::path(plugin_dir) / name).string());
  if (!versions) return {};
  for (const auto& v : *versions) {
    auto manifest = packagestore::ParsePackageManifest(v.dir + "/" + packagestore::kManifestFile);
    // The first manifest that parses decides, even when it has no requires list; versions after it
    // are consulted only if parsing fails.
    if (manifest) return manifest->requires_list.value_or(std::vector<std::string>{});
  }
  return {};
}

plugincontrol::AutostartResult StartAllOrdered(const plugincontrol::AutostartRequest& request,
                                               const OrderedStartHooks& hooks,
                                               ReadinessWaiter& readiness,
                                               const logging::Logger& logger) {
  const auto& names = request.ordered_names;
  logger.Debug("starting autostart sequence", {{"count", static_cast<int64_t>(names.size())},
                                               {"order", logging::Value::TextList(names)}});
  const auto remaining = BuildRemainingRequires(names, hooks.requires_of);
  plugincontrol::AutostartResult result;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // A plugin already running counts as started without a readiness wait, even if later plugins
    // require it.
    if (hooks.running(name)) {
      logger.Debug("plugin already running, skipping", {{"plugin", name}});
      result.started.push_back(name);
      continue;
    }
    std::string version;
    if (auto it = request.versions.find(name); it != request.versions.end()) version = it->second;
    core::Metadata metadata{{plugincontrol::kMetaFallback, plugincontrol::kTrue}};
    // The version key is left out when the request has none or an empty one, while the fallback
    // key is set on every start.
    if (!version.empty()) metadata[plugincontrol::kMetaVersion] = version;
    const bool has_dependents = remaining[i].contains(name);

    // Subscribed before the start, so an announcement made while the start
    // still runs is not missed.
    core::BusSocketPtr socket;
    if (has_dependents) {
      auto sub = readiness.PreSubscribe();
      if (sub) {
        socket = *sub;
      } else {
        // The plugin is still started; the null socket later turns into a wait error, which ends
        // in the degraded branch.
        logger.Error("autostart: failed to pre-subscribe for plugin readiness",
                     {{"plugin", name}, logging::Err(sub.error())});
      }
    }
    logger.Debug("autostart: starting plugin", {{"plugin", name}, {"version", version}});
    auto id = hooks.start(name, metadata);
    if (!id) {
      readiness.CloseSocketNonBlocking(socket);
      result.failed[name] = id.error().Message();
      logger.Error("autostart: plugin failed to start",
                   {{"plugin", name}, logging::Err(id.error())});
      logger.Info("autostart: stopping sequence due to failure", {{"failed_plugin", name}});
      // Names after this one appear in neither result: if b fails in a, b, c, then a is started, b
      // is failed and c is absent.
      break;
    }
    if (!has_dependents) {
      logger.Debug("autostart: skipping ready wait (no dependents)", {{"plugin", name}});
      result.started.push_back(name);
      continue;
    }
    logger.Debug("autostart: waiting for plugin ready (has dependents)",
                 {{"plugin", name}, {"instance_id", *id}});
    core::Error err;
    if (socket) {
      err = readiness.WaitOnSocket(socket, *id);
      readiness.CloseSocketNonBlocking(socket);
    } else {
      err = core::Error("readiness subscription unavailable");
    }
    if (!err) {
      logger.Debug("autostart: plugin ready signal received", {{"plugin", name}});
      result.started.push_back(name);
    } else if (err.Is(ErrPluginSignaledStartFailure())) {
      // Unlike an error from the start itself, an announced failure lets the loop go on, so
      // plugins that require this one are still attempted.
      result.failed[name] = err.Message();
      logger.Error("autostart: plugin signaled start failure, continuing sequence",
                   {{"plugin", name}, {"instance_id", *id}, logging::Err(err)});
    } else {
      // Every other wait error, including the missing subscription, is logged but the plugin is
      // reported as started, because its start did return an instance id.
      logging::LogDegradation(logger, "autostart proceeding without plugin readiness confirmation",
                              "plugin readiness deadline elapsed",
                              "verify plugin startup health and readiness signaling",
                              "plugin readiness wait failed during autostart", err,
                              {{"plugin", name}, {"instance_id", *id}});
      result.started.push_back(name);
    }
  }
  logger.Debug("autostart sequence complete",
               {{"started", logging::Value::TextList(result.started)},
                {"failed_count", static_cast<int64_t>(result.failed.size())}});
  return result;
}

}  // namespace kelmoria::modules::plugin_runtime
