// StreamData from the plugin becomes a bridge frame on the stream socket,
// and every frame from the socket becomes StreamData to the plugin;
// end_of_send and the half-close frame stand for each other. Reads and
// writes on the reactor are started under op_mu and never once the call is
// finished, so the reactor is not touched after Finish.
//
// Each task posts its end before it sends its delete request: the deletion
// also closes this bridge's own socket, and the other task's end that this
// causes must not reach the waiting loop first.
//
// A bridge reports success only when what it handed the plugin is whole:
// the peer's half-close came through, or the plugin itself ended the call.
// A stream that goes away before the peer's half-close (the peer's deletion,
// its cancellation or stop, a controller time-out) may have dropped frames
// still queued on the socket, so the call then ends with Aborted.
#include "gateway/stream_bridge.h"

#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "core/thread_name.h"
#include "gateway/bridge_frame.h"
#include "gateway/helpers.h"
#include "gateway/plugin_grpc_server.h"
#include "gateway/raw_message.h"
#include "gateway/service.h"
#include "logging/operational.h"
#include "streamutil/stream_socket.h"

namespace kelmoria::gateway {

namespace v1 = ::plugin::v1;

namespace {

// The stream went away while data may still have been on its way; the
// call must not end as if the data were complete.
const core::Error& ErrStreamCutOff() {
  static const auto* err = new core::Error("stream closed while data was in flight");
  return *err;
}
core::Error PeerCutOff() {
  return core::Error("stream closed before the peer's half-close arrived", ErrStreamCutOff());
}

bool IsClosedOrCancelled(const core::Error& err) {
  return err.Is(core::ErrSocketClosed()) || err.Is(core::ErrCanceled()) ||
         err.Is(core::ErrDeadlineExceeded());
}

// Closes a signal when the task that owns it leaves, on every way out.
class CloseOnExit {
 public:
  explicit CloseOnExit(core::Signal signal) : signal_(std::move(signal)) {}
  ~CloseOnExit() { signal_.Close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  core::Signal signal_;
};

// kFinished: this bridge finished the call itself, so the stream is gone
// already.
enum class ReadOutcome { kMessage, kEof, kCancelled, kFinished };

}  // namespace

struct StreamBridges::Shared {
  // Held while an operation is started on the reactor and while the call is
  // finished, so no operation can follow Finish. Never held by reactions.
  core::Mutex op_mu;
  StreamBridges::Reactor* reactor KELMORIA_GUARDED_BY(op_mu) = nullptr;  // null once finished

  core::Mutex mu;
  core::CondVar cv;  // a reaction came, or the call was finished or cancelled
  bool finished KELMORIA_GUARDED_BY(mu) = false;
  bool read_pending KELMORIA_GUARDED_BY(mu) = false;
  bool read_ok KELMORIA_GUARDED_BY(mu) = false;
  // A failed read failed because the call was cancelled.
  bool read_cancelled KELMORIA_GUARDED_BY(mu) = false;
  bool write_pending KELMORIA_GUARDED_BY(mu) = false;
  bool write_ok KELMORIA_GUARDED_BY(mu) = false;
  // gRPC fills it between StartRead and the read's reaction.
  grpc::ByteBuffer read_buf KELMORIA_GUARDED_BY(mu);
  // Kept until gRPC is done with it, also when the call finished meanwhile.
  grpc::ByteBuffer write_buf KELMORIA_GUARDED_BY(mu);

  // The call's context: ends when the plugin cancels the call (or its
  // deadline passes) and when the call is finished. Set before any task
  // starts, not changed afterwards.
  core::Context call_ctx;
  core::CancelFunc cancel_call;

  // Blocks for the plugin's next message, as gRPC received it.
  ReadOutcome Read(grpc::ByteBuffer* out);
  // Blocks until gRPC took `msg` or the call ended.
  core::Error Write(v1::StreamData msg);
  // Ends the call with `status`; later reads and writes fail at once.
  void Finish(grpc::Status status);
};

class StreamBridges::Reactor final
    : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  Reactor(grpc::CallbackServerContext* context, std::shared_ptr<Shared> shared)
      : context_(context), s_(std::move(shared)) {}

