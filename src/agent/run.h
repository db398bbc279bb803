// The pieces of the agent's run that the service wrapper and tests reach:
// the main run with its injectable parts, the process-wide service stop
// signal, the log forwarder over the bus and the uninstall task.
#ifndef KELMORIA_AGENT_RUN_H_
#define KELMORIA_AGENT_RUN_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/log_forwarder.h"
#include "core/message_bus.h"
#include "core/signal.h"
#include "modulehost/controller.h"
#include "modulehost/registry.h"

namespace kelmoria::agent {

// What a run may swap out; the defaults are the production values.
struct RunOptions {
  const modulehost::Registry* registry = &modulehost::Registry::Global();
  std::vector<std::string> start_order = modulehost::DefaultStartOrder();
  std::vector<std::string> stop_order = modulehost::DefaultStopOrder();
  // Plugin monitoring after an archive or delete request.
  core::Clock* clock = &core::RealClock();
  std::chrono::nanoseconds monitoring_deadline = std::chrono::seconds(60);
  std::chrono::nanoseconds monitoring_interval = std::chrono::seconds(5);
  std::chrono::nanoseconds monitoring_request_timeout = std::chrono::milliseconds(4500);
  std::function<core::Error()> schedule_uninstall;  // default: ScheduleUninstall
  // Called once the agent waits for its stop sources (tests use it to know
  // start-up finished).
  std::function<void()> on_running;
};

// Start-up, the wait for the first stop source, and the shutdown phases.
// Returns an error only from start-up.
core::Error RunAgentMain(const std::string& config_path, const std::string& agent_version,
                         const RunOptions& options = RunOptions());

// The service manager's stop signal of this process; a console run gets a
// signal that is never raised.
core::Signal ServiceShutdownSignal();
void SetServiceShutdownSignal(core::Signal signal);

// Sends each log batch as the request "forward" on "agent.v1.logs" (1 s).
class MessageBusLogForwarder : public core::LogForwarder {
 public:
  explicit MessageBusLogForwarder(std::shared_ptr<core::MessageBus> bus) : bus_(std::move(bus)) {}
  core::Error ForwardLogBatch(const std::string& batch) override;

 private:
  std::shared_ptr<core::MessageBus> bus_;
};

// Creates the one-shot "KelmoriaAgentUninstall" task with the program
// "schtasks" found on PATH, from a task definition in a file of the
// temporary folder that is removed afterwards. `now` is the local wall time
// to plan from.
core::Error ScheduleUninstall();
core::Error ScheduleUninstallAt(std::chrono::system_clock::time_point now);
// The task definition (task XML) of a task planned from `now`.
std::string UninstallTaskXml(std::chrono::system_clock::time_point now);
// The schtasks arguments that create the task from the definition at
// `xml_path`.
std::vector<std::string> UninstallTaskArgs(const std::string& xml_path);

}  // namespace kelmoria::agent

#endif  // KELMORIA_AGENT_RUN_H_
