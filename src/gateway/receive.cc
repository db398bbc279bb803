// The Receive stream and the subscription forwarders that feed it.
//
// One task per Receive call takes messages from the gateway's receive queue
// and writes them to the plugin one at a time, each write bounded. The
// reactor only records gRPC's reactions; the task alone starts writes and
// finishes the call, so the reactor is never touched after Finish.
#include <fmt/format.h>

#include <utility>

#include "bus/saferecv/saferecv.h"
#include "bus/v1/envelope.h"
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
  bool already_active = false;
  {
    core::WriterMutexLock lock(g_.mu_);
    already_active = g_.receive_chan_.has_value();
    if (!already_active) g_.receive_chan_ = queue;
  }
  if (already_active) {
    g_.logger_.Debug("receive stream already active for this server instance",
                     {{"plugin_name", *name}});
    return new Finished(
        grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "Receive stream already active"));
  }
  g_.receive_ready_.NotifyAll();

  auto shared = std::make_shared<ReceiveShared>();
  auto* call = new ReceiveCall(shared);
  PluginGRPCServer& gateway = g_;
  g_.tasks_.Spawn(core::ThreadName("gw-recv", core::InstanceTag(g_.plugin_id_)),
                  [&gateway, call, shared, queue, name = *name](std::stop_token) {
                    gateway.RunReceive(call, shared, queue, name);
                  });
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
  size_t listeners = 0;
  for (const auto& [exchange, topics] : sub_sockets_) listeners += topics.size();
  logger_.Debug("stopping",
                {{"plugin_name", plugin_name}, {"active_subscription_listeners", listeners}});
  for (auto& [exchange, topics] : sub_sockets_) {
    for (auto& [topic, info] : topics) {
      logger_.Debug("cleaning up subscription",
                    {{"plugin_name", plugin_name}, {"exchange", exchange}, {"topic", topic}});
      info.cancel();
      core::Error err = info.socket->Close();
      if (err && !err.Is(core::ErrSocketClosed())) {
        logger_.Error("error closing subscription handler", {{"plugin_name", plugin_name},
                                                             {"exchange", exchange},
                                                             {"topic", topic},
                                                             logging::Err(err)});
      }
    }
  }
  sub_sockets_.clear();
  logger_.Debug("receive stream cleanup complete", {{"plugin_name", plugin_name}});
}