  void OnReadDone(bool ok) override {
    // The context is valid only until OnDone, so it is asked here.
    const bool cancelled = !ok && context_->IsCancelled();
    {
      core::MutexLock lock(s_->mu);
      s_->read_pending = false;
      s_->read_ok = ok;
      s_->read_cancelled = cancelled;
    }
    s_->cv.NotifyAll();
  }
  void OnWriteDone(bool ok) override {
    {
      core::MutexLock lock(s_->mu);
      s_->write_pending = false;
      s_->write_ok = ok;
    }
    s_->cv.NotifyAll();
  }
  void OnCancel() override {
    s_->cancel_call();
    core::MutexLock lock(s_->mu);
    s_->cv.NotifyAll();
  }
  void OnDone() override { delete this; }

 private:
  grpc::CallbackServerContext* const context_;
  const std::shared_ptr<Shared> s_;
};

ReadOutcome StreamBridges::Shared::Read(grpc::ByteBuffer* out) {
  {
    core::MutexLock op(op_mu);
    {
      core::MutexLock lock(mu);
      if (finished) return ReadOutcome::kFinished;
      read_pending = true;
    }
    // Not under mu: reactions take it.
    reactor->StartRead(&read_buf);
  }
  core::MutexLock lock(mu);
  cv.Wait(lock, [&] {
    mu.AssertHeld();
    return !read_pending || finished;
  });
  if (!read_pending && read_ok) {
    out->Swap(&read_buf);
    read_buf.Clear();
    return ReadOutcome::kMessage;
  }
  if (finished) return ReadOutcome::kFinished;
  return read_cancelled || call_ctx.Done() ? ReadOutcome::kCancelled : ReadOutcome::kEof;
}

core::Error StreamBridges::Shared::Write(v1::StreamData msg) {
  if (size_t size = msg.ByteSizeLong(); size > plugin::kMaxMessageBytes) {
    // gRPC would end the whole call for one write over its send limit.
    return core::Errorf("stream data of {} bytes exceeds the plugin message limit of {} bytes",
                        size, plugin::kMaxMessageBytes);
  }
  grpc::ByteBuffer encoded = EncodeRaw(msg);
  {
    core::MutexLock op(op_mu);
    {
      core::MutexLock lock(mu);
      if (finished) return core::Error("stream bridge call finished");
      write_buf.Swap(&encoded);
      write_pending = true;
    }
    reactor->StartWrite(&write_buf);
  }
  core::MutexLock lock(mu);
  cv.Wait(lock, [&] {
    mu.AssertHeld();
    return !write_pending || finished;
  });
  if (write_pending) return core::Error("stream bridge call finished");
  return write_ok ? core::Error() : core::Error("stream bridge write failed");
}

void StreamBridges::Shared::Finish(grpc::Status status) {
  {
    core::MutexLock op(op_mu);
    {
      core::MutexLock lock(mu);
      finished = true;
    }
    cv.NotifyAll();
    reactor->Finish(std::move(status));
    reactor = nullptr;
  }
  // As with a returning handler, the end of the call ends its context.
  cancel_call();
}

// What the call's task and the two forwarding tasks share once the stream
// is joined. The plugin-to-socket task may outlive the call's task.
struct StreamBridges::Relay {
  struct Event {
    enum class Kind { kTaskEnded, kLocalClosed, kPeerClosed } kind;
    core::Error err;  // kTaskEnded: the task's failure, empty for a clean end
  };

  Relay(std::shared_ptr<streamutil::WrappedStreamSocket> h, std::string id, std::string name,
        logging::Logger l)
      : handle(std::move(h)),
        stream_id(std::move(id)),
        plugin_name(std::move(name)),
        log(std::move(l)) {}

