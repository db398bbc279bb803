/*
 * Chooses the service manager a process talks to and provides a fake that runs a service handler
 * inside the process. A manager set for testing takes precedence over the host's one. In the fake,
 * Send feeds requests to the running handler, whose status reports are collected under a mutex for
 * other threads to read or wait on.
 */
#include "platform/service.h"

#include <atomic>

namespace kelmoria::platform {

namespace {

std::atomic<ServiceManager*>& Override() {
  static std::atomic<ServiceManager*> m{nullptr};
  return m;
}

}  // namespace

#ifndef _WIN32  // the Windows build's manager is the real one (windows/service.cc)
namespace {

class ConsoleOnlyServiceManager : public ServiceManager {
 public:
  core::Result<bool> IsService() override { return false; }
  core::Error RunDispatcher(const std::string&, ServiceHandler&) override {
    return core::Error("no service manager on this platform");
  }
};

}  // namespace

ServiceManager& HostServiceManager() {
  static ConsoleOnlyServiceManager* m = new ConsoleOnlyServiceManager();
  return *m;
}
#endif

ServiceManager& DefaultServiceManager() {
  // The pointer is borrowed: a manager set for testing must outlive its use, and storing null
  // brings the host's manager back.
  if (ServiceManager* m = Override().load()) return *m;
  return HostServiceManager();
}

void SetServiceManagerForTesting(ServiceManager* manager) { Override().store(manager); }

core::Error FakeServiceManager::RunDispatcher(const std::string& service_name,
                                              ServiceHandler& handler) {
  {
    core::MutexLock lock(mu_);
    name_ = service_name;
  }
  auto sink = [this](const ServiceStatus& s) {
    core::MutexLock lock(mu_);
    statuses_.push_back(s);
    cv_.NotifyAll();
  };
  // Execute runs on the calling thread and without mu_ held, because `sink` takes that mutex for
  // each report.
  handler.Execute({service_name}, requests_, sink);
  // Stopped is appended even if the handler reported it itself, so the list can then end with two
  // such entries.
  sink(ServiceStatus{kServiceStopped});
  return core::Error();
}

void FakeServiceManager::Send(uint32_t cmd, uint32_t event_type) {
  ChangeRequest r;
  r.cmd = cmd;
  r.event_type = event_type;
  {
    core::MutexLock lock(mu_);
    if (!statuses_.empty()) r.current_status = statuses_.back();
  }
  // The request is sent after the lock is released, so a handler reporting a status meanwhile is
  // not held up.
  requests_.Send(r);
}

std::vector<ServiceStatus> FakeServiceManager::Statuses() const {
  core::MutexLock lock(mu_);
  return statuses_;
}

bool FakeServiceManager::WaitForStatuses(size_t n, std::chrono::milliseconds timeout) const {
  core::MutexLock lock(mu_);
  // `n` counts all statuses collected so far, not new ones, since RunDispatcher does not clear the
  // list.
  return cv_.WaitFor(lock, timeout, [&] {
    mu_.AssertHeld();
    return statuses_.size() >= n;
  });
}

std::string FakeServiceManager::service_name() const {
  core::MutexLock lock(mu_);
  return name_;
}

}  // namespace kelmoria::platform
