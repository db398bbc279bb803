#include "modules/plugin_runtime/runtime_settings.h"

#include <filesystem>
#include <optional>

#include "configutil/configutil.h"
#include "core/context.h"
#include "core/duration.h"
#include "logging/operational.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;

}  // namespace

void RuntimeSettings::Bind(const core::Context& module_ctx, std::shared_ptr<core::MessageBus> bus,
                           std::shared_ptr<const core::AgentConfigInterface> config) {
  if (bus) reader_.emplace(module_ctx, std::move(bus));
  config_ = std::move(config);
  if (!config_) return;
  // Without an answer from the configuration service the settings record's
  // folder is used: an empty folder would resolve plugins against our
  // current folder.
  plugin_dir_ = Fetch("agent.plugin_dir", config_->GetPluginDir());

  const int64_t configured = config_->GetHeartbeatIntervalSeconds();
  std::string hb = Fetch("agent.heartbeat_interval_seconds", std::to_string(configured));
  if (auto v = configutil::ParseIntegerSetting(hb)) {
    heartbeat_interval_secs_ = *v;
  } else {
    heartbeat_interval_secs_ = configured;
    logging::LogDegradation(logger_, "plugin heartbeat interval defaulted",
                            "configured heartbeat interval is invalid",
                            "correct the plugin heartbeat interval configuration",
                            "failed to parse plugin heartbeat interval",
                            core::Errorf("invalid integer {}", pluginidentity::Quote(hb)),
                            {{"heartbeat_value", hb}, {"default_seconds", configured}});
  }

  default_policy_ = RestartPolicy::Parse(
      Fetch("agent.plugins.restart_policy", "always"),
      configutil::ParseIntegerSetting(Fetch("agent.plugins.restart_delay_seconds", "10"))
          .value_or(10));

  auto bound = [&](const char* key) -> std::optional<uint64_t> {
    auto v = configutil::ParseIntegerSetting(Fetch(key, ""));
    if (!v || *v <= 0) return std::nullopt;
    return static_cast<uint64_t>(*v);
  };
  max_open_subscriptions_ = bound("agent.plugins.max_open_subscriptions");
  max_request_bytes_in_flight_ = bound("agent.plugins.max_request_bytes_in_flight");
  max_rpc_streams_ = bound("agent.plugins.max_rpc_streams");

  logger_.Debug("configuration loaded", {{"plugin_dir", plugin_dir_},
                                         {"heartbeat", heartbeat_interval_secs_},
                                         {"restart_policy", default_policy_.Name()},
                                         {"restart_delay", default_policy_.restart_delay_seconds}});
}

std::vector<std::string> RuntimeSettings::ConfiguredPlugins() const {
  return config_ ? config_->GetPlugins() : std::vector<std::string>{};
}

std::string RuntimeSettings::Fetch(const std::string& key, const std::string& fallback) const {
  std::string value;
  core::Error err =
      reader_ ? reader_->Get(key, &value) : core::Error("message bus is not initialized");
  if (err) {
    if (err.Is(core::ErrConfigKeyNotFound())) {
      logger_.Debug("config key not found, using fallback value",
                    {{"config_key", key}, {"fallback", fallback}});
    } else {
      logger_.Debug("failed to get/parse config key as string, using fallback",
                    {{"config_key", key}, logging::Err(err), {"fallback", fallback}});
    }
    return fallback;
  }
  if (value.empty()) {
    logger_.Debug("config key is empty, using fallback value",
                  {{"config_key", key}, {"fallback", fallback}});
    return fallback;
  }
  return value;
}

void RuntimeSettings::ApplyGatewayBounds(gateway::BoundLimits& limits) const {
  if (max_open_subscriptions_) limits.open_subscriptions = *max_open_subscriptions_;
  if (max_request_bytes_in_flight_) limits.request_bytes_in_flight = *max_request_bytes_in_flight_;
  if (max_rpc_streams_) limits.rpc_streams = *max_rpc_streams_;
}

int64_t RuntimeSettings::HeartbeatIntervalSecs() const {
  auto v = configutil::ParseIntegerSetting(
      Fetch("agent.heartbeat_interval_seconds", std::to_string(heartbeat_interval_secs_)));
  if (!v || *v <= 0) return heartbeat_interval_secs_;
  return *v;
}

std::chrono::seconds RuntimeSettings::PluginStartTimeout() const {
  auto v = configutil::ParseIntegerSetting(Fetch("agent.plugin_start_timeout_seconds", "30"));
  if (!v || *v <= 0) return 30s;
  return core::SettingSeconds(*v);
}

CrashDumpFolder RuntimeSettings::CrashDumpDir() const {
  namespace fs = std::filesystem;
  if (!crash_dump_dir_.empty())
    return {crash_dump_dir_, fs::path(crash_dump_dir_).parent_path().string()};
  if (reader_) {
    std::string log_file = Fetch("agent.log_file_path", "");
    if (!log_file.empty()) {
      fs::path folder = fs::path(log_file).parent_path();
      return {(folder / "crash-dumps").string(), folder.string()};
    }
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return {(tmp / "kelmoria-agent" / "crash-dumps").string(), tmp.string()};
}

}  // namespace kelmoria::modules::plugin_runtime