  void Post(Event::Kind kind, core::Error err = core::Error()) {
    events.TrySend(Event{kind, std::move(err)});
  }

  const std::shared_ptr<streamutil::WrappedStreamSocket> handle;
  const std::string stream_id;
  const std::string plugin_name;
  const logging::Logger log;
  // Each task posts at most one end and one close, so with room for all
  // four no task ever blocks here, also once the waiting loop has stopped.
  const core::Channel<Event> events{4};
  // Closed when the socket-to-plugin and the plugin-to-socket task end.
  const core::Signal socket_to_plugin_done;
  const core::Signal plugin_to_socket_done;
  // The peer's half-close came off the socket: everything the peer sent
  // before it did as well.
  std::atomic<bool> peer_half_close_received{false};
  // Set as the plugin's half-close goes out: whether the peer's had not
  // come yet. Once both sides have both, the side whose own went out first
  // deletes the stream and the other waits for that delete, so that no
  // half-close still on its way is cut off. It is decided here, not by the
  // order in which the waiting loop reads the two events: a task can be
  // held up between its frame and its event, and then both sides could
  // take themselves for the one that waits, or both for the one that
  // deletes first.
  std::atomic<bool> local_half_close_first{false};
};

grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>*
PluginGRPCServer::Service::StreamBridge(grpc::CallbackServerContext* context) {
  return g_.stream_bridges_->Open(context);
}

StreamBridges::StreamBridges(GatewayContext gateway) : gw_(std::move(gateway)) {}

grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* StreamBridges::Open(
    grpc::CallbackServerContext* context) {
  using Finished =
      internal::FinishedReactor<grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>>;
  auto name = gw_.authenticate(internal::CredentialsOf(*context));
  if (!name) {
    logging::LogDegradation(gw_.logger, "stream bridge authentication rejected",
                            "plugin credentials were invalid or unavailable",
                            "bridge request was rejected; restart or re-register the plugin",
                            "stream bridge authentication failure details", name.error());
    return new Finished(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, name.error().Message()));
  }
  logging::Logger log = gw_.logger.With({{"plugin_name", *name}});
  log.Debug("stream bridge connected");

  const auto& md = context->client_metadata();
  if (md.empty()) {
    log.Error("stream bridge failed: missing metadata in context");
    return new Finished(
        grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "StreamBridge requires metadata"));
  }
  const grpc::string_ref key(plugin::kStreamIdHeader.data(), plugin::kStreamIdHeader.size());
  // A multimap keeps equal keys in wire order: only the first value counts.
  auto it = md.lower_bound(key);
  if (it == md.end() || it->first != key) {
    log.Error("stream bridge failed: missing stream id in metadata",
              {{"metadata_key", plugin::kStreamIdHeader}});
    return new Finished(
        grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                     fmt::format("missing '{}' metadata header", plugin::kStreamIdHeader)));
  }
  std::string stream_id(it->second.data(), it->second.size());
  if (stream_id.empty()) {
    log.Error("stream bridge failed: empty stream id in metadata",
              {{"metadata_key", plugin::kStreamIdHeader}});
    return new Finished(
        grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                     fmt::format("metadata header '{}' cannot be empty", plugin::kStreamIdHeader)));
  }
  log = log.With({{"stream_id", stream_id}});
  log.Debug("received stream id via metadata");

  auto shared = std::make_shared<Shared>();
  std::tie(shared->call_ctx, shared->cancel_call) = core::WithCancel(core::Context::Background());
  auto* call = new Reactor(context, shared);
  {
    // Nothing else sees the state yet; the lock is for the analysis.
    core::MutexLock op(shared->op_mu);
    shared->reactor = call;
  }
  // The join can take seconds (the dialer's retries), so it runs on a task.
  if (core::Error err = gw_.tasks->Spawn(
          core::ThreadName("gw-bridge", core::InstanceTag(gw_.plugin_id)),
          [this, shared, stream_id = std::move(stream_id), name = *name,
           log](std::stop_token) mutable {
            RunBridge(std::move(shared), std::move(stream_id), std::move(name), std::move(log));
          })) {
    // The stream was not joined yet: there is nothing to delete.
    internal::LogNotStarted(log, "stream bridge", err);
    shared->Finish(internal::NotStarted("stream bridge", err));
  }
  return call;
}

