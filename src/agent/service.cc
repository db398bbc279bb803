/*
 * Runs the agent either directly or under the service manager, whichever the operating system
 * reports. StartAgent sets up logging and passes on to RunServiceWithPlatformHandling, which calls
 * RunAgentMain on the calling thread for a console run and hands an AgentService to the dispatcher
 * otherwise. There, Execute starts the agent on a second thread and itself reads control requests
 * until a stop arrives or the requests end. Either way it closes stop_, the signal RunAgent has
 * published for the run, and joins the thread before it returns.
 */
#include "agent/service.h"

#include "agent/agent.h"
#include "core/thread_name.h"
#include "logging/logger.h"
#include "logging/setup.h"
#include "platform/process_arguments.h"

namespace kelmoria::agent {

namespace {

const logging::Logger& ServiceLog() {
  // Built on first use and never deleted, so a late log call during process exit still finds a
  // live logger.
  static const auto* log = new logging::Logger(logging::NewModuleLogger("agent-core"));
  return *log;
}

}  // namespace

std::string PowerEventName(uint32_t event_type) {
  switch (event_type) {
    case 4:
      return "PBT_APMSUSPEND";
    case 7:
      return "PBT_APMRESUMESUSPEND";
    case 10:
      return "PBT_POWERSETTINGCHANGE";
    case 18:
      return "PBT_APMRESUMEAUTOMATIC";
    default:
      // Pads to at least four upper-case hexadecimal digits: 32 gives "UNKNOWN(0x0020)".
      return fmt::format("UNKNOWN(0x{:04X})", event_type);
  }
}

AgentService::AgentService(std::string config_path, std::string agent_version, RunOptions options)
    : config_path_(std::move(config_path)),
      agent_version_(std::move(agent_version)),
      options_(std::move(options)) {}

void AgentService::RunAgent() {
  ServiceLog().Info("starting agent in service mode");
  // The signal must be in place before RunAgentMain starts, because a run that finds none set
  // takes itself for a console run.
  SetServiceShutdownSignal(stop_);
  if (core::Error err = RunAgentMain(config_path_, agent_version_, options_)) {
    ServiceLog().Error("agent failed", {logging::Err(err)});
  }
}

std::pair<bool, uint32_t> AgentService::Execute(const std::vector<std::string>&,
                                                core::Channel<platform::ChangeRequest> requests,
                                                platform::StatusSink status) {
  current_status_ = platform::ServiceStatus{platform::kServiceStartPending};
  status(current_status_);
  agent_task_ = core::StartNamedThread("agent-run", [this] { RunAgent(); });
  ServiceLog().Info("service configured to use etw power events");
  current_status_ = platform::ServiceStatus{platform::kServiceRunning,
                                            platform::kAcceptStop | platform::kAcceptShutdown};
  status(current_status_);

  uint32_t stop_cmd = 0;
  bool stop_requested = false;
  // An empty result means the request stream has ended. stop_requested tells that exit from the
  // break below.
  while (auto req = requests.Recv()) {
    ServiceLog().Debug("service received control request",
                       {{"cmd", req->cmd}, {"event_type", req->event_type}});
    if (req->cmd == platform::kControlStop || req->cmd == platform::kControlShutdown) {
      stop_cmd = req->cmd;
      stop_requested = true;
      break;
    }
    if (req->cmd == platform::kControlInterrogate) {
      ServiceLog().Debug("service control: interrogate");
      // Answers with the status that came with the request, not with current_status_.
      status(req->current_status);
    } else if (req->cmd == platform::kControlPowerEvent) {
      ServiceLog().Debug("pbt power event received but disabled (using etw)",
                         {{"event_type", PowerEventName(req->event_type)}});
      status(req->current_status);
    } else {
      ServiceLog().Debug(
          "service control: unknown request",
          {{"cmd", req->cmd}, {"event_type", req->event_type}, {"event_data", req->event_data}});
    }
  }
  if (!stop_requested) {
    // The request stream ended without a stop: the agent task still has to
    // end before the handler may return.
    stop_.Close();
    if (agent_task_.joinable()) agent_task_.join();
    return {false, 0};
  }
  ServiceLog().Info("service control: shutdown requested from scm", {{"cmd", stop_cmd}});
  // Stop-pending is reported before the join below, which lasts as long as the agent's shutdown
  // phases.
  current_status_ = platform::ServiceStatus{platform::kServiceStopPending};
  status(current_status_);
  stop_.Close();
  // The join cannot be left to the jthread destructor: config_path_, agent_version_ and options_
  // are declared after agent_task_, so they would be destroyed first while RunAgent may still use
  // them.
  if (agent_task_.joinable()) agent_task_.join();
  return {false, 0};
}

core::Error RunServiceWithPlatformHandling(const std::string& config_path,
                                           const std::string& agent_version,
                                           const RunOptions& options) {
  platform::ServiceManager& manager = platform::DefaultServiceManager();
  auto is_service = manager.IsService();
  if (!is_service) return core::Wrap(is_service.error(), "failed to check if running as service");
  if (!*is_service) return RunAgentMain(config_path, agent_version, options);
  // The handler lives in this stack frame, so it is valid only until RunDispatcher has returned.
  AgentService service(config_path, agent_version, options);
  if (core::Error err = manager.RunDispatcher(kServiceName, service))
    return core::Wrap(err, "service failed");
  return core::Error();
}

core::Error StartAgent(const std::string& config_path, const std::string& agent_version) {
  logging::SetupBootstrapLogging();
  std::vector<logging::Value> args;
  for (std::string& arg : platform::ProcessArguments()) args.emplace_back(std::move(arg));
  ServiceLog().Debug("command line arguments", {{"args", logging::Value::List(std::move(args))}});
  return RunServiceWithPlatformHandling(config_path, agent_version);
}

}  // namespace kelmoria::agent
