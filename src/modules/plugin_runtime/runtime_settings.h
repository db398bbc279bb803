// RuntimeSettings: the runtime's settings, read from the configuration
// service through configutil::SettingsReader bound to the module's context
// (its end ends a read under way), with the settings record as fall-back. The plugin folder, the
// heartbeat and the default restart policy are read once at the module's
// start; the heartbeat (for each new gateway), the start timeout and the
// crash-dump folder are read afresh where they are used.
//
// Threads: Bind runs once, at the module's start and before any other
// call; everything set there is read-only afterwards. The live reads may
// be made from any thread and block up to the configuration request's
// timeout; they hold no lock.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_RUNTIME_SETTINGS_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_RUNTIME_SETTINGS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "configutil/configutil.h"
#include "core/agent_config_interface.h"
#include "core/context.h"
#include "core/message_bus.h"
#include "gateway/plugin_bounds.h"
#include "logging/logger.h"
#include "modules/plugin_runtime/crash_capture.h"
#include "modules/plugin_runtime/restart_rules.h"

namespace kelmoria::modules::plugin_runtime {

class RuntimeSettings {
 public:
  // `crash_dump_dir`: a fixed crash-dump folder; empty: read live.
  RuntimeSettings(const logging::Logger& logger, std::string crash_dump_dir)
      : logger_(logger), crash_dump_dir_(std::move(crash_dump_dir)) {}

  // Binds the module's context, the bus and the settings record and reads
  // the start-time settings.
  void Bind(const core::Context& module_ctx, std::shared_ptr<core::MessageBus> bus,
            std::shared_ptr<const core::AgentConfigInterface> config);

  const std::string& PluginDir() const { return plugin_dir_; }
  const RestartPolicy& DefaultPolicy() const { return default_policy_; }
  // The configured roster of plugins; empty before Bind.
  std::vector<std::string> ConfiguredPlugins() const;

  // Read live; the start-time value when the read fails or is not positive.
  int64_t HeartbeatIntervalSecs() const;
  // Read live; 30 s when unset or not positive.
  std::chrono::seconds PluginStartTimeout() const;
  // The fixed folder, else beside "agent.log_file_path" (read live), else
  // in the temporary folder.
  CrashDumpFolder CrashDumpDir() const;
  // Sets in `limits` the per-plugin bounds that are configured (read at
  // Bind; a missing or non-positive value keeps the caller's).
  void ApplyGatewayBounds(gateway::BoundLimits& limits) const;
  // The configuration value of `key`, or `fallback` when it is missing,
  // empty or cannot be read.
  std::string Fetch(const std::string& key, const std::string& fallback) const;

 private:
  const logging::Logger& logger_;
  const std::string crash_dump_dir_;
  // Set once by Bind.
  std::optional<configutil::SettingsReader> reader_;
  std::shared_ptr<const core::AgentConfigInterface> config_;
  std::string plugin_dir_;
  int64_t heartbeat_interval_secs_ = 30;
  RestartPolicy default_policy_{RestartPolicyKind::kAlways, "", 10};
  std::optional<uint64_t> max_open_subscriptions_;
  std::optional<uint64_t> max_request_bytes_in_flight_;
  std::optional<uint64_t> max_rpc_streams_;
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_RUNTIME_SETTINGS_H_
