// The plugin manager's settings, read once in its Start through the
// configuration service ("config.v1.service"), so values applied at run
// time by configuration pushes are seen; every setting but the roster and
// the plugin directory falls back to its default with a log line.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_SETTINGS_SETTINGS_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_SETTINGS_SETTINGS_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "configutil/configutil.h"
#include "core/agent_config_interface.h"
#include "core/context.h"
#include "core/error.h"
#include "core/message_bus.h"
#include "logging/logger.h"
#include "modules/plugin_manager/repository/install_decision.h"

namespace kelmoria::modules::plugin_manager {

inline constexpr char kPluginDirKey[] = "agent.plugin_dir";
inline constexpr char kManifestUrlKey[] = "agent.plugin_manifest_url";
inline constexpr char kCheckIntervalKey[] = "agent.plugin_check_interval";
inline constexpr char kUpgradeBeforeStartKey[] = "agent.plugin_upgrade_before_start";
inline constexpr char kUpgradeAfterStartKey[] = "agent.plugin_upgrade_after_start";

inline constexpr char kDefaultManifestUrl[] =
    "https://plugins.kelmoria.com/plugins/kelmoria-repo-index.yaml";
inline constexpr char kDefaultCheckInterval[] = "24h";
inline constexpr char kDefaultUpgradeBeforeStart[] = "upgrade";
inline constexpr char kDefaultUpgradeAfterStart[] = "300s";

inline constexpr char kCheckIntervalLabel[] = "plugin check interval";
inline constexpr char kUpgradeAfterStartLabel[] = "plugin upgrade after start delay";

struct Settings {
  std::vector<std::string> plugins;  // the roster, as the settings record holds it
  std::string plugin_dir;
  std::string manifest_url;
  std::chrono::nanoseconds check_interval{0};  // 0: no periodic check
  UpgradeBehavior upgrade_before_start = UpgradeBehavior::kUpgrade;
  std::chrono::nanoseconds upgrade_after_start{0};  // 0: no delayed check
};

// Reads single settings through the configuration service with the
// settings reader of configutil, bound to `ctx` (the module's Start's):
// each read is bounded by it and by the configuration client (5 s), and
// logged here. Thread-safe.
class SettingsReader {
 public:
  SettingsReader(core::Context ctx, std::shared_ptr<core::MessageBus> bus, logging::Logger log);

  // The key's value as text; on any failure the fallback together with the
  // error.
  std::pair<std::string, core::Error> GetConfigValue(const std::string& key,
                                                     const std::string& fallback) const;

  // The key's duration: 0 for "skip"; the parsed `fallback` (a valid
  // duration text) for a value that does not parse or is negative.
  std::chrono::nanoseconds GetDurationConfig(const std::string& key, const std::string& fallback,
                                             std::string_view label) const;

  // All settings, in this order: the roster from `agent` (an empty one
  // fails with "no plugins configured (check config system)" before
  // anything is read), the plugin directory (a failed read fails with
  // "failed to get plugin directory: %w"), the repository address, the
  // check interval, the start-up behaviour and the delayed-check delay.
  core::Result<Settings> Read(const core::AgentConfigInterface& agent) const;

 private:
  configutil::SettingsReader reader_;
  logging::Logger log_;
};

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_SETTINGS_SETTINGS_H_
