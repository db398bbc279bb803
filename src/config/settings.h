// The agent settings record and the readers that build it from the store.
//
// GetAgentConfig reads the core settings and the logging section with
// separate Get calls (store.h) and converts them tolerantly: a value that
// cannot be used is reported with one WARN (or, for a logging output, one
// ERROR) line through the "agent-core:config" logger, and the default
// stands. Nothing here fails. An AgentConfig is immutable once built and
// safe to share between threads; it never reads the store again.
#ifndef KELMORIA_CONFIG_SETTINGS_H_
#define KELMORIA_CONFIG_SETTINGS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"
#include "core/agent_config_interface.h"
#include "logging/config.h"

namespace kelmoria::config {

struct AgentConfig final : core::AgentConfigInterface {
  std::string plugin_dir;                    // serialised "plugin_dir"
  int64_t heartbeat_interval_seconds = 0;    // "heartbeat_interval_seconds"
  int64_t plugin_start_timeout_seconds = 0;  // "plugin_start_timeout_seconds"
  int64_t rpc_default_timeout_seconds = 0;   // "rpc_default_timeout_seconds"
  std::vector<std::string> plugins;          // "plugins"
  std::string config_file_path;              // absolute path of the main file
  std::shared_ptr<const logging::Config>
      logging;  // "logging"; absent when the store has no section

  std::string GetConfigFilePath() const override { return config_file_path; }
  // The whole-number settings saturate at the int range.
  int GetHeartbeatIntervalSeconds() const override;
  std::string GetPluginDir() const override { return plugin_dir; }
  int GetPluginStartTimeoutSeconds() const override;
  std::vector<std::string> GetPlugins() const override { return plugins; }
  int GetRpcDefaultTimeoutSeconds() const override;

  // `logging`, or logging::DefaultConfig() when it is absent.
  logging::Config GetLoggingConfig() const;
};

// A new record on every call, from the defaults overlaid with the store.
AgentConfig GetAgentConfig();

// Whole numbers unchanged; a text that is (trimmed) a decimal integer with
// an optional sign. Anything else is refused with a WARN line naming `key`.
std::optional<int64_t> ConfigInt(std::string_view key, const Value& value);
// Booleans unchanged; a trimmed text among 1 t T TRUE true True and
// 0 f F FALSE false False. Anything else is refused with a WARN line.
std::optional<bool> ConfigBool(std::string_view key, const Value& value);

// The logging settings record from a logging section. Of an option given
// both beside "type" and inside "config", the one inside "config" wins.
logging::Config ParseLoggingConfig(const Value::Map& section);

// The same value in the logging package's value model.
logging::Value ToLoggingValue(const Value& value);

}  // namespace kelmoria::config

#endif  // KELMORIA_CONFIG_SETTINGS_H_
