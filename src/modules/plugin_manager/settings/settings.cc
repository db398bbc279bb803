#include "modules/plugin_manager/settings/settings.h"

#include <fmt/format.h>

#include "core/duration.h"
#include "logging/record.h"
#include "modules/plugin_manager/repository/repo_url.h"

namespace kelmoria::modules::plugin_manager {

SettingsReader::SettingsReader(core::Context ctx, std::shared_ptr<core::MessageBus> bus,
                               logging::Logger log)
    : reader_(std::move(ctx), std::move(bus)), log_(std::move(log)) {}

std::pair<std::string, core::Error> SettingsReader::GetConfigValue(
    const std::string& key, const std::string& fallback) const {
  auto [value, err] = reader_.GetOr(key, fallback);
  if (err) {
    log_.Debug("config value not found",
               {{"key", key}, logging::Err(err), {"using default", fallback}});
    return {std::move(value), err};
  }
  // The repository address may carry credentials or a token in its query.
  log_.Debug("config value retrieved",
             {{"config_key", key}, {"value", key == kManifestUrlKey ? RedactUrl(value) : value}});
  return {value, core::Error()};
}

std::chrono::nanoseconds SettingsReader::GetDurationConfig(const std::string& key,
                                                           const std::string& fallback,
                                                           std::string_view label) const {
  const std::string configured = GetConfigValue(key, fallback).first;
  if (configured == "skip") {
    log_.Debug(fmt::format("{} explicitly disabled", label), {{"configured", configured}});
    return std::chrono::nanoseconds(0);
  }
  auto parsed = core::ParseDuration(configured);
  std::chrono::nanoseconds value{0};
  if (parsed && parsed->count() >= 0) {
    value = core::SettingDuration(*parsed);
  } else {
    log_.Warn("plugin manager duration defaulted",
              {{"reason", "configured duration is invalid or negative"},
               {"action", "safe default applied; configure a valid non-negative duration"},
               {"setting", label},
               {"configured", configured},
               {"default", fallback}});
    if (!parsed) {
      log_.Debug("plugin manager duration parse failure details",
                 {{"setting", label}, logging::Err(parsed.error())});
    }
    value = core::ParseDuration(fallback).value_or(std::chrono::nanoseconds(0));
  }
  log_.Debug(fmt::format("{} configured", label), {{"value", value}});
  return value;
}

core::Result<Settings> SettingsReader::Read(const core::AgentConfigInterface& agent) const {
  Settings out;
  out.plugins = agent.GetPlugins();
  if (out.plugins.empty())
    return core::Unexpected(core::Error("no plugins configured (check config system)"));
  std::vector<logging::Value> names(out.plugins.begin(), out.plugins.end());
  log_.Debug("plugins configured", {{"plugins", logging::Value::List(std::move(names))}});

  auto [plugin_dir, dir_err] = GetConfigValue(kPluginDirKey, "");
  if (dir_err) return core::Unexpected(core::Wrap(dir_err, "failed to get plugin directory"));
  out.plugin_dir = std::move(plugin_dir);

  out.manifest_url = GetConfigValue(kManifestUrlKey, kDefaultManifestUrl).first;
  out.check_interval =
      GetDurationConfig(kCheckIntervalKey, kDefaultCheckInterval, kCheckIntervalLabel);

  const std::string behavior =
      GetConfigValue(kUpgradeBeforeStartKey, kDefaultUpgradeBeforeStart).first;
  if (auto parsed = ParseUpgradeBehavior(behavior)) {
    out.upgrade_before_start = *parsed;
  } else {
    log_.Warn("invalid upgrade before start value, using default",
              {{"reason", "configured upgrade behavior is not supported"},
               {"action", "safe default applied; configure a supported upgrade behavior"},
               {"configured", behavior},
               {"default", kDefaultUpgradeBeforeStart}});
    out.upgrade_before_start = UpgradeBehavior::kUpgrade;
  }
  log_.Debug("plugin upgrade before start configured",
             {{"behavior", UpgradeBehaviorText(out.upgrade_before_start)}});

  out.upgrade_after_start =
      GetDurationConfig(kUpgradeAfterStartKey, kDefaultUpgradeAfterStart, kUpgradeAfterStartLabel);
  return out;
}

}  // namespace kelmoria::modules::plugin_manager