void StreamBridges::RunBridge(std::shared_ptr<Shared> s, std::string stream_id,
                              std::string plugin_name, logging::Logger log) {
  auto joined = streamutil::EstablishAndRegisterHandle(s->call_ctx, gw_.bus, &log, &log, stream_id,
                                                       std::nullopt, gw_.plugin_id);
  if (!joined) {
    logging::LogFailure(
        log, "stream bridge setup failed", "the internal stream handle could not be established",
        "bridge request failed; inspect stream controller and local transport health",
        "stream bridge setup failure details", joined.error());
    s->Finish(grpc::Status(grpc::StatusCode::INTERNAL, "failed to establish stream connection"));
    return;
  }

  auto relay = std::make_shared<Relay>(*joined, stream_id, plugin_name, log);
  core::Error not_started =
      gw_.tasks->Spawn(core::ThreadName("gw-br-up", core::InstanceTag(gw_.plugin_id)),
                       [this, s, relay](std::stop_token) { PluginToSocket(s, relay); });
  if (!not_started) {
    not_started = gw_.tasks->Spawn(core::ThreadName("gw-br-down", core::InstanceTag(gw_.plugin_id)),
                                   [this, s, relay](std::stop_token) { SocketToPlugin(s, relay); });
  }
  if (not_started) {
    // No waiting loop without both directions. A plugin-to-socket task that
    // did start ends once the call is finished; the peer sees the stream
    // go before any half-close.
    internal::LogNotStarted(log, "stream bridge forwarding", not_started);
    if (core::Error err = relay->handle->Close()) {
      log.Debug("error closing stream handle during teardown", {logging::Err(err)});
    }
    SendStreamDeleteRequest(stream_id, plugin_name, "bridge_cleanup_on_exit");
    s->Finish(internal::NotStarted("stream bridge forwarding", not_started));
    return;
  }
  log.Debug("stream bridge running, waiting for termination signal");

  // The waiting loop. The gateway's stop and the end of the call are
  // checked before each event, so they win over a task's end that they
  // caused themselves.
  std::stop_source wake;
  std::stop_callback on_stop(gw_.lifetime.StopToken(), [&wake] { wake.request_stop(); });
  std::stop_callback on_cancel(s->call_ctx.StopToken(), [&wake] { wake.request_stop(); });
  core::Error result;
  std::optional<grpc::Status> stopped;
  bool local_closed = false;
  bool peer_closed = false;
  while (true) {
    if (gw_.lifetime.Done()) {
      log.Debug("stream bridge server context done (stop called)");
      SendStreamDeleteRequest(stream_id, plugin_name, "bridge_server_stopping");
      stopped = grpc::Status(grpc::StatusCode::CANCELLED, "server stopping");
      break;
    }
    if (s->call_ctx.Done()) {
      log.Debug("stream bridge context cancelled", {{"reason", s->call_ctx.Err()}});
      SendStreamDeleteRequest(stream_id, plugin_name, "bridge_context_cancelled");
      result = s->call_ctx.Err();
      break;
    }
    std::optional<Relay::Event> event = relay->events.Recv(wake.get_token());
    if (!event) continue;
    bool ended = false;
    switch (event->kind) {
      case Relay::Event::Kind::kTaskEnded:
        if (event->err.Is(ErrStreamCutOff())) {
          logging::LogDegradation(
              log, "stream bridge cut off before the data was complete",
              "the stream closed before the peer's half-close arrived",
              "bridge call ends with an error; the plugin should treat the data as incomplete",
              "stream bridge cut-off details", event->err);
        } else if (event->err) {
          logging::LogFailure(
              log, "stream bridge forwarding failed",
              "one bridge forwarding direction returned a failure",
              "bridge is closing; inspect plugin and backend connectivity before retrying",
              "stream bridge forwarding failure details", event->err);
        } else {
          log.Debug("stream bridge forwarding task ended cleanly");
        }
        result = event->err;
        ended = true;
        break;
      case Relay::Event::Kind::kPeerClosed:
        log.Debug("stream bridge peer send direction closed", {{"local_closed", local_closed}});
        peer_closed = true;
        break;
      case Relay::Event::Kind::kLocalClosed:
        log.Debug("stream bridge local send direction closed", {{"peer_closed", peer_closed}});
        local_closed = true;
        break;
    }
    // With both closed, the side whose half-close came second waits: the
    // peer's side ends it by deleting the stream once it has ours.
    if (!ended && local_closed && peer_closed && relay->local_half_close_first.load()) {
      SendStreamDeleteRequest(stream_id, plugin_name, "bridge_disconnect_eof");
      ended = true;
    }
    if (ended) break;
  }

  // Teardown. Closing the handle ends the socket-to-plugin task's receive.
  if (core::Error err = relay->handle->Close()) {
    log.Debug("error closing stream handle during teardown", {logging::Err(err)});
  }
  WaitForBridgeHandleDrain(gw_.logger, relay->socket_to_plugin_done);
  if (relay->plugin_to_socket_done.IsClosed()) {
    log.Debug("stream bridge grpc receive cleanup complete");
  } else {
    log.Debug("stream bridge grpc receive cleanup deferred to handler return");
  }

  grpc::Status status;
  if (stopped) {
    log.Debug("stream bridge finished after server cancellation");
    status = *stopped;
  } else if (!result) {
    log.Debug("stream bridge finished");
  } else if (result.Is(ErrStreamCutOff())) {
    log.Debug("stream bridge finished before the data was complete", {logging::Err(result)});
    status = grpc::Status(
        grpc::StatusCode::ABORTED,
        fmt::format("stream bridge cut off: {}; data may be incomplete", result.Message()));
  } else if (IsClosedOrCancelled(result)) {
    log.Debug("stream bridge finished after expected cancellation");
  } else {
    status = grpc::Status(grpc::StatusCode::INTERNAL, "stream bridge error: " + result.Message());
  }

  log.Debug("closing stream handle");
  if (core::Error err = relay->handle->Close()) {
    log.Debug("stream handle close returned an error", {logging::Err(err)});
  }
  log.Debug("stream handle closed");
  SendStreamDeleteRequest(stream_id, plugin_name, "bridge_cleanup_on_exit");
  s->Finish(std::move(status));
}

