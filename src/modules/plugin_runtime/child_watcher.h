// ChildWatcher: one task that waits for many descriptors at once (the
// plugins' exit descriptors and standard-error pipes, and work posted to
// it), so that an idle plugin instance costs the agent no thread of its
// own. The task starts with the first Add or Post (a runtime made during
// static initialisation starts none) and sleeps in the kernel until a
// descriptor is ready or work is posted; it never wakes on a timer.
//
// Windows (child_watcher_windows.cc): what is watched is a waitable handle
// (a process's), waited for by the system's thread pool
// (RegisterWaitForSingleObject), which hands its signal to the task; the
// task itself sleeps on a condition until something is handed to it or
// posted. Anonymous pipes cannot be waited for there, so standard error is
// not read through the watcher on Windows (see stderr_reader.h).
//
// The task is the only one of a TaskGroup, so a destructor kept waiting by
// a callback that does not end names it through the group's stop report.
//
// Threads: every call may come from any thread. Callbacks run on the
// watcher's task, one at a time, with no lock of the watcher held; they
// may Add, Remove and Post, and must not block for long: whatever waits
// (a process's exit handling, a stop) goes to a task of its own.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_CHILD_WATCHER_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_CHILD_WATCHER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "core/task_group.h"

namespace kelmoria::modules::plugin_runtime {

class ChildWatcher {
 public:
  using Id = uint64_t;
#ifdef _WIN32
  using Waitable = void*;  // a HANDLE that becomes signalled, as a process's
#else
  using Waitable = int;  // a descriptor that becomes readable
#endif

  // `thread_name`: the task's name (core/thread_name.h). `stop_report`:
  // what the destructor reports when the task outlasts its bound.
  explicit ChildWatcher(std::string thread_name, core::TaskGroup::StopReport stop_report = {});
  // Ends the task (what was posted and not yet run is dropped with the
  // registrations) and joins it; never from a callback.
  ~ChildWatcher();
  ChildWatcher(const ChildWatcher&) = delete;
  ChildWatcher& operator=(const ChildWatcher&) = delete;

  // Calls `ready` with the registration's id whenever `fd` is readable, has
  // hung up or is in error, until Remove (on Windows: once, when the handle
  // is signalled). `fd` stays the caller's and must stay open until Remove
  // returns (or the watcher is gone).
  core::Result<Id> Add(Waitable fd, std::function<void(Id)> ready);
  // `ready` of `id` is not called again once this returns on the watcher's
  // task; from another thread a call in progress may still finish.
  void Remove(Id id);
  // Runs `fn` on the watcher's task, after what was posted before; dropped
  // when the task cannot be started.
  void Post(std::function<void()> fn);
  // Starts the task unless it runs: an error when the system would not
  // start it (Add and Post try again).
  core::Error Start();

 private:
  void Run(std::stop_token stop);
  // Starts the task unless it runs; with mu_ held.
  core::Error EnsureStartedLocked() KELMORIA_REQUIRES(mu_);

  const std::string thread_name_;
  core::Mutex mu_;  // guards the fields marked; never held while a callback runs
  bool started_ KELMORIA_GUARDED_BY(mu_) = false;  // the task has been spawned
#ifdef _WIN32
  struct Wait;
  // Called by the thread pool when the handle of `id` is signalled.
  void Signalled(Id id);
  core::CondVar wake_;  // posted work, a signalled handle, or the end
  bool ending_ KELMORIA_GUARDED_BY(mu_) = false;
  Id next_id_ KELMORIA_GUARDED_BY(mu_) = 1;
  std::map<Id, std::shared_ptr<Wait>> ready_ KELMORIA_GUARDED_BY(mu_);
#else
  // Made under the lock before the task starts, read by it and the
  // destructor without: written once.
  int epoll_fd_ = -1;
  int wake_fd_ = -1;                         // an eventfd: posted work, or the end
  Id next_id_ KELMORIA_GUARDED_BY(mu_) = 1;  // 0 is the wake-up
  struct Entry {
    int fd;
    std::shared_ptr<std::function<void(Id)>> ready;
  };
  std::map<Id, Entry> ready_ KELMORIA_GUARDED_BY(mu_);
#endif
  std::vector<std::function<void()>> posted_ KELMORIA_GUARDED_BY(mu_);
  // Last: its task, which reads the fields above, ends first.
  core::TaskGroup task_;
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_CHILD_WATCHER_H_
