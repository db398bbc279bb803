#include "rpc/plugin_stream_state.h"

#include <atomic>
#include <utility>

#include "core/thread_name.h"
#include "plugin/plugin.pb.h"

namespace kelmoria::rpc {

const core::Error& ErrStreamWedged() { return core::ErrPluginStreamWedged(); }

const core::Error& ErrStreamBusy() {
  static const core::Error* err =
      new core::Error("plugin rpc stream busy: send slot unavailable within deadline");
  return *err;
}

uint64_t NextStreamID() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

PluginStreamState::PluginStreamState(std::shared_ptr<core::PluginRpcStream> stream, uint64_t id,
                                     StreamLaneBounds bounds)
    : stream_(std::move(stream)), id_(id), bounds_(bounds) {}

PluginStreamState::~PluginStreamState() {
  sender_.request_stop();
  if (sender_.joinable()) sender_.join();
}

core::Error PluginStreamState::Send(const plugin::v1::RpcCall& call) {
  if (wedged_.IsClosed()) return ErrStreamWedged();

  core::Channel<core::Error> result(1);
  bool start_here = false;
  {
    core::MutexLock lock(lane_->mu);
    if (lane_->slot_taken || !lane_->waiters.empty()) {
      // Wait in line: the slot is handed to the longest waiter, and only it
      // is woken. Waking every waiter on each release (hundreds when many
      // answers are due at once) costs so much on a busy machine that
      // answers timed out in the queue while the stream kept moving.
      Waiter me;
      lane_->waiters.push_back(&me);
      const bool granted = me.cv.WaitFor(
          lock, bounds_.slot_timeout, [&] { return me.granted; }, wedged_.Token());
      if (!granted) {
        std::erase(lane_->waiters, &me);
        return wedged_.IsClosed() ? ErrStreamWedged() : ErrStreamBusy();
      }
    } else {
      lane_->slot_taken = true;
    }
    // A wedged lane is useless even when the slot came free at the same time.
    if (wedged_.IsClosed()) {
      lane_->ReleaseLocked();
      return ErrStreamWedged();
    }
    start_here = starts_sends_;
    if (!start_here) HandToSenderLocked(call, result);
  }

  if (start_here) {
    // The lane is held by this Send: the completion passes it on, also when
    // it comes after this Send gave up.
    const bool started = stream_->StartSend(call, [lane = lane_, result](core::Error err) mutable {
      {
        core::MutexLock lock(lane->mu);
        lane->ReleaseLocked();
      }
      result.TrySend(std::move(err));
    });
    if (!started) {
      core::MutexLock lock(lane_->mu);
      starts_sends_ = false;
      HandToSenderLocked(call, result);
    }
  }

  std::optional<core::Error> sent = result.RecvFor(bounds_.send_timeout);
  if (!sent) {
    MarkWedged();
    return ErrStreamWedged();
  }
  return *sent;
}

void PluginStreamState::Lane::ReleaseLocked() {
  if (waiters.empty()) {
    slot_taken = false;
    return;
  }
  // The slot passes straight on; it never looks free to a newcomer meanwhile.
  Waiter* next = waiters.front();
  waiters.pop_front();
  next->granted = true;
  // Under the lock: the waiter cannot leave (and destroy its cv) before
  // it takes the lock again.
  next->cv.NotifyOne();
}

void PluginStreamState::HandToSenderLocked(const plugin::v1::RpcCall& call,
                                           core::Channel<core::Error> result) {
  if (!sender_.joinable())
    sender_ = core::StartNamedThread("rpc-send", [this](std::stop_token stop) { RunSender(stop); });
  // The caller's call may be gone by the time a slow stream takes it.
  job_.emplace(Job{std::make_shared<const plugin::v1::RpcCall>(call), std::move(result)});
  cv_.NotifyAll();
}

void PluginStreamState::RunSender(std::stop_token stop) {
  core::MutexLock lock(lane_->mu);
  while (true) {
    if (!cv_.Wait(lock, stop, [&] {
          lane_->mu.AssertHeld();
          return job_.has_value();
        }))
      return;
    Job job = std::move(*job_);
    job_.reset();
    lock.Unlock();

    core::Error err = stream_->Send(*job.call);

    lock.Lock();
    lane_->ReleaseLocked();
    lock.Unlock();
    // Nobody reads this once the Send gave up; the queue holds it and drops it.
    job.result.TrySend(std::move(err));
    lock.Lock();
  }
}

}  // namespace kelmoria::rpc
