#include "bus/v1/listener.h"

#include <exception>
#include <utility>

#include "bus/saferecv/saferecv.h"
#include "bus/v1/socket.h"
#include "core/thread_name.h"

namespace kelmoria::bus::v1 {

Listener::~Listener() {
  Stop();
  Finish();
}

core::Error Listener::Start(core::BusSocketPtr socket, Handlers handlers, Options options) {
  {
    core::MutexLock lock(mu_);
    if (started_) return core::Error("listener already started");
    started_ = true;
  }
  socket_ = std::move(socket);
  handlers_ = std::move(handlers);
  options_ = std::move(options);
  if (options_.clock == nullptr) options_.clock = &core::RealClock();
  auto fail = [&](core::Error err) {
    (void)socket_->Close();
    core::MutexLock lock(mu_);
    stopping_ = true;
    finished_ = true;
    return err;
  };
  if (core::Error err = socket_->SetRecvDeadline(std::chrono::nanoseconds::zero())) {
    return fail(err);
  }
  nng_ = dynamic_cast<NngSocket*>(socket_.get());
  if (nng_ != nullptr) {
    if (int rv = nng_aio_alloc(&aio_, &Listener::OnReceived, this); rv != 0) {
      aio_ = nullptr;
      return fail(FromNng(rv));
    }
    nng_aio_set_timeout(aio_, NNG_DURATION_INFINITE);
  }
  if (options_.also_stop.stop_possible()) {
    // Runs at once when the token has stopped already: the first receive
    // then finds the socket closed.
    on_also_stop_.emplace(options_.also_stop,
                          std::function<void()>([s = socket_] { (void)s->Close(); }));
  }
  if (nng_ != nullptr) {
    Receive();
    return core::Error();
  }
  core::MutexLock lock(mu_);
  running_ = true;
  task_ = core::StartNamedThread(options_.task_name,
                                 [this, stop = stop_.get_token()] { RunLoop(stop); });
  return core::Error();
}

void Listener::Stop() {
  bool first;
  bool self;
  {
    core::MutexLock lock(mu_);
    if (!started_) return;
    first = !stopping_;
    stopping_ = true;
    queue_.clear();
    self = task_.joinable() && task_.get_id() == std::this_thread::get_id();
  }
  if (first) {
    stop_.request_stop();
    // Ends the receive under way: its completion sees the socket closed,
    // and every later start is refused by the socket's close guard.
    if (socket_) (void)socket_->Close();
  }
  // A handler stopping its own listener cannot wait for itself; the task
  // leaves once the handler returns, and the destructor joins it.
  if (!self) Finish();
}

void Listener::Finish() {
  std::jthread task;
  {
    core::MutexLock lock(mu_);
    if (!started_ || finished_) return;
    task = std::move(task_);
  }
  on_also_stop_.reset();
  // The task may still start a receive (after a pause, or when the queue
  // drains) until it ends; the socket is closed, so that start is refused
  // or aborted, and no new task starts once stopping.
  if (task.joinable()) task.join();
  if (aio_ != nullptr) {
    // Waits for a completion that is running.
    nng_aio_free(aio_);
    aio_ = nullptr;
  }
  core::MutexLock lock(mu_);
  finished_ = true;
}

void Listener::OnReceived(void* arg) { static_cast<Listener*>(arg)->Received(); }

void Listener::Receive() {
  // Never waits for the close guard: this runs in nng's completion too, and
  // nng_close waits for a running completion.
  bool started = nng_->guard().TryUse([&] { nng_recv_aio(nng_->raw(), aio_); });
  if (started) return;
  std::jthread done;
  {
    core::MutexLock lock(mu_);
    Push(Item{Kind::kClosed, {}, core::ErrSocketClosed()}, done);
  }
}

void Listener::Received() {
  const int rv = nng_aio_result(aio_);
  Item item{Kind::kFrame, {}, {}};
  // Received all the same when the receive failed with it.
  if (nng_msg* msg = TakeReceived(aio_)) {
    try {
      item.frame = TakeText(msg);
    } catch (...) {
      item = Item{Kind::kError, {}, saferecv::ErrRecvPanic()};
    }
  } else if (rv == NNG_ECLOSED || rv == NNG_ECANCELED) {
    item = Item{Kind::kClosed, {}, core::ErrSocketClosed()};
  } else {
    item = Item{Kind::kError, {}, FromNng(rv, NngOp::kRecv)};
  }
  const bool frame = item.kind == Kind::kFrame;
  bool again = false;
  std::jthread done;  // joined after the lock is released
  {
    core::MutexLock lock(mu_);
    if (!Push(std::move(item), done)) return;
    if (frame) {
      again = queue_.size() < kMaxQueued;
      paused_ = !again;
    }
  }
  // After an error the task receives again once it has paused; after a
  // close nothing more comes.
  if (again) Receive();
}

bool Listener::Push(Item item, std::jthread& done) {
  if (stopping_) return false;
  queue_.push_back(std::move(item));
  if (running_) return true;
  running_ = true;
  done = std::move(task_);
  try {
    task_ = core::StartNamedThread(options_.task_name,
                                   [this, stop = stop_.get_token()] { RunTask(stop); });
  } catch (const std::exception&) {
    // No thread to be had: the item waits for the next push to try again.
    running_ = false;
  }
  return true;
}

void Listener::RunTask(std::stop_token stop) {
  core::MutexLock lock(mu_);
  while (!stopping_ && !queue_.empty()) {
    Item item = std::move(queue_.front());
    queue_.pop_front();
    const bool resume = paused_;
    paused_ = false;
    lock.Unlock();
    if (resume) Receive();
    switch (item.kind) {
      case Kind::kFrame:
        handlers_.on_frame(std::move(item.frame));
        break;
      case Kind::kError:
        if (handlers_.on_error) handlers_.on_error(item.error);
        // A socket that keeps failing must not turn into a spin.
        if (options_.clock->SleepFor(options_.error_pause, stop)) Receive();
        break;
      case Kind::kClosed:
        if (handlers_.on_closed) handlers_.on_closed();
        break;
    }
    lock.Lock();
  }
  running_ = false;
}

void Listener::RunLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto frame = saferecv::Recv(*socket_, *options_.clock);
    if (stop.stop_requested()) break;
    if (frame) {
      handlers_.on_frame(std::move(*frame));
    } else if (frame.error().Is(core::ErrSocketClosed())) {
      if (handlers_.on_closed) handlers_.on_closed();
      break;
    } else {
      if (handlers_.on_error) handlers_.on_error(frame.error());
      options_.clock->SleepFor(options_.error_pause, stop);
    }
  }
  core::MutexLock lock(mu_);
  running_ = false;
}

}  // namespace kelmoria::bus::v1
