// A module whose whole start is "subscribe to some topics and listen": it
// exists so that the host's fixed start and stop orders can run before the
// module's own behaviour is built out. Each event is handed to OnEvent.
#ifndef KELMORIA_MODULES_COMMON_LISTENER_MODULE_H_
#define KELMORIA_MODULES_COMMON_LISTENER_MODULE_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/module.h"
#include "logging/logger.h"
#include "modules/common/topic_listener.h"

namespace kelmoria::modules {

class ListenerModule : public core::Module {
 public:
  // No exchange: the module subscribes to nothing.
  ListenerModule(std::string name, std::string exchange, std::vector<std::string> topics);

  std::string Name() const override { return name_; }
  core::Error Start(const core::Context& ctx, const std::string& name,
                    std::shared_ptr<core::MessageBus> bus,
                    std::shared_ptr<const core::AgentConfigInterface> config,
                    std::shared_ptr<core::RpcManagerInterface> rpc) override;
  core::Error Stop() override;

 protected:
  virtual void OnEvent(const BusEvent& event);
  const logging::Logger& log() const { return log_; }
  std::shared_ptr<core::MessageBus> bus() const;

 private:
  const std::string name_;
  const std::string exchange_;
  const std::vector<std::string> topics_;
  const logging::Logger log_;
  mutable std::mutex mu_;  // guards bus_
  std::shared_ptr<core::MessageBus> bus_;
  TopicListener listener_;
  std::atomic<bool> stopped_{false};
};

}  // namespace kelmoria::modules

#endif  // KELMORIA_MODULES_COMMON_LISTENER_MODULE_H_