void StreamBridges::PluginToSocket(std::shared_ptr<Shared> s, std::shared_ptr<Relay> r) {
  CloseOnExit done(r->plugin_to_socket_done);
  const logging::Logger& log = r->log;
  log.Debug("stream bridge plugin-to-socket task started");

  // Sends one frame on the handle; false when the task must end (its end
  // is posted then).
  auto forward = [&](const std::string& frame) {
    core::Error err = r->handle->Send(s->call_ctx, frame, std::chrono::nanoseconds::zero());
    if (!err) return true;
    if (IsClosedOrCancelled(err)) {
      log.Debug("failed to forward message (closed)", {logging::Err(err)});
      // A socket closed under a live call was closed by the stream's end,
      // not by this bridge; before the peer's half-close that may have
      // dropped the peer's last frames.
      const bool cut_off = err.Is(core::ErrSocketClosed()) && !s->call_ctx.Done() &&
                           !r->peer_half_close_received.load();
      r->Post(Relay::Event::Kind::kTaskEnded, cut_off ? PeerCutOff() : core::Error());
      return false;
    }
    log.Debug("stream handle forward failure details", {logging::Err(err)});
    r->Post(Relay::Event::Kind::kTaskEnded, core::Wrap(err, "stream forward error"));
    SendStreamDeleteRequest(r->stream_id, r->plugin_name, "bridge_handle_send_error");
    return false;
  };

  // A message that cannot be taken ends the task as a receive failure.
  auto refuse = [&](const core::Error& err) {
    log.Debug("stream receive failure details", {logging::Err(err)});
    r->Post(Relay::Event::Kind::kTaskEnded, core::Wrap(err, "stream receive error"));
    SendStreamDeleteRequest(r->stream_id, r->plugin_name, "bridge_disconnect_error");
  };

  // The plugin's half-close: out on the handle, then the bridge hears of
  // it; false when the task must end.
  auto half_close = [&] {
    r->local_half_close_first.store(!r->peer_half_close_received.load());
    if (!forward(encodeBridgeHalfClose())) return false;
    if (gw_.options->after_local_half_close) gw_.options->after_local_half_close();
    r->Post(Relay::Event::Kind::kLocalClosed);
    return true;
  };

  bool half_closed = false;
  while (true) {
    grpc::ByteBuffer raw;
    ReadOutcome outcome = s->Read(&raw);
    if (outcome == ReadOutcome::kEof) {
      log.Debug("stream receive finished (client half-closed)");
      if (!half_closed) half_close();
      return;
    }
    if (outcome == ReadOutcome::kCancelled || outcome == ReadOutcome::kFinished) {
      log.Debug("stream receive finished (canceled)");
      r->Post(Relay::Event::Kind::kTaskEnded);
      // Once the call is finished its teardown has deleted the stream, and
      // its cleanup request stays the last one.
      if (outcome == ReadOutcome::kCancelled) {
        SendStreamDeleteRequest(r->stream_id, r->plugin_name, "bridge_disconnect_eof");
      }
      return;
    }
    const size_t size = raw.Length();
    if (size > plugin::kMaxMessageBytes) {
      // gRPC's own ceiling sits higher, so the limit is applied here.
      refuse(core::Error(OversizedMessageText(size, plugin::kMaxMessageBytes)));
      return;
    }
    v1::StreamData msg;
    if (!DecodeRaw(raw, &msg)) {
      // Not the end of the plugin's data: the peer must not see a
      // half-close for it.
      refuse(core::Error(UndecodableMessageText("StreamData", size)));
      return;
    }
    if (half_closed) {
      log.Debug("dropping stream data received after end_of_send",
                {{"payload_size", msg.payload().size()}});
      continue;
    }
    if (msg.payload().empty() && !msg.end_of_send()) {
      log.Debug("received empty payload from stream");
      if (!forward(encodeBridgeData({}))) return;
      continue;
    }
    if (!msg.payload().empty() && !forward(encodeBridgeData(msg.payload()))) return;
    if (msg.end_of_send()) {
      log.Debug("stream receive direction closed by end_of_send flag");
      if (!half_close()) return;
      // Later messages are still read, so the plugin's writes never stall.
      half_closed = true;
    }
  }
}

