#include <windows.h>

#include "modules/plugin_runtime/child_watcher.h"

namespace kelmoria::modules::plugin_runtime {

// One registration: the thread pool's wait and what it calls. Lives until
// Remove (or the destructor) has unregistered the wait, so the pool never
// calls into a freed one.
struct ChildWatcher::Wait {
  ChildWatcher* watcher = nullptr;
  Id id = 0;
  HANDLE wait = nullptr;  // the pool's registration
  std::shared_ptr<std::function<void(Id)>> ready;

  static VOID CALLBACK OnSignal(PVOID context, BOOLEAN /*timed_out*/) {
    auto* self = static_cast<Wait*>(context);
    self->watcher->Signalled(self->id);
  }
  // Returns once no callback of this wait runs any more.
  void Unregister() {
    if (wait) ::UnregisterWaitEx(wait, INVALID_HANDLE_VALUE);
    wait = nullptr;
  }
};

ChildWatcher::ChildWatcher(std::string thread_name, core::TaskGroup::StopReport stop_report)
    : thread_name_(std::move(thread_name)), task_(std::move(stop_report)) {}

ChildWatcher::~ChildWatcher() {
  {
    core::MutexLock lock(mu_);
    ending_ = true;
  }
  wake_.NotifyAll();
  task_.JoinAll();
  std::map<Id, std::shared_ptr<Wait>> waits;
  {
    core::MutexLock lock(mu_);
    waits.swap(ready_);
    posted_.clear();
  }
  // A pool callback under way finds no registration and hands nothing on.
  for (auto& [id, wait] : waits) wait->Unregister();
}

core::Error ChildWatcher::Start() {
  core::MutexLock lock(mu_);
  return EnsureStartedLocked();
}

core::Error ChildWatcher::EnsureStartedLocked() {
  if (started_) return core::Error();
  if (ending_) return core::Error("child watcher is ending");
  // Not started: the next Add or Post tries again.
  if (core::Error err = task_.Spawn(thread_name_, [this](std::stop_token stop) { Run(stop); }))
    return err;
  started_ = true;
  return core::Error();
}

core::Result<ChildWatcher::Id> ChildWatcher::Add(Waitable handle, std::function<void(Id)> ready) {
  core::MutexLock lock(mu_);
  if (core::Error err = EnsureStartedLocked()) return core::Unexpected(err);
  auto wait = std::make_shared<Wait>();
  wait->watcher = this;
  wait->id = next_id_++;
  wait->ready = std::make_shared<std::function<void(Id)>>(std::move(ready));
  // Registered under the lock: a handle that is signalled already calls
  // Signalled at once, on a pool thread, which waits for the lock and then
  // finds the registration in place. Registering never waits for a
  // callback, so holding the lock here cannot deadlock.
  if (!::RegisterWaitForSingleObject(&wait->wait, handle, &Wait::OnSignal, wait.get(), INFINITE,
                                     WT_EXECUTEDEFAULT | WT_EXECUTEONLYONCE)) {
    const DWORD err = ::GetLastError();
    return core::Unexpected(core::Errorf("register wait: Windows error {}", err));
  }
  ready_.emplace(wait->id, wait);
  return wait->id;
}

void ChildWatcher::Remove(Id id) {
  std::shared_ptr<Wait> gone;
  {
    core::MutexLock lock(mu_);
    auto it = ready_.find(id);
    if (it == ready_.end()) return;
    gone = std::move(it->second);
    ready_.erase(it);
  }
  // Without the lock: a pool callback under way takes it.
  gone->Unregister();
}

void ChildWatcher::Post(std::function<void()> fn) {
  {
    core::MutexLock lock(mu_);
    if (EnsureStartedLocked()) return;
    posted_.push_back(std::move(fn));
  }
  wake_.NotifyAll();
}

void ChildWatcher::Signalled(Id id) {
  {
    core::MutexLock lock(mu_);
    if (ending_ || !ready_.contains(id)) return;
    // Looked up again on the task: a Remove that came in between wins.
    posted_.push_back([this, id] {
      std::shared_ptr<std::function<void(Id)>> ready;
      {
        core::MutexLock lock(mu_);
        auto it = ready_.find(id);
        if (it != ready_.end()) ready = it->second->ready;
      }
      if (ready) (*ready)(id);
    });
  }
  wake_.NotifyAll();
}

void ChildWatcher::Run(std::stop_token stop) {
  core::MutexLock lock(mu_);
  while (true) {
    wake_.Wait(lock,
               [&]() KELMORIA_NO_THREAD_SAFETY_ANALYSIS { return ending_ || !posted_.empty(); });
    if (ending_) return;
    std::vector<std::function<void()>> work;
    work.swap(posted_);
    lock.Unlock();
    for (auto& fn : work) {
      if (stop.stop_requested()) break;
      fn();
    }
    work.clear();  // what the callbacks held goes without the lock
    lock.Lock();
  }
}

}  // namespace kelmoria::modules::plugin_runtime
