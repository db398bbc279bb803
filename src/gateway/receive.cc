// The Receive stream, fed by the subscriptions (gateway/subscriptions.h).
//
// One task per Receive call takes messages from the gateway's receive queue
// and writes them to the plugin one at a time, each write bounded. The
// reactor only records gRPC's reactions; the task alone starts writes and
// finishes the call, so the reactor is never touched after Finish.
#include <fmt/format.h>

#include <utility>

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "core/thread_name.h"
#include "gateway/helpers.h"
#include "gateway/plugin_grpc_server.h"
#include "gateway/service.h"
#include "logging/operational.h"

namespace kelmoria::gateway {

namespace v1 = ::plugin::v1;

struct PluginGRPCServer::ReceiveShared {
  core::Mutex mu;
  core::CondVar cv;  // a write completed, or the call was cancelled
  bool write_pending KELMORIA_GUARDED_BY(mu) = false;
  bool write_ok KELMORIA_GUARDED_BY(mu) = false;
  bool cancelled KELMORIA_GUARDED_BY(mu) = false;
  // The message being written; gRPC reads it until the write completes.
  std::shared_ptr<const v1::BusMessage> in_flight KELMORIA_GUARDED_BY(mu);
  // Requested when the call is cancelled, so queue waits end with it.
  std::stop_source cancel;
};

class PluginGRPCServer::ReceiveCall final : public grpc::ServerWriteReactor<v1::BusMessage> {
 public:
  explicit ReceiveCall(std::shared_ptr<ReceiveShared> shared) : s_(std::move(shared)) {}

  void OnWriteDone(bool ok) override {
    {
      core::MutexLock lock(s_->mu);
      s_->write_pending = false;
      s_->write_ok = ok;
      s_->in_flight.reset();
    }
    s_->cv.NotifyAll();
  }
  void OnCancel() override {
    {
      core::MutexLock lock(s_->mu);
      s_->cancelled = true;
    }
    s_->cancel.request_stop();
    s_->cv.NotifyAll();
  }
  // The last reaction; the shared state lives on with the task.
  void OnDone() override { delete this; }

 private:
  const std::shared_ptr<ReceiveShared> s_;
};

grpc::ServerWriteReactor<v1::BusMessage>* PluginGRPCServer::Service::Receive(
    grpc::CallbackServerContext* context, const v1::ReceiveRequest* request) {
  using Finished = internal::FinishedReactor<grpc::ServerWriteReactor<v1::BusMessage>>;
  if (auto refused = internal::CheckInboundSize(request->ByteSizeLong()))
    return new Finished(*refused);
  auto name = g_.Authenticate(internal::CredentialsOf(*context));
  if (!name) {
    logging::LogDegradation(g_.logger_, "plugin receive stream authentication rejected",
                            "plugin credentials were invalid or unavailable",
                            "stream request was rejected; restart or re-register the plugin",
                            "plugin receive stream authentication failure details", name.error());
    return new Finished(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, name.error().Message()));
  }
  g_.logger_.Debug("authenticated receive stream opened", {{"plugin_name", *name}});

  ReceiveQueue queue(kReceiveQueueCapacity);
  ReceiveCall* call = nullptr;
  core::Error spawn_failed;
  bool already_active = false;
  {
    core::WriterMutexLock lock(g_.mu_);
    already_active = g_.receive_chan_.has_value();
    if (!already_active) {
      // Started before the queue is installed, so a failed start leaves the
      // subscriptions as they were. The task takes mu_ only in its teardown.
      auto shared = std::make_shared<ReceiveShared>();
      call = new ReceiveCall(shared);
      PluginGRPCServer& gateway = g_;
      spawn_failed =
          g_.tasks_.Spawn(core::ThreadName("gw-recv", core::InstanceTag(g_.plugin_id_)),
                          [&gateway, call, shared, queue, name = *name](std::stop_token) {
                            gateway.RunReceive(call, shared, queue, name);
                          });
      if (!spawn_failed) {
        g_.receive_chan_ = queue;
        g_.subs_.Attach(queue);
      }
    }
  }
  if (already_active) {
    g_.logger_.Debug("receive stream already active for this server instance",
                     {{"plugin_name", *name}});
    return new Finished(
        grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "Receive stream already active"));
  }
  if (spawn_failed) {
    delete call;
    internal::LogNotStarted(g_.logger_, "receive stream", spawn_failed, {{"plugin_name", *name}});
    return new Finished(internal::NotStarted("receive stream", spawn_failed));
  }
  return call;
}

