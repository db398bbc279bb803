// The agent-control module: lets plugins stop the agent, request its delete
// or archive (carried out only for the "api-gateway" plugin), and change
// log levels at run time. Serves "agent.v1.control" on the bus, so the
// exchange keeps answering after Stop until the bus closes.
#ifndef KELMORIA_MODULES_AGENT_CONTROL_AGENT_CONTROL_H_
#define KELMORIA_MODULES_AGENT_CONTROL_AGENT_CONTROL_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/module.h"
#include "logging/logger.h"

namespace kelmoria::modules::agent_control {

// The exchange this module serves on the bus.
inline constexpr char kControlExchange[] = "agent.v1.control";

class AgentControlModule : public core::Module {
 public:
  AgentControlModule();
  std::string Name() const override { return "agent-core:agent-control"; }
  core::Error Start(const core::Context& ctx, const std::string& name,
                    std::shared_ptr<core::MessageBus> bus,
                    std::shared_ptr<const core::AgentConfigInterface> config,
                    std::shared_ptr<core::RpcManagerInterface> rpc) override;
  core::Error Stop() override;

  core::RpcResult HandleRpcRequest(const core::RpcRequest& request);

 private:
  core::RpcResult Broadcast(const core::RpcRequest& request, const std::string& topic,
                            const std::string& noun, std::once_flag& once, bool delete_signal);
  void ApplyModifyLogLevel(const std::string& payload);

  std::shared_ptr<core::MessageBus> bus_;
  const logging::Logger log_;
  // Reports the component levels it sets: held to the global level, so the
  // level just set (an entry for "*" included) cannot hide the report.
  const logging::Logger level_log_;
  // Each process-wide signal is closed at most once by this module; a
  // concurrent second request waits until the first has closed it.
  std::once_flag delete_once_;
  std::once_flag archive_once_;
  std::atomic<bool> stopped_{false};
  // Set by the first of the context's end and Stop, which logs how the
  // module ends; no task waits for either.
  std::atomic<bool> ended_{false};
  std::optional<std::stop_callback<std::function<void()>>> ctx_watch_;
};

}  // namespace kelmoria::modules::agent_control

#endif  // KELMORIA_MODULES_AGENT_CONTROL_AGENT_CONTROL_H_
