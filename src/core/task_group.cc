#include "core/task_group.h"

#include <utility>
#include <vector>

#include "core/thread_name.h"

namespace kelmoria::core {

void TaskGroup::Spawn(std::string name, std::function<void(std::stop_token)> fn) {
  Spawn([name = std::move(name), fn = std::move(fn)](std::stop_token stop) {
    SetCurrentThreadName(name);
    fn(std::move(stop));
  });
}

void TaskGroup::Spawn(std::function<void(std::stop_token)> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([this, fn = std::move(fn), done](std::stop_token stop) {
    fn(stop);
    // On its way out each task joins those that left before it, so a group
    // that spawns nothing more keeps at most one finished thread (with its
    // stack) unjoined, not every one since its last Spawn.
    std::lock_guard lock(mu_);
    ReapLocked();
    done->store(true, std::memory_order_release);
  });
  std::lock_guard lock(mu_);
  ReapLocked();
  tasks_.push_back(Task{std::move(thread), std::move(done)});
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

void TaskGroup::JoinAll() {
  const auto self = std::this_thread::get_id();
  while (true) {
    std::vector<std::jthread> joining;
    {
      std::lock_guard lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        it->thread.request_stop();
        if (it->thread.get_id() == self) {
          ++it;
          continue;
        }
        joining.push_back(std::move(it->thread));
        it = tasks_.erase(it);
      }
    }
    if (joining.empty()) return;
    // Tasks may spawn others while they end; the loop picks those up too.
    for (auto& t : joining) t.join();
  }
}

size_t TaskGroup::Size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace kelmoria::core