void PluginGRPCServer::RunReceive(ReceiveCall* call, std::shared_ptr<ReceiveShared> s,
                                  ReceiveQueue queue, std::string plugin_name) {
  logger_.Debug("receive stream ready, waiting for messages from subscriptions",
                {{"plugin_name", plugin_name}});
  // Queue waits end with the gateway's stop or the call's cancellation.
  std::stop_source wake;
  std::stop_callback on_stop(ctx_.StopToken(), [&wake] { wake.request_stop(); });
  std::stop_callback on_cancel(s->cancel.get_token(), [&wake] { wake.request_stop(); });

  const grpc::Status stopping(grpc::StatusCode::CANCELLED, "server stopping");
  auto ended = [&]() -> std::optional<grpc::Status> {
    if (ctx_.Done()) {
      logger_.Debug("receive stream server context done (stop called)",
                    {{"plugin_name", plugin_name}});
      return stopping;
    }
    bool cancelled;
    {
      core::MutexLock lock(s->mu);
      cancelled = s->cancelled;
    }
    if (cancelled) {
      logger_.Debug("receive stream context done",
                    {{"plugin_name", plugin_name}, {"reason", core::ErrCanceled()}});
      return grpc::Status(grpc::StatusCode::CANCELLED, core::ErrCanceled().Message());
    }
    return std::nullopt;
  };

  grpc::Status status;
  while (true) {
    std::optional<std::shared_ptr<const v1::BusMessage>> msg = queue.Recv(wake.get_token());
    if (!msg) {
      status = ended().value_or(stopping);
      break;
    }
    const size_t size = (*msg)->ByteSizeLong();
    if (size > plugin::kMaxMessageBytes) {
      // One message too large for the plugin must not cost it the stream
      // (a write over the limit would end the whole call): drop it alone.
      uint64_t total = ++dropped_oversized_;
      logger_.Warn(
          "dropping bus message over the plugin message limit",
          {{"reason", "bus message exceeds the plugin message-size ceiling"},
           {"action", "message was discarded; reduce the size of messages published to plugins"},
           {"plugin_name", plugin_name},
           {"exchange", (*msg)->exchange()},
           {"topic", (*msg)->topic()},
           {"observed_bytes", static_cast<uint64_t>(size)},
           {"limit_bytes", static_cast<uint64_t>(plugin::kMaxMessageBytes)},
           {"dropped_oversized_total", total}});
      continue;
    }

    {
      core::MutexLock lock(s->mu);
      s->in_flight = *msg;
      s->write_pending = true;
    }
    call->StartWrite(msg->get());
    core::MutexLock lock(s->mu);
    bool done = s->cv.WaitFor(
        lock, options_.receive_send_timeout,
        [&] {
          s->mu.AssertHeld();
          return !s->write_pending;
        },
        wake.get_token());
    if (done) {
      if (s->write_ok) continue;
      lock.Unlock();
      status = ended().value_or(
          grpc::Status(grpc::StatusCode::INTERNAL, "Failed to send message: stream write failed"));
      if (status.error_code() == grpc::StatusCode::INTERNAL) {
        logger_.Error(
            "error sending message via receive stream",
            {{"plugin_name", plugin_name}, {"error", std::string("stream write failed")}});
      }
      break;
    }
    lock.Unlock();
    if (auto why = ended()) {
      status = *why;
      break;
    }
    // The write stays with gRPC until the plugin reads or the call goes;
    // Finish below is legal with it outstanding.
    logger_.Error("receive stream send lane wedged; resetting stream",
                  {{"plugin_name", plugin_name}});
    status = grpc::Status(grpc::StatusCode::ABORTED, "receive stream send wedged; stream reset");
    break;
  }

  TeardownReceive(plugin_name);
  call->Finish(status);
}

void PluginGRPCServer::TeardownReceive(const std::string& plugin_name) {
  core::WriterMutexLock lock(mu_);
  logger_.Debug("cleaning up receive stream resources", {{"plugin_name", plugin_name}});
  if (receive_chan_) {
    ReceiveQueue queue = *receive_chan_;
    receive_chan_.reset();
    // Forwarders still holding the queue then fail instead of leaving a
    // message in a queue nobody reads.
    queue.Close();
    uint64_t dropped = 0;
    while (queue.TryRecv()) ++dropped;
    if (dropped > 0) {
      uint64_t total = teardown_dropped_buffered_ += dropped;
      logger_.Warn(
          "receive stream teardown abandoned buffered bus messages",
          {{"reason", "stream closed before buffered local bus messages were delivered"},
           {"action",
            "messages were discarded; reconnect the plugin stream and inspect consumer throughput"},
           {"plugin_name", plugin_name},
           {"dropped_count", dropped},
           {"dropped_teardown_total", total}});
    }
  }
  // Under mu_, so a Receive that follows attaches only subscriptions made
  // after this one's.
  subs_.EndAll(plugin_name);
  logger_.Debug("receive stream cleanup complete", {{"plugin_name", plugin_name}});
}

}  // namespace kelmoria::gateway