void StreamBridges::SocketToPlugin(std::shared_ptr<Shared> s, std::shared_ptr<Relay> r) {
  CloseOnExit done(r->socket_to_plugin_done);
  const logging::Logger& log = r->log;
  log.Debug("stream bridge socket-to-plugin task started");

  auto send_failed = [&](const core::Error& err) {
    log.Debug("stream grpc send failure details", {logging::Err(err)});
    r->Post(Relay::Event::Kind::kTaskEnded, core::Wrap(err, "stream send error"));
    SendStreamDeleteRequest(r->stream_id, r->plugin_name, "bridge_grpc_send_error");
  };

  bool peer_closed = false;
  while (true) {
    core::Result<std::string> got =
        r->handle->Receive(s->call_ctx, std::chrono::nanoseconds::zero());
    if (!got) {
      const core::Error& err = got.error();
      if (IsClosedOrCancelled(err)) {
        log.Debug("stream send finished (closed, canceled, or eof)");
        // Closed under a live call before the peer's half-close: frames
        // still queued on the socket went with it.
        const bool cut_off = err.Is(core::ErrSocketClosed()) && !s->call_ctx.Done() && !peer_closed;
        r->Post(Relay::Event::Kind::kTaskEnded, cut_off ? PeerCutOff() : core::Error());
        SendStreamDeleteRequest(r->stream_id, r->plugin_name, "bridge_handle_closed");
        return;
      }
      log.Debug("stream handle receive failure details", {logging::Err(err)});
      r->Post(Relay::Event::Kind::kTaskEnded, core::Wrap(err, "stream send error"));
      SendStreamDeleteRequest(r->stream_id, r->plugin_name, "bridge_handle_receive_error");
      return;
    }
    core::Result<BridgeFrame> frame = decodeBridgeFrame(*got);
    if (!frame) {
      log.Debug("stream frame decode failure details", {logging::Err(frame.error())});
      r->Post(Relay::Event::Kind::kTaskEnded,
              core::Wrap(frame.error(), "stream frame decode error"));
      SendStreamDeleteRequest(r->stream_id, r->plugin_name, "bridge_frame_decode_error");
      return;
    }
    if (frame->kind == BridgeFrameKind::kHalfClose) {
      if (peer_closed) {
        log.Debug("dropping duplicate peer half-close frame");
        continue;
      }
      r->peer_half_close_received.store(true);
      peer_closed = true;
      v1::StreamData out;
      out.set_end_of_send(true);
      if (core::Error err = s->Write(std::move(out))) {
        send_failed(err);
        return;
      }
      log.Debug("stream send direction closed (peer half-close received)");
      r->Post(Relay::Event::Kind::kPeerClosed);
      continue;
    }
    if (peer_closed) {
      log.Debug("dropping stream data received after peer half-close",
                {{"payload_size", frame->payload.size()}});
      continue;
    }
    v1::StreamData out;
    out.set_payload(std::move(frame->payload));
    if (core::Error err = s->Write(std::move(out))) {
      send_failed(err);
      return;
    }
  }
}

