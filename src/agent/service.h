// The agent under the service manager: the service handler that reports
// the service's state and turns the manager's stop into the agent's stop.
#ifndef KELMORIA_AGENT_SERVICE_H_
#define KELMORIA_AGENT_SERVICE_H_

#include <string>
#include <thread>

#include "agent/run.h"
#include "core/signal.h"
#include "platform/service.h"

namespace kelmoria::agent {

inline constexpr char kServiceName[] = "Kelmoria-Agent";

// "PBT_APMSUSPEND", ..., or "UNKNOWN(0x%04X)".
std::string PowerEventName(uint32_t event_type);

class AgentService : public platform::ServiceHandler {
 public:
  AgentService(std::string config_path, std::string agent_version,
               RunOptions options = RunOptions());

  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                    core::Channel<platform::ChangeRequest> requests,
                                    platform::StatusSink status) override;

 private:
  void RunAgent();

  core::Signal stop_;
  std::jthread agent_task_;
  const std::string config_path_;
  const std::string agent_version_;
  const RunOptions options_;
  platform::ServiceStatus current_status_;
};

// Service or console, as the operating system says.
core::Error RunServiceWithPlatformHandling(const std::string& config_path,
                                           const std::string& agent_version,
                                           const RunOptions& options = RunOptions());

}  // namespace kelmoria::agent

#endif  // KELMORIA_AGENT_SERVICE_H_
