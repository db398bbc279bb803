// The agent settings record built once at start-up. Values do not follow
// later changes of the configuration store. Immutable, so thread-safe.
#ifndef KELMORIA_CORE_AGENT_CONFIG_INTERFACE_H_
#define KELMORIA_CORE_AGENT_CONFIG_INTERFACE_H_

#include <string>
#include <vector>

namespace kelmoria::core {

class AgentConfigInterface {
 public:
  virtual ~AgentConfigInterface() = default;
  virtual std::string GetConfigFilePath() const = 0;
  virtual int GetHeartbeatIntervalSeconds() const = 0;
  virtual std::string GetPluginDir() const = 0;
  virtual int GetPluginStartTimeoutSeconds() const = 0;
  virtual std::vector<std::string> GetPlugins() const = 0;
  virtual int GetRpcDefaultTimeoutSeconds() const = 0;
};

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_AGENT_CONFIG_INTERFACE_H_
