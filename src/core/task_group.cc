#include "core/task_group.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/testing/spawn_fault.h"
#include "core/thread_name.h"

namespace kelmoria::core {

namespace {
// The test seam's rule, if any; read on every spawn, so it is an atomic
// pointer rather than a lock every task start would pay for.
std::atomic<const testing::SpawnFaultRule*> spawn_fault_rule{nullptr};
}  // namespace

namespace testing {
ScopedSpawnFault::ScopedSpawnFault(SpawnFaultRule rule) : rule_(std::move(rule)) {
  spawn_fault_rule.store(&rule_, std::memory_order_release);
}
ScopedSpawnFault::~ScopedSpawnFault() {
  spawn_fault_rule.store(nullptr, std::memory_order_release);
}
}  // namespace testing

Error TaskGroup::Spawn(std::string name, std::function<void(std::stop_token)> fn) {
  if (const testing::SpawnFaultRule* rule = spawn_fault_rule.load(std::memory_order_acquire);
      rule != nullptr && (*rule)(name)) {
    return Errorf("cannot start task {}: {}", name,
                  std::make_error_code(std::errc::resource_unavailable_try_again).message());
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
  try {
    thread = std::jthread([this, name, fn = std::move(fn), done](std::stop_token stop) {
      SetCurrentThreadName(name);
      fn(stop);
      // On its way out each task joins those that left before it, so a group
      // that spawns nothing more keeps at most one finished thread (with its
      // stack) unjoined, not every one since its last Spawn.
      MutexLock lock(mu_);
      ReapLocked();
      done->store(true, std::memory_order_release);
      finished_.NotifyAll();
    });
  } catch (const std::system_error& e) {
    return Errorf("cannot start task {}: {}", name, e.what());
  }
  MutexLock lock(mu_);
  ReapLocked();
  tasks_.push_back(Task{std::move(thread), std::move(done), std::move(name)});
  return Error();
}

void TaskGroup::ReapLocked() {
  // A thread whose flag is set has left its function; joining it only
  // waits for its exit, which cannot take long.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load(std::memory_order_acquire) &&
        it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::string> TaskGroup::WaitForEndLocked(MutexLock& lock,
                                                     const std::vector<Task>& joining,
                                                     Clock::MonoTime deadline) {
  auto ended = [&joining] {
    return std::all_of(joining.begin(), joining.end(),
                       [](const Task& t) { return t.done->load(std::memory_order_acquire); });
  };
  std::vector<std::string> late;
  if (finished_.WaitUntil(lock, *report_.clock, deadline, ended)) return late;
  for (const Task& t : joining) {
    if (!t.done->load(std::memory_order_acquire)) late.push_back(t.name);
  }
  return late;
}

void TaskGroup::JoinAll() {
  const auto self = std::this_thread::get_id();
  bool reported = !report_.late;
  const Clock::MonoTime deadline =
      reported ? Clock::MonoTime() : report_.clock->SteadyNow() + report_.bound;
  while (true) {
    std::vector<Task> joining;
    std::vector<std::string> late;
    {
      MutexLock lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        it->thread.request_stop();
        if (it->thread.get_id() == self) {
          ++it;
          continue;
        }
        joining.push_back(std::move(*it));
        it = tasks_.erase(it);
      }
      if (!joining.empty() && !reported) late = WaitForEndLocked(lock, joining, deadline);
    }
    if (!late.empty()) {
      reported = true;
      report_.late(late);
    }
    if (joining.empty()) return;
    // Tasks may spawn others while they end; the loop picks those up too.
    for (Task& t : joining) t.thread.join();
  }
}

size_t TaskGroup::Size() const {
  MutexLock lock(mu_);
  return tasks_.size();
}

}  // namespace kelmoria::core
