// TaskGroup: an owner's background tasks (a gateway's heartbeat and stream
// loops, a module's listeners and workers), each a std::jthread that the
// group owns until it is joined. A finishing task joins those that finished
// before it, and Spawn joins every finished one, so a long-lived owner does
// not collect dead threads (at most the last one to finish waits).
//
// Thread-safe: Spawn and JoinAll may be called from any thread, also from a
// task of the group; JoinAll never joins the calling thread itself.
#ifndef KELMORIA_CORE_TASK_GROUP_H_
#define KELMORIA_CORE_TASK_GROUP_H_

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace kelmoria::core {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { JoinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a new thread. The stop token is requested by JoinAll
  // before it joins. The thread names itself `name` first (see
  // core/thread_name.h); without a name, `fn` names it.
  void Spawn(std::string name, std::function<void(std::stop_token)> fn);
  void Spawn(std::function<void(std::stop_token)> fn);

  // Requests stop of every task and joins all of them but the caller.
  void JoinAll();

  // Tasks started and not yet joined (finished ones included).
  size_t Size() const;

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked();

  // Guards tasks_. Only threads that already left their function are
  // joined under it (by the reaping in Spawn and at each task's end), which
  // takes no time.
  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_TASK_GROUP_H_
