#include "modules/plugin_runtime/child_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelmoria::modules::plugin_runtime {
namespace {

constexpr ChildWatcher::Id kWakeId = 0;
constexpr int kEventsPerWait = 32;

}  // namespace

ChildWatcher::ChildWatcher(std::string thread_name, core::TaskGroup::StopReport stop_report)
    : thread_name_(std::move(thread_name)), task_(std::move(stop_report)) {}

ChildWatcher::~ChildWatcher() {
  // The stop request wakes the task (see Run).
  task_.JoinAll();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

core::Error ChildWatcher::Start() {
  core::MutexLock lock(mu_);
  return EnsureStartedLocked();
}

core::Error ChildWatcher::EnsureStartedLocked() {
  if (started_) return core::Error();
  if (epoll_fd_ < 0) epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return core::Errorf("epoll_create1: {}", std::strerror(errno));
  if (wake_fd_ < 0) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return core::Errorf("eventfd: {}", std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
      return core::Errorf("epoll_ctl: {}", std::strerror(errno));
    }
  }
  // Not started: the next Add or Post tries again.
  if (core::Error err = task_.Spawn(thread_name_, [this](std::stop_token stop) { Run(stop); }))
    return err;
  started_ = true;
  return core::Error();
}

core::Result<ChildWatcher::Id> ChildWatcher::Add(int fd, std::function<void(Id)> ready) {
  core::MutexLock lock(mu_);
  if (core::Error err = EnsureStartedLocked()) return core::Unexpected(err);
  const Id id = next_id_++;
  epoll_event ev{};
  ev.events = EPOLLIN;  // hang-ups and errors are always reported
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return core::Unexpected(core::Errorf("epoll_ctl: {}", std::strerror(errno)));
  }
  ready_.emplace(id, Entry{fd, std::make_shared<std::function<void(Id)>>(std::move(ready))});
  return id;
}

void ChildWatcher::Remove(Id id) {
  std::shared_ptr<std::function<void(Id)>> gone;  // destroyed without the lock
  core::MutexLock lock(mu_);
  auto it = ready_.find(id);
  if (it == ready_.end()) return;
  gone = std::move(it->second.ready);
  // Still open (the caller closes it after this): the number cannot have
  // been reused yet. Left in the set, a readable descriptor would wake the
  // task again and again.
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  ready_.erase(it);
}

void ChildWatcher::Post(std::function<void()> fn) {
  core::MutexLock lock(mu_);
  if (EnsureStartedLocked()) return;
  posted_.push_back(std::move(fn));
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void ChildWatcher::Run(std::stop_token stop) {
  // The descriptor was made before the task started.
  std::stop_callback wake(stop, [this] {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  });
  epoll_event events[kEventsPerWait];
  while (!stop.stop_requested()) {
    const int n = ::epoll_wait(epoll_fd_, events, kEventsPerWait, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n && !stop.stop_requested(); ++i) {
      const Id id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
        std::vector<std::function<void()>> work;
        {
          core::MutexLock lock(mu_);
          work.swap(posted_);
        }
        for (auto& fn : work) {
          if (stop.stop_requested()) break;
          fn();
        }
        continue;
      }
      std::shared_ptr<std::function<void(Id)>> ready;
      {
        core::MutexLock lock(mu_);
        auto it = ready_.find(id);
        if (it != ready_.end()) ready = it->second.ready;
      }
      // Removed by an earlier callback of this round: not called.
      if (ready) (*ready)(id);
    }
  }
}

}  // namespace kelmoria::modules::plugin_runtime