void PluginGRPCServer::ForwardSubscriptionMessages(core::BusSocketPtr socket, core::Context ctx,
                                                   std::string exchange, std::string topic) {
  logger_.Trace("beginning to forward messages for", {{"exchange", exchange}, {"topic", topic}});
  // A socket without its forwarder is of no use to anyone: every way out
  // closes it (closing twice is harmless). This also releases the sockets
  // of a stopped gateway whose map Stop could not reach.
  struct Exit {
    PluginGRPCServer& g;
    const core::BusSocketPtr& socket;
    const std::string& exchange;
    const std::string& topic;
    ~Exit() {
      socket->Close();
      g.logger_.Trace("forwarder stopped for", {{"exchange", exchange}, {"topic", topic}});
    }
  } exit{*this, socket, exchange, topic};

  {
    core::ReaderMutexLock lock(mu_);
    if (!receive_ready_.Wait(lock, ctx.StopToken(), [&]() KELMORIA_REQUIRES_SHARED(mu_) {
          return receive_chan_.has_value();
        })) {
      logger_.Trace("forwarder cancelled while waiting for receive stream",
                    {{"exchange", exchange}, {"topic", topic}});
      return;
    }
  }
  logger_.Trace("receive stream ready, beginning to forward messages",
                {{"exchange", exchange}, {"topic", topic}});

  // The receive waits for the next message without a deadline: the end of
  // the subscription closes the socket, which ends the wait.
  std::stop_callback close_on_end(ctx.StopToken(), [&socket] { socket->Close(); });
  if (core::Error err = socket->SetRecvDeadline(std::chrono::nanoseconds(0))) {
    logging::LogDegradation(
        logger_, "subscription message handler not started",
        "subscription socket receive deadline could not be configured",
        "subscription is inactive; restart the plugin after inspecting message bus health",
        "subscription message handler configuration failure details", err,
        {{"exchange", exchange}, {"topic", topic}});
    return;
  }
  const auto enqueue_deadline = options_.receive_send_timeout + options_.forwarder_send_grace;

  while (!ctx.Done()) {
    core::Result<std::string> frame = saferecv::Recv(*socket);
    if (!frame) {
      const core::Error& err = frame.error();
      if (err.Is(core::ErrRecvTimeout()) && !ctx.Done()) continue;
      if (err.Is(saferecv::ErrRecvPanic())) {
        logging::LogDegradation(
            logger_, "subscription socket faulted",
            "message bus receive operation panicked and was recovered",
            "subscription is being torn down; reconnect the plugin to restore it",
            "subscription socket failure details", err, {{"exchange", exchange}, {"topic", topic}});
        core::WriterMutexLock lock(mu_);
        SubscriptionInfo* info = FindSubscriptionLocked(exchange, topic);
        if (info != nullptr && info->socket == socket) {
          socket->Close();
          auto ex = sub_sockets_.find(exchange);
          ex->second.erase(topic);
          if (ex->second.empty()) sub_sockets_.erase(ex);
        }
        return;
      }
      if (err.Is(core::ErrSocketClosed()) || ctx.Done()) {
        logger_.Trace("forwarder warning: socket closed or context cancelled",
                      {{"exchange", exchange}, {"topic", topic}});
        return;
      }
      logger_.Error("forwarder receive error",
                    {{"exchange", exchange}, {"topic", topic}, logging::Err(err)});
      ctx.WaitFor(options_.forwarder_error_pause);
      continue;
    }

    std::optional<bus::v1::FrameParts> parts = bus::v1::SplitFrame(*frame);
    if (!parts) {
      uint64_t total = ++forwarder_dropped_malformed_;
      logger_.Warn("dropping malformed bus message (no newline separator)",
                   {{"reason", "message bus payload did not contain the required topic separator"},
                    {"action", "message was discarded; correct the publishing component envelope"},
                    {"exchange", exchange},
                    {"topic", topic},
                    {"dropped_malformed_total", total}});
      continue;
    }
    core::Result<bus::v1::Envelope> envelope = bus::v1::DecodeEnvelope(parts->envelope);
    if (!envelope) {
      uint64_t total = ++forwarder_dropped_malformed_;
      logger_.Error("dropping bus message with unparseable envelope",
                    {{"exchange", exchange},
                     {"topic", std::string(parts->topic)},
                     {"dropped_malformed_total", total},
                     logging::Err(envelope.error())});
      continue;
    }
    auto msg = std::make_shared<v1::BusMessage>();
    msg->set_topic(std::string(parts->topic));
    msg->set_payload(std::move(envelope->payload));
    msg->set_source(std::move(envelope->source));
    msg->set_timestamp(envelope->timestamp);
    for (auto& [key, value] : envelope->metadata)
      (*msg->mutable_metadata())[key] = std::move(value);
    msg->set_exchange(exchange);

    std::optional<ReceiveQueue> queue;
    bool ended = false;
    {
      core::ReaderMutexLock lock(mu_);
      // The teardown cancels every subscription under the lock before a
      // later Receive can set its queue: a forwarder whose subscription
      // ended with the old stream must not hand its last message to the new
      // one.
      ended = ctx.Done();
      if (!ended) queue = receive_chan_;
    }
    if (ended) {
      uint64_t total = ++forwarder_dropped_cancelled_;
      logger_.Debug("bus message discarded during forwarder teardown",
                    {{"exchange", exchange}, {"topic", topic}, {"dropped_cancelled_total", total}});
      return;
    }
    if (!queue) {
      uint64_t total = ++forwarder_dropped_nilchan_;
      logger_.Debug(
          "bus message discarded during receive stream teardown",
          {{"exchange", exchange}, {"topic", msg->topic()}, {"dropped_nilchan_total", total}});
      return;
    }
    core::ChanStatus st = queue->SendFor(std::shared_ptr<const v1::BusMessage>(std::move(msg)),
                                         enqueue_deadline, ctx.StopToken());
    if (st == core::ChanStatus::kOk) continue;
    if (st == core::ChanStatus::kTimeout) {
      uint64_t total = ++forwarder_dropped_full_;
      logger_.Warn(
          "dropping bus message: receive channel full past wedge-aligned deadline (safety net; "
          "wedge reset normally "
          "fires first \u2014 watch dropped_cancelled)",
          {{"reason", "plugin receive channel remained full beyond the delivery deadline"},
           {"action", "message was discarded; inspect plugin receive throughput and wedge resets"},
           {"exchange", exchange},
           {"topic", topic},
           {"send_deadline",
            std::chrono::duration_cast<std::chrono::nanoseconds>(enqueue_deadline)},
           {"dropped_full_total", total}});
      continue;
    }
    // Stopped (the subscription ended) or closed (the stream's teardown).
    uint64_t total = ++forwarder_dropped_cancelled_;
    logger_.Debug("bus message discarded during forwarder teardown",
                  {{"exchange", exchange}, {"topic", topic}, {"dropped_cancelled_total", total}});
    return;
  }
}

}  // namespace kelmoria::gateway
