// A fixed core::AgentConfigInterface for tests: no config file, plugin
// folder or plugins, a 30 s heartbeat, a 60 s plugin start timeout and the
// RPC default timeout given at construction. Immutable, so any thread may
// read it.
#ifndef KELMORIA_TESTSUPPORT_STATIC_AGENT_CONFIG_H_
#define KELMORIA_TESTSUPPORT_STATIC_AGENT_CONFIG_H_

#include <string>
#include <vector>

#include "core/agent_config_interface.h"

namespace kelmoria::testsupport {

class StaticAgentConfig : public core::AgentConfigInterface {
 public:
  explicit StaticAgentConfig(int rpc_timeout_seconds = 10)
      : rpc_timeout_seconds_(rpc_timeout_seconds) {}
  std::string GetConfigFilePath() const override { return ""; }
  int GetHeartbeatIntervalSeconds() const override { return 30; }
  std::string GetPluginDir() const override { return ""; }
  int GetPluginStartTimeoutSeconds() const override { return 60; }
  std::vector<std::string> GetPlugins() const override { return {}; }
  int GetRpcDefaultTimeoutSeconds() const override { return rpc_timeout_seconds_; }

 private:
  int rpc_timeout_seconds_;
};

}  // namespace kelmoria::testsupport

#endif  // KELMORIA_TESTSUPPORT_STATIC_AGENT_CONFIG_H_
