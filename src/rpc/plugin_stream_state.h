// PluginStreamState: the RpcManager's record of one plugin's RPC stream and
// the handle through which the manager's requests and the gateway's answers
// are sent on it.
//
// Sends go through a single send lane: at most one stream send runs at a
// time. Both the wait for the lane (the slot bound) and the send itself (the
// send bound) are bounded, 10 s each by default, so a plugin that stops
// reading holds up only the sends meant for it. Sends waiting for the lane
// take it in the order they came. A send over its bound raises
// the wedge signal once; from then on every Send fails at once.
//
// Thread-safe: any number of tasks may call Send at once. A stream that can
// start a send without blocking (PluginRpcStream::StartSend) is sent on by
// the Send holding the lane itself, and the stream's completion hands the
// lane on: no thread of the handle's own sits between a caller and the
// transport. Any other stream gets one sender task, started at its first
// send, that performs the stream sends; it outlives a Send that gave up on
// it. Destroying the handle waits for such a blocking stream send in
// progress to return, so the stream's owner must be able to end a blocked
// send (by ending its call) without first dropping its handle, and the
// stream's own Send must never drop the last reference to the handle.
#ifndef KELMORIA_RPC_PLUGIN_STREAM_STATE_H_
#define KELMORIA_RPC_PLUGIN_STREAM_STATE_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

#include "core/channel.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/plugin_stream.h"
#include "core/signal.h"

namespace kelmoria::rpc {

// "plugin rpc stream wedged: send blocked beyond deadline" (the core's
// shared sentinel).
const core::Error& ErrStreamWedged();
// "plugin rpc stream busy: send slot unavailable within deadline"
const core::Error& ErrStreamBusy();

struct StreamLaneBounds {
  // How long a Send waits for the lane before it fails with ErrStreamBusy().
  std::chrono::nanoseconds slot_timeout = std::chrono::seconds(10);
  // How long a Send waits for the stream's send before the handle is wedged.
  std::chrono::nanoseconds send_timeout = std::chrono::seconds(10);
};

// The next stream id: one process-wide count from 1 that never repeats.
uint64_t NextStreamID();

class PluginStreamState : public core::PluginStreamHandle {
 public:
  // `stream` must not be null; the handle shares it with the gateway.
  PluginStreamState(std::shared_ptr<core::PluginRpcStream> stream, uint64_t id,
                    StreamLaneBounds bounds = {});
  ~PluginStreamState() override;

  PluginStreamState(const PluginStreamState&) = delete;
  PluginStreamState& operator=(const PluginStreamState&) = delete;

  // No error when the stream took the call; ErrStreamWedged() when the handle
  // was wedged before or while waiting, or this send ran over its bound;
  // ErrStreamBusy() when the lane stayed taken for the slot bound; otherwise
  // the stream's own error, unchanged. Returns within both bounds together.
  core::Error Send(const plugin::v1::RpcCall& call) override;
  uint64_t StreamID() const override { return id_; }
  core::Signal Wedged() const override { return wedged_; }

 private:
  // One call handed to the sender task, with the queue that only the Send
  // that handed it reads.
  struct Job {
    std::shared_ptr<const plugin::v1::RpcCall> call;
    core::Channel<core::Error> result{1};
  };

  // A Send waiting in line for the slot.
  struct Waiter {
    core::CondVar cv;
    // The slot was handed to this waiter. Guarded by the mu of the lane it
    // waits in, which the analysis cannot name from here.
    bool granted = false;
  };

  // The slot and its line. Shared with the completions of started sends,
  // which may come after the handle is gone.
  struct Lane {
    // Also guards the handle's job_, starts_sends_ and sender_.
    core::Mutex mu;
    // True from a Send taking the lane until the stream's send of its call
    // returned and no waiter took it over.
    bool slot_taken KELMORIA_GUARDED_BY(mu) = false;
    // Sends waiting for the slot, longest first.
    std::deque<Waiter*> waiters KELMORIA_GUARDED_BY(mu);

    // Hands the slot to the longest waiter, or frees it.
    void ReleaseLocked() KELMORIA_REQUIRES(mu);
  };

  void MarkWedged() { wedged_.Close(); }
  // Hands the call to the sender task, starting it first if need be.
  void HandToSenderLocked(const plugin::v1::RpcCall& call, core::Channel<core::Error> result)
      KELMORIA_REQUIRES(lane_->mu);
  void RunSender(std::stop_token stop);

  const std::shared_ptr<core::PluginRpcStream> stream_;
  const uint64_t id_;
  const StreamLaneBounds bounds_;
  // Raised once, never lowered; its token also wakes Sends waiting for the lane.
  const core::Signal wedged_;

  const std::shared_ptr<Lane> lane_ = std::make_shared<Lane>();
  // Until the stream first refuses to start a send.
  bool starts_sends_ KELMORIA_GUARDED_BY(lane_->mu) = true;
  // The sender task waits on it for a job.
  core::CondVar cv_;
  // The call waiting for the sender task to pick it up.
  std::optional<Job> job_ KELMORIA_GUARDED_BY(lane_->mu);

  // Performs the stream sends of a stream that cannot start them; started
  // at the first such send, joined by the destructor.
  std::jthread sender_ KELMORIA_GUARDED_BY(lane_->mu);
};

}  // namespace kelmoria::rpc

#endif  // KELMORIA_RPC_PLUGIN_STREAM_STATE_H_
