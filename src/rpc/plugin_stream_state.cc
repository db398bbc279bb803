#include "rpc/plugin_stream_state.h"

#include <atomic>
#include <utility>

#include "plugin/plugin.pb.h"

namespace kelmoria::rpc {

const core::Error& ErrStreamWedged() { return core::ErrPluginStreamWedged(); }

const core::Error& ErrStreamBusy() {
  static const core::Error* err = new core::Error("plugin rpc stream busy: send slot unavailable within deadline");
  return *err;
}

uint64_t NextStreamID() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

PluginStreamState::PluginStreamState(std::shared_ptr<core::PluginRpcStream> stream, uint64_t id,
                                     StreamLaneBounds bounds)
    : stream_(std::move(stream)), id_(id), bounds_(bounds) {
  sender_ = std::jthread([this](std::stop_token stop) { RunSender(stop); });
}

PluginStreamState::~PluginStreamState() {
  sender_.request_stop();
  if (sender_.joinable()) sender_.join();
}

core::Error PluginStreamState::Send(const plugin::v1::RpcCall& call) {
  if (wedged_.IsClosed()) return ErrStreamWedged();

  core::Channel<core::Error> result(1);
  {
    std::unique_lock lock(mu_);
    bool free = cv_.wait_for(lock, wedged_.Token(), bounds_.slot_timeout, [&] { return !slot_taken_; });
    // A wedged lane is useless even when the slot came free at the same time.
    if (wedged_.IsClosed()) return ErrStreamWedged();
    if (!free) return ErrStreamBusy();
    slot_taken_ = true;
    // The caller's call may be gone by the time a slow stream takes it.
    job_.emplace(Job{std::make_shared<const plugin::v1::RpcCall>(call), result});
  }
  cv_.notify_all();

  std::optional<core::Error> sent = result.RecvFor(bounds_.send_timeout);
  if (!sent) {
    MarkWedged();
    return ErrStreamWedged();
  }
  return *sent;
}

void PluginStreamState::RunSender(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    if (!cv_.wait(lock, stop, [&] { return job_.has_value(); })) return;
    Job job = std::move(*job_);
    job_.reset();
    lock.unlock();

    core::Error err = stream_->Send(*job.call);

    lock.lock();
    slot_taken_ = false;
    lock.unlock();
    cv_.notify_all();
    // Nobody reads this once the Send gave up; the queue holds it and drops it.
    job.result.TrySend(std::move(err));
    lock.lock();
  }
}

}  // namespace kelmoria::rpc