void StreamBridges::SendStreamDeleteRequest(const std::string& stream_id,
                                            const std::string& plugin_name,
                                            const std::string& reason) const {
  core::RpcResult reply =
      gw_.bus->Request(internal::kControlExchange, "delete", gw_.plugin_id,
                       {{"stream_id", stream_id}}, {}, gw_.options->stream_delete_timeout);
  if (reply.error) {
    logging::LogDegradation(
        gw_.logger, "stream cleanup request not delivered",
        "streams controller did not accept the delete request",
        "local cleanup continues; inspect streams controller health",
        "stream cleanup request failure details", reply.error,
        {{"plugin_name", plugin_name}, {"stream_id", stream_id}, {"cleanup_reason", reason}});
    return;
  }
  gw_.logger.Debug("successfully sent stream delete request to streams_controller",
                   {{"plugin_name", plugin_name}, {"stream_id", stream_id}, {"reason", reason}});
}

void StreamBridges::WaitForBridgeHandleDrain(const logging::Logger& log,
                                             const core::Signal& done) const {
  const std::chrono::milliseconds timeout = gw_.options->bridge_drain_timeout;
  if (done.WaitFor(timeout)) {
    log.Debug("stream bridge handle cleanup complete");
    return;
  }
  log.Warn("stream bridge handle cleanup did not exit within drain timeout",
           {{"reason", "the handle-side bridge task did not stop after cancellation"},
            {"action", "bridge returns while cleanup continues; inspect plugin stream shutdown"},
            {"timeout", timeout}});
}

}  // namespace kelmoria::gateway
