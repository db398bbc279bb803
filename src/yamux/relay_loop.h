// The event loop that every gRPC relay of the process shares: one thread
// ("ymx-relay") runs the posted tasks in order and, on POSIX systems, calls
// the handlers of the sockets it watches. Relays and the serving of
// accepted streams do their work here in short steps that never wait, so a
// process with many plugins (or a plugin with many connections) holds one
// thread for all its relays instead of two per connection.
//
// What may wait goes elsewhere: writes into a yamux session's pipe go
// through that session's own control thread (Stream::WriteSome), so a peer
// that reads slowly holds back only its own streams.
//
// Windows has no descriptor readiness for this loop to wait on; there it
// runs posted tasks only, and the relays keep a thread per direction.
//
// Thread safety: Post and RunAndWait from any thread; Watch and Unwatch on
// the loop thread only (from a posted task or a handler).
#ifndef KELMORIA_YAMUX_RELAY_LOOP_H_
#define KELMORIA_YAMUX_RELAY_LOOP_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace kelmoria::yamux {

class RelayLoop {
 public:
  using Task = std::function<void()>;

  // The process's loop, started on first use and stopped at exit (by then
  // every relay has ended).
  static RelayLoop& Shared();

  RelayLoop();
  // Stops the thread; tasks not run yet are dropped.
  ~RelayLoop();
  RelayLoop(const RelayLoop&) = delete;
  RelayLoop& operator=(const RelayLoop&) = delete;

  // Runs `task` on the loop thread after the tasks posted before it.
  void Post(Task task);
  // Runs `task` on the loop thread and returns once it ran; on the loop
  // thread itself it runs at once.
  void RunAndWait(const Task& task);
  bool InLoop() const;

#ifndef _WIN32
  // Watches `fd`, edge-triggered, for input, room for output, hang-up and
  // error; `on_ready` runs on the loop thread after each change. An
  // event already under way for an fd that was unwatched (or whose number
  // was reused) may still reach the handler watching it now, so handlers
  // must tolerate a wake-up with nothing to do.
  core::Error Watch(int fd, Task on_ready);
  void Unwatch(int fd);
#endif

 private:
  void Run();
  // Takes the posted tasks; false once the loop stops.
  bool TakeTasks(std::vector<Task>* tasks);

  core::Mutex mu_;  // guards tasks_ and stopping_
  std::vector<Task> tasks_ KELMORIA_GUARDED_BY(mu_);
  bool stopping_ KELMORIA_GUARDED_BY(mu_) = false;
#ifdef _WIN32
  core::CondVar cv_;  // tasks_ or stopping_ changed
#else
  int epoll_fd_ = -1;
  int wake_fd_ = -1;                               // an eventfd: readable while tasks wait
  std::map<int, std::shared_ptr<Task> > watched_;  // loop thread only
#endif
  std::jthread thread_;
};

}  // namespace kelmoria::yamux

#endif  // KELMORIA_YAMUX_RELAY_LOOP_H_
