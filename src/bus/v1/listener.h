// Listener: runs a handler for each frame of one subscription socket, with
// no thread of its own while nothing arrives.
//
// On a socket this package made, the receive is an nng operation whose
// completion (on one of nng's own threads) queues the frame and starts the
// next receive; a task named `task_name` runs the handlers one after the
// other, in the order the frames came, and leaves when the queue is empty.
// So a handler may wait (a bus request, a lock held by long work) without
// holding up nng's threads, and a quiet listener costs no thread and no
// wake-up. At most kMaxQueued frames wait for the handler; past that the
// receive pauses and the socket's own queue holds (and drops) frames, as it
// did when one task received and handled in turn. Any other socket (a
// test's stand-in) is served by that named task receiving in a loop.
//
// A receive error other than the socket's close goes to `on_error` on the
// task, which then pauses `error_pause` on `clock` before it receives again.
// A socket closed by anyone but Stop (the bus, the `also_stop` token) ends
// the listening: `on_closed` runs on the task, nothing more arrives.
//
// Thread safety: Start and Stop come from the owner's threads; Stop may also
// come from inside a handler, where it does not wait. The handlers of one
// listener never run at once. The listener must not be destroyed by its
// own handler.
#ifndef KELMORIA_BUS_V1_LISTENER_H_
#define KELMORIA_BUS_V1_LISTENER_H_

#include <nng/nng.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/bus_socket.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"

namespace kelmoria::bus::v1 {

class NngSocket;

class Listener {
 public:
  // Frames received and not yet handled before the receive pauses.
  static constexpr size_t kMaxQueued = 128;

  struct Handlers {
    std::function<void(std::string frame)> on_frame;             // required
    std::function<void(const core::Error&)> on_error = nullptr;  // optional
    std::function<void()> on_closed = nullptr;                   // optional
  };
  struct Options {
    std::string task_name = "bus-listen";
    core::Clock* clock = &core::RealClock();
    std::chrono::nanoseconds error_pause = std::chrono::seconds(1);
    // Stopping it closes the socket, which ends the listening as a close
    // by anyone else does (`on_closed`). Never waits.
    std::stop_token also_stop = {};
  };

  Listener() = default;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Takes `socket` (its receives wait with no deadline from here on) and
  // starts listening. Errors: "listener already started", the socket's own
  // when its receive deadline cannot be cleared, and nng's allocation
  // failure; on an error (but the first) the socket is closed.
  core::Error Start(core::BusSocketPtr socket, Handlers handlers, Options options);

  // Closes the socket, drops frames not yet handled and waits for a
  // running handler (not when called from inside one). Idempotent.
  void Stop();

 private:
  enum class Kind { kFrame, kError, kClosed };
  struct Item {
    Kind kind;
    std::string frame;
    core::Error error;
  };

  static void OnReceived(void* arg);
  void Received();
  // Starts the next receive unless stopping; called with no receive under
  // way.
  void Receive();
  // Queues `item` and starts the task if none runs, handing the task that
  // left before to `done` for the caller to join outside the lock. False
  // when stopping.
  bool Push(Item item, std::jthread& done) KELMORIA_REQUIRES(mu_);
  void RunTask(std::stop_token stop);
  void RunLoop(std::stop_token stop);  // for sockets of other makes
  void Finish();                       // joins the task and frees the aio

  core::BusSocketPtr socket_;
  NngSocket* nng_ = nullptr;  // socket_ when this package made it
  Handlers handlers_;
  Options options_;
  nng_aio* aio_ = nullptr;  // the one receive, owned by whoever started it
  std::optional<std::stop_callback<std::function<void()>>> on_also_stop_;

  core::Mutex mu_;
  bool started_ KELMORIA_GUARDED_BY(mu_) = false;
  bool stopping_ KELMORIA_GUARDED_BY(mu_) = false;
  bool finished_ KELMORIA_GUARDED_BY(mu_) = false;
  bool running_ KELMORIA_GUARDED_BY(mu_) = false;  // the task is between items
  bool paused_ KELMORIA_GUARDED_BY(mu_) = false;   // the queue was full
  std::deque<Item> queue_ KELMORIA_GUARDED_BY(mu_);
  std::stop_source stop_;  // ends a task's error pause
  // The task that runs the handlers; once it has left, it is joined when
  // the next one starts (it does nothing after it leaves the lock).
  std::jthread task_ KELMORIA_GUARDED_BY(mu_);
};

}  // namespace kelmoria::bus::v1

#endif  // KELMORIA_BUS_V1_LISTENER_H_
