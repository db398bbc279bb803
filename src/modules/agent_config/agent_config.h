// The agent-configuration module: once the "database" plugin is first
// ready, it builds the configuration-sync engine over the bus and the
// database plugin's configuration store and registers the handlers of the
// agent's own configuration types. The engine is built once per process; a
// failed build is tried again on the next readiness event.
#ifndef KELMORIA_MODULES_AGENT_CONFIG_AGENT_CONFIG_H_
#define KELMORIA_MODULES_AGENT_CONFIG_AGENT_CONFIG_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "configbridge/core_bus.h"
#include "core/module.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "logging/logger.h"
#include "modules/common/database_ready.h"
#include "sdk/configsync/manager.h"

namespace kelmoria::modules::agent_config {

inline constexpr char kModuleName[] = "agent-core:agent-config";
// The only plugin whose pushes reach the engine: the backend's one path in.
inline constexpr char kPushSourcePlugin[] = "api-gateway";

// The configuration types, in registration order.
std::vector<std::string> ConfigTypes();

class AgentConfigModule : public core::Module {
 public:
  AgentConfigModule();
  ~AgentConfigModule() override;

  std::string Name() const override { return kModuleName; }
  core::Error Start(const core::Context& ctx, const std::string& name,
                    std::shared_ptr<core::MessageBus> bus,
                    std::shared_ptr<const core::AgentConfigInterface> config,
                    std::shared_ptr<core::RpcManagerInterface> rpc) override;
  core::Error Stop() override;

  bool SyncInitialized() const;

 private:
  void ProcessReadyFrame(const std::string& frame);
  void NotifyAutostartChanged();

  std::shared_ptr<core::MessageBus> msg_bus_;
  const logging::Logger logger_;
  DatabaseReadyListener ready_;
  std::once_flag stop_once_;

  mutable core::Mutex mu_;  // never held while the engine initializes
  std::unique_ptr<configsync::Manager> config_mgr_ KELMORIA_GUARDED_BY(mu_);
  // Set as soon as a build begins, so that Stop can close it; reset when
  // the build fails.
  std::shared_ptr<configbridge::CoreBus> bus_bridge_ KELMORIA_GUARDED_BY(mu_);
  bool sync_initialized_ KELMORIA_GUARDED_BY(mu_) = false;
  bool stopping_ KELMORIA_GUARDED_BY(mu_) = false;
};

}  // namespace kelmoria::modules::agent_config

#endif  // KELMORIA_MODULES_AGENT_CONFIG_AGENT_CONFIG_H_
