// The operating system's service manager as the agent sees it: "am I a
// service?", and a dispatcher that runs a service handler and carries
// control requests to it and status reports back. Windows numbers are kept
// for states, controls and accepted-control masks.
//
// On Linux the default manager reports "not a service", so the agent runs
// in the console. On Windows it is the service control manager: the process
// is a service when its parent is the system's services.exe; RunDispatcher
// connects with StartServiceCtrlDispatcherW (once per process), registers
// the control handler with RegisterServiceCtrlHandlerExW and runs the
// handler on the service's main thread; each status goes to
// SetServiceStatus (service type own-process), the stop after Execute
// returns included. Control requests come from the system's dispatcher
// thread, which waits while the request queue is full.
// FakeServiceManager lets tests drive the handler with
// stop, interrogate, shutdown and power-event controls and record every
// status report.
#ifndef KELMORIA_PLATFORM_SERVICE_H_
#define KELMORIA_PLATFORM_SERVICE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace kelmoria::platform {

inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlPowerEvent = 13;

struct ServiceStatus {
  uint32_t state = 0;
  uint32_t accepts = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  uint32_t process_id = 0;
  uint32_t exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct ChangeRequest {
  uint32_t cmd = 0;
  uint32_t event_type = 0;
  uint64_t event_data = 0;
  ServiceStatus current_status;
};

using StatusSink = std::function<void(const ServiceStatus&)>;

// Runs on the dispatcher's task. Returns (service-specific exit code flag,
// exit code) once it wants the service reported stopped.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                            core::Channel<ChangeRequest> requests,
                                            StatusSink status) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual core::Result<bool> IsService() = 0;
  // Runs `handler` for the named service; returns when it has stopped.
  virtual core::Error RunDispatcher(const std::string& service_name, ServiceHandler& handler) = 0;
};

// The process's service manager (on Linux: never a service).
ServiceManager& DefaultServiceManager();
// The build's own manager, whatever a test has set.
ServiceManager& HostServiceManager();
// Replaces the process's service manager (tests); nullptr restores the default.
void SetServiceManagerForTesting(ServiceManager* manager);

// A scripted service manager: RunDispatcher runs the handler on the calling
// thread; tests push control requests with Send and read the reports.
class FakeServiceManager : public ServiceManager {
 public:
  explicit FakeServiceManager(bool is_service = true) : is_service_(is_service) {}
  core::Result<bool> IsService() override { return is_service_; }
  core::Error RunDispatcher(const std::string& service_name, ServiceHandler& handler) override;

  // Sends one control request; the answer, if any, shows in Statuses().
  void Send(uint32_t cmd, uint32_t event_type = 0);
  // Ends the request stream (the handler returns).
  void EndRequests() { requests_.Close(); }
  std::vector<ServiceStatus> Statuses() const;
  // Blocks (bounded) until at least `n` reports were made.
  bool WaitForStatuses(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::string service_name() const;

 private:
  bool is_service_;
  core::Channel<ChangeRequest> requests_{16};
  mutable core::Mutex mu_;
  mutable core::CondVar cv_;  // a report was added
  std::vector<ServiceStatus> statuses_ KELMORIA_GUARDED_BY(mu_);
  std::string name_ KELMORIA_GUARDED_BY(mu_);
};

}  // namespace kelmoria::platform

#endif  // KELMORIA_PLATFORM_SERVICE_H_
