// The logging-configuration module: each time the "database" plugin says
// it is ready, it reads the stored "agent.log-levels" document and applies
// its levels (or, when the document allows it, the agent's own local
// logging settings instead), then tells the plugins on "agent.v1.internal"
// whether trace logging is on anywhere. It declares no configuration type
// and acknowledges nothing: the backend's pushes of this type are stored by
// whoever handles them, and take effect here at the next readiness event.
//
// Threads: one listener task handles readiness frames one after the other;
// `mu_` is never held across a bus request or a level change. The agent
// control module may change levels at the same time; the later change wins.
#ifndef KELMORIA_MODULES_LOGGING_CONFIG_LOGGING_CONFIG_H_
#define KELMORIA_MODULES_LOGGING_CONFIG_LOGGING_CONFIG_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/message_bus.h"
#include "core/module.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "logging/logger.h"
#include "modules/common/database_ready.h"

namespace kelmoria::modules::logging_config {

inline constexpr char kModuleName[] = "agent-core:logging-config";
inline constexpr char kLogLevelsType[] = "agent.log-levels";
inline constexpr char kInternalExchange[] = "agent.v1.internal";
inline constexpr char kLoggingChangedTopic[] = "logging_changed";

// The document of "agent.log-levels".
struct LogLevelsConfig {
  std::string global_level;  // empty leaves the global level as it is
  std::map<std::string, std::string> components;
  bool allow_local_overrides = false;
};

// Trimmed of surrounding white space, lower case.
std::string NormalizeLogLevel(std::string_view level);
// The first failure: "config is nil", "invalid global_level: …",
// "component name cannot be empty", "log level for component … cannot be
// empty", "invalid level … for component …".
core::Error ValidateLogLevelsConfig(const LogLevelsConfig* config);
// The document's JSON; "failed to unmarshal log config: …" on failure.
core::Result<LogLevelsConfig> DecodeLogLevelsConfig(std::string_view document);

class LoggingConfigModule : public core::Module {
 public:
  LoggingConfigModule();
  ~LoggingConfigModule() override;

  std::string Name() const override { return kModuleName; }
  core::Error Start(const core::Context& ctx, const std::string& name,
                    std::shared_ptr<core::MessageBus> bus,
                    std::shared_ptr<const core::AgentConfigInterface> config,
                    std::shared_ptr<core::RpcManagerInterface> rpc) override;
  core::Error Stop() override;

  // Sets the global level (when given) and each component's level, then
  // runs the broadcast check. `changed` only picks INFO or DEBUG for the
  // progress lines. Levels set before a failure stay set.
  core::Error ApplyLogLevelsConfig(const LogLevelsConfig& config, bool changed);

 private:
  void ProcessReadyFrame(const std::string& frame);
  core::Error LoadPersistedConfig();
  core::Result<LogLevelsConfig> LoadLocalOverrideConfig() const;
  void BroadcastLoggingChangedIfNeeded();

  std::shared_ptr<core::MessageBus> msg_bus_;
  const logging::Logger logger_;
  DatabaseReadyListener ready_;
  std::once_flag stop_once_;

  mutable core::SharedMutex mu_;
  bool database_ready_ KELMORIA_GUARDED_BY(mu_) = false;
  bool previous_has_trace_ KELMORIA_GUARDED_BY(mu_) = false;
  bool first_broadcast_done_ KELMORIA_GUARDED_BY(mu_) = false;
};

}  // namespace kelmoria::modules::logging_config

#endif  // KELMORIA_MODULES_LOGGING_CONFIG_LOGGING_CONFIG_H_
