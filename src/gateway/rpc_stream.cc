// Each PLUGIN_REQUEST runs on a task of its own, up to a cap per plugin, so
// a slow bus request never holds up the reading of the stream. A
// PLUGIN_RESPONSE goes to the RPC manager only from the reaction that read
// it, so an answer reaches the request waiting for it without first waking
// the call's task. All writes go through the handle's single send lane into
// the Writer, which never starts a write once the call is finished, so the
// reactor is never used after Finish.
#include "gateway/rpc_stream.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <utility>

#include "core/channel.h"
#include "core/mutex.h"
#include "core/thread_name.h"
#include "gateway/helpers.h"
#include "gateway/plugin_grpc_server.h"
#include "gateway/raw_message.h"
#include "gateway/service.h"
#include "logging/operational.h"
#include "plugin/enum_text.h"

namespace kelmoria::gateway {

namespace v1 = ::plugin::v1;

namespace {

// One message from the plugin, as the reaction that read it found it.
struct Inbound {
  enum class Kind { kFrame, kOversized, kUndecodable };

  // Decodes `raw` (emptying it) unless it is over the plugin message limit:
  // gRPC's own ceiling sits higher, so the sizes are known here.
  static Inbound Of(grpc::ByteBuffer& raw) {
    Inbound in;
    in.size = raw.Length();
    if (in.size > plugin::kMaxMessageBytes) {
      in.kind = Kind::kOversized;
    } else if (!DecodeRaw(raw, &in.frame)) {
      in.kind = Kind::kUndecodable;
    }
    return in;
  }

  Kind kind = Kind::kFrame;
  v1::RpcCall frame;  // kFrame only
  size_t size = 0;    // bytes on the wire
};

// An AGENT_RESPONSE that fails request `request_id` with the agent's own
// error `text`.
v1::RpcCall AgentError(const std::string& request_id, std::string text) {
  v1::RpcCall answer;
  answer.set_request_id(request_id);
  answer.set_call_type(v1::RpcCall::AGENT_RESPONSE);
  answer.set_error(std::move(text));
  (*answer.mutable_metadata())[core::kMetaRpcErrorSource] = "internal";
  return answer;
}

}  // namespace

struct RpcStreams::Shared {
  using Delivery = std::function<void(v1::RpcCall)>;

  explicit Shared(std::stop_token stop) : gateway_stop(std::move(stop)) {}

  // Held while an operation is started on the reactor and while the call is
  // finished, so no operation can follow Finish. Never held by reactions.
  core::Mutex op_mu KELMORIA_ACQUIRED_BEFORE(mu);
  RpcStreams::Reactor* reactor KELMORIA_GUARDED_BY(op_mu) = nullptr;  // null once finished

  core::Mutex mu;
  core::CondVar cv;  // a read or write ended, the call was cancelled, or a stop or wedge came
  // The call is finished (or about to be): no more writes.
  bool ended KELMORIA_GUARDED_BY(mu) = false;
  bool read_pending KELMORIA_GUARDED_BY(mu) = false;
  bool read_ok KELMORIA_GUARDED_BY(mu) = false;
  // The last read's frame was a PLUGIN_RESPONSE that the reaction delivered.
  bool read_delivered KELMORIA_GUARDED_BY(mu) = false;
  bool write_pending KELMORIA_GUARDED_BY(mu) = false;
  bool write_ok KELMORIA_GUARDED_BY(mu) = false;
  bool cancelled KELMORIA_GUARDED_BY(mu) = false;
  // gRPC fills it while read_pending, without our lock.
  grpc::ByteBuffer read_buf KELMORIA_GUARDED_BY(mu);
  // The last read's message, unless the reaction delivered it.
  Inbound read KELMORIA_GUARDED_BY(mu);
  // Kept until gRPC is done with it, also when the Send that started it
  // gave up.
  std::unique_ptr<grpc::ByteBuffer> write_buf KELMORIA_GUARDED_BY(mu);
  // Told the outcome of the pending write: by its reaction, or by the
  // call's end, whichever comes first.
  core::PluginRpcStream::SendDone write_done KELMORIA_GUARDED_BY(mu);
  // Takes the PLUGIN_RESPONSE frames the plugin sends; set before the first
  // read, never blocks, and holds nothing that the call's task owns. A
  // reaction calls it after letting go of mu, so it holds its own copy: the
  // call's end clearing this one cannot pull the function from under it.
  std::shared_ptr<const Delivery> deliver_response KELMORIA_GUARDED_BY(mu);
  // Ends every wait on the call when the gateway stops.
  const std::stop_token gateway_stop;
  // The call's share of the RpcStream bound; only the call's task gives it
  // back, as the call finishes, so a new call can be admitted once the
  // plugin has seen this one end.
  PluginBounds::Lease slot;

  // Tells a started write that is still waiting what became of it: `err`.
  // Its reaction, when it comes later, finds nobody left to tell.
  void FailPendingWrite(core::Error err) KELMORIA_EXCLUDES(mu) {
    core::PluginRpcStream::SendDone done;
    {
      core::MutexLock lock(mu);
      done = std::move(write_done);
      write_done = nullptr;
    }
    if (done) done(std::move(err));
  }
};

class RpcStreams::Reactor final
    : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  explicit Reactor(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

  void OnReadDone(bool ok) override {
    Inbound in;
    if (ok) {
      grpc::ByteBuffer raw;
      {
        core::MutexLock lock(s_->mu);
        raw.Swap(&s_->read_buf);
      }
      // Outside the lock, where gRPC's own decoding would have run.
      in = Inbound::Of(raw);
    }
    std::shared_ptr<const Shared::Delivery> deliver;
    {
      core::MutexLock lock(s_->mu);
      s_->read_pending = false;
      s_->read_ok = ok;
      // Anything else, and a message that did not decode, is the task's.
      if (ok && in.kind == Inbound::Kind::kFrame &&
          in.frame.call_type() == v1::RpcCall::PLUGIN_RESPONSE && s_->deliver_response) {
        s_->read_delivered = true;
        deliver = s_->deliver_response;
      } else {
        s_->read = std::move(in);
      }
    }
    // The waiting request first: the task only starts the next read.
    if (deliver) (*deliver)(std::move(in.frame));
    s_->cv.NotifyAll();
  }
  void OnWriteDone(bool ok) override {
    core::PluginRpcStream::SendDone done;
    {
      core::MutexLock lock(s_->mu);
      s_->write_pending = false;
      s_->write_ok = ok;
      done = std::move(s_->write_done);
      s_->write_done = nullptr;
    }
    if (done) done(ok ? core::Error() : core::Error("plugin rpc stream write failed"));
    s_->cv.NotifyAll();
  }
  void OnCancel() override {
    {
      core::MutexLock lock(s_->mu);
      s_->cancelled = true;
    }
    s_->cv.NotifyAll();
  }
  void OnDone() override { delete this; }

 private:
  const std::shared_ptr<Shared> s_;
};

// The stream the RpcManager's handle sends on. A started send is told its
// outcome once gRPC took the call, or when the call ends or the gateway
// stops while it waits, so the handle's lane is never left behind on a
// finished call.
class RpcStreams::Writer final : public core::PluginRpcStream {
 public:
  explicit Writer(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

  core::Error Send(const v1::RpcCall& call) override {
    core::Channel<core::Error> result(1);
    StartSend(call, [result](core::Error err) { result.TrySend(std::move(err)); });
    return *result.Recv();
  }

  bool StartSend(const v1::RpcCall& call, SendDone done) override {
    const size_t size = call.ByteSizeLong();
    if (size > plugin::kMaxMessageBytes) {
      // gRPC would end the whole call for one write over its send limit.
      done(core::Errorf("rpc call of {} bytes exceeds the plugin message limit of {} bytes", size,
                        plugin::kMaxMessageBytes));
      return true;
    }
    auto encoded = std::make_unique<grpc::ByteBuffer>(EncodeRaw(call));
    core::Error refused;
    {
      core::MutexLock op(s_->op_mu);
      grpc::ByteBuffer* to_write = nullptr;
      {
        core::MutexLock lock(s_->mu);
        if (s_->ended || s_->reactor == nullptr) {
          refused = core::Error("plugin rpc stream closed");
        } else if (s_->gateway_stop.stop_requested()) {
          refused = core::Error("plugin rpc stream closed: server stopping");
        } else if (s_->write_pending) {
          // The handle sends one call at a time, so a write still pending
          // was left behind by a Send that gave up on it.
          refused = core::Error("plugin rpc stream closed: a write is still outstanding");
        } else {
          s_->write_buf = std::move(encoded);
          s_->write_pending = true;
          s_->write_done = std::move(done);
          to_write = s_->write_buf.get();
        }
      }
      // The reaction may run before StartWrite returns: no lock of ours is
      // held across it but op_mu, which reactions never take. The buffer
      // stays while the write is pending, and only a write replaces it.
      if (to_write != nullptr) s_->reactor->StartWrite(to_write);
    }
    if (refused) done(std::move(refused));
    return true;
  }

 private:
  const std::shared_ptr<Shared> s_;
};

grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* PluginGRPCServer::Service::RpcStream(
    grpc::CallbackServerContext* context) {
  return g_.rpc_streams_->Open(context);
}

RpcStreams::RpcStreams(GatewayContext gateway) : gw_(std::move(gateway)) {}

grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* RpcStreams::Open(
    grpc::CallbackServerContext* context) {
  using Finished =
      internal::FinishedReactor<grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>>;
  CallCredentials creds = internal::CredentialsOf(*context);
  auto name = gw_.authenticate(creds);
  if (!name) {
    logging::LogDegradation(gw_.logger, "plugin rpc stream authentication rejected",
                            "plugin credentials were invalid or unavailable",
                            "stream request was rejected; restart or re-register the plugin",
                            "plugin rpc stream authentication failure details", name.error());
    return new Finished(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, name.error().Message()));
  }
  gw_.logger.Debug("authenticated rpcstream opened", {{"plugin_name", *name}});
  auto slot = gw_.bounds->Acquire(Bound::kRpcStreams, 1, *name);
  if (!slot) {
    return new Finished(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, slot.error().Message()));
  }

  auto shared = std::make_shared<Shared>(gw_.lifetime.StopToken());
  shared->slot = std::move(*slot);
  auto* call = new Reactor(shared);
  {
    // Nothing else sees the state yet; the lock is for the analysis.
    core::MutexLock op(shared->op_mu);
    shared->reactor = call;
  }
  if (core::Error err =
          gw_.tasks->Spawn(core::ThreadName("gw-rpcs", core::InstanceTag(gw_.plugin_id)),
                           [this, shared, creds = std::move(creds), name = *name](std::stop_token) {
                             Run(shared, creds, name);
                           })) {
    // Nothing was admitted or registered: the call only has to end.
    internal::LogNotStarted(gw_.logger, "plugin rpc stream", err, {{"plugin_name", *name}});
    shared->slot.Release();
    core::MutexLock op(shared->op_mu);
    shared->reactor->Finish(internal::NotStarted("plugin rpc stream", err));
    shared->reactor = nullptr;
  }
  return call;
}

void RpcStreams::Run(std::shared_ptr<Shared> s, CallCredentials creds, std::string plugin_name) {
  auto finish = [&s](grpc::Status status) {
    s->slot.Release();
    {
      core::MutexLock op(s->op_mu);
      {
        core::MutexLock lock(s->mu);
        s->ended = true;
        s->deliver_response = nullptr;
      }
      s->cv.NotifyAll();
      s->reactor->Finish(std::move(status));
      s->reactor = nullptr;
    }
    s->FailPendingWrite(core::Error("plugin rpc stream closed"));
  };

  auto writer = std::make_shared<Writer>(s);
  auto [handle, admitted] =
      gw_.controller->AdmitPluginRPCStream(gw_.plugin_id, [&]() -> core::PluginStreamHandlePtr {
        return gw_.rpc_manager->RegisterPluginStream(gw_.plugin_id, writer);
      });
  if (!admitted || handle == nullptr) {
    finish(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "plugin process recovery already committed"));
    return;
  }

  // Wake the wait below on the events that are not reactions of the call.
  auto notify = [&s] {
    core::MutexLock lock(s->mu);
    s->cv.NotifyAll();
  };
  const core::Signal wedged = handle->Wedged();
  std::stop_callback on_stop(gw_.lifetime.StopToken(), [&s, notify] {
    // A send waiting on a plugin that reads nothing must not hold up the stop.
    s->FailPendingWrite(core::Error("plugin rpc stream closed: server stopping"));
    notify();
  });
  std::stop_callback on_wedge(wedged.Token(), notify);

  {
    auto deliver =
        std::make_shared<const Shared::Delivery>([rpc = gw_.rpc_manager, id = gw_.plugin_id,
                                                  log = gw_.logger, plugin_name](v1::RpcCall call) {
          if (log.Enabled(logging::kLevelTrace)) {
            log.Trace("rpcstream: received PLUGIN_RESPONSE, forwarding to RPC manager",
                      {{"plugin_name", plugin_name}, {"req_id", call.request_id()}});
          }
          rpc->HandlePluginResponse(id, call);
        });
    core::MutexLock lock(s->mu);
    s->deliver_response = std::move(deliver);
  }

  grpc::Status status;
  while (true) {
    {
      core::MutexLock op(s->op_mu);
      grpc::ByteBuffer* to_read;
      {
        core::MutexLock lock(s->mu);
        s->read_pending = true;
        to_read = &s->read_buf;
      }
      s->reactor->StartRead(to_read);
    }
    core::MutexLock lock(s->mu);
    s->cv.Wait(lock, [&] {
      s->mu.AssertHeld();
      return !s->read_pending || s->cancelled || gw_.lifetime.Done() || wedged.IsClosed();
    });

    if (!s->read_pending && s->read_delivered) {
      s->read_delivered = false;
      continue;
    }
    if (!s->read_pending && s->read_ok) {
      Inbound in = std::move(s->read);
      s->read = Inbound();
      lock.Unlock();
      if (in.kind == Inbound::Kind::kFrame) {
        Dispatch(std::move(in.frame), handle, creds, plugin_name);
        continue;
      }
      if (in.kind == Inbound::Kind::kUndecodable) {
        // A plugin's fault, not the end of its sending: the call ends with
        // an error, which a graceful close would hide.
        const std::string text = UndecodableMessageText("RpcCall", in.size);
        gw_.logger.Debug("connection to remote lost",
                         {{"plugin_name", plugin_name}, {"error", text}});
        gw_.logger.Debug("rpcstream closing due to recv error/closure",
                         {{"plugin_name", plugin_name}, {"error", text}});
        gw_.logger.Warn(
            "undecodable plugin message; resetting plugin stream",
            {{"reason", "plugin sent a message that does not decode as an RpcCall"},
             {"action", "the plugin's rpc stream was ended; correct the plugin's message encoding"},
             {"plugin_name", plugin_name},
             {"observed_bytes", static_cast<uint64_t>(in.size)}});
        status = grpc::Status(grpc::StatusCode::INTERNAL, text);
        break;
      }
      const std::string text = OversizedMessageText(in.size, plugin::kMaxMessageBytes);
      gw_.logger.Debug("connection to remote lost",
                       {{"plugin_name", plugin_name}, {"error", text}});
      gw_.logger.Debug("rpcstream closing due to recv error/closure",
                       {{"plugin_name", plugin_name}, {"error", text}});
      OversizedSizes sizes = oversizedPluginMessageSizes(kResourceExhaustedCode, text);
      gw_.logger.Warn(
          "oversized plugin message; resetting plugin stream",
          {{"reason", "plugin sent a message exceeding the plugin message-size ceiling"},
           {"action", "reduce the plugin's message sizes below the plugin message-size ceiling"},
           {"plugin_name", plugin_name},
           {"observed_bytes", sizes.observed},
           {"limit_bytes", sizes.limit}});
      gw_.rpc_manager->SetPluginStopReason(
          gw_.plugin_id, fmt::format("oversized plugin message: received {} bytes, limit {} bytes",
                                     sizes.observed, sizes.limit));
      gw_.controller->NotifyPluginOversizedMessage(gw_.plugin_id, sizes.observed, sizes.limit);
      status = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, text);
      break;
    }
    if (!s->read_pending) {
      // The plugin closed its side (or the call went): a graceful end.
      const bool cancelled = s->cancelled;
      lock.Unlock();
      const std::string why = cancelled ? core::ErrCanceled().Message() : std::string("EOF");
      gw_.logger.Trace("rpcstream recv loop: stream closed gracefully",
                       {{"plugin_name", plugin_name}, {"error", why}});
      gw_.logger.Debug("rpcstream closing due to recv error/closure",
                       {{"plugin_name", plugin_name}, {"error", why}});
      status = grpc::Status::OK;
      break;
    }
    const bool cancelled = s->cancelled;
    lock.Unlock();
    if (wedged.IsClosed()) {
      gw_.logger.Error("rpcstream send lane wedged; resetting plugin stream",
                       {{"plugin_name", plugin_name}});
      gw_.rpc_manager->SetPluginStopReason(gw_.plugin_id, "rpc stream send lane wedged");
      status = grpc::Status(grpc::StatusCode::ABORTED,
                            "plugin rpc stream send lane wedged; stream reset");
      break;
    }
    if (gw_.lifetime.Done()) {
      gw_.logger.Debug("rpcstream server context done (stop called)",
                       {{"plugin_name", plugin_name}});
      status = grpc::Status(grpc::StatusCode::CANCELLED, "server stopping");
      break;
    }
    if (cancelled) {
      gw_.logger.Debug("rpcstream context done",
                       {{"plugin_name", plugin_name}, {"reason", core::ErrCanceled()}});
      status = grpc::Status(grpc::StatusCode::CANCELLED, core::ErrCanceled().Message());
      break;
    }
  }

  // The release comes before the status, and the stop reason recorded
  // above before the release, so pending requests fail naming it.
  if (gw_.rpc_manager->UnregisterPluginStream(gw_.plugin_id, handle->StreamID())) {
    gw_.controller->NotifyPluginRpcStreamClosed(gw_.plugin_id);
  }
  // Finishing first lets a send blocked in the writer return, so dropping
  // the handle below cannot wait on it.
  finish(std::move(status));
}

void RpcStreams::Dispatch(v1::RpcCall call, const core::PluginStreamHandlePtr& handle,
                          const CallCredentials& creds, const std::string& plugin_name) {
  switch (call.call_type()) {
    case v1::RpcCall::PLUGIN_REQUEST: {
      if (plugin_requests_in_flight_.fetch_add(1) >= gw_.options->max_plugin_requests_in_flight) {
        plugin_requests_in_flight_.fetch_sub(1);
        // A plugin flooding requests gets each one refused in order, and
        // this loop reads its next frame only once the refusal is sent:
        // the flood is slowed instead of turning into unbounded tasks.
        if (!flood_reported_.exchange(true)) {
          gw_.logger.Warn(
              "plugin request refused: too many requests in flight",
              {{"reason", "plugin exceeded the limit of concurrent plugin requests"},
               {"action",
                "requests over the limit are answered with an error; reduce the plugin's "
                "concurrent requests"},
               {"plugin_name", plugin_name},
               {"limit", gw_.options->max_plugin_requests_in_flight}});
        }
        Answer(*handle,
               AgentError(call.request_id(),
                          fmt::format("too many plugin requests in flight (limit {}); request "
                                      "refused",
                                      gw_.options->max_plugin_requests_in_flight)),
               plugin_name);
        return;
      }
      // The frame is held until its answer is sent.
      auto held =
          gw_.bounds->Acquire(Bound::kRequestBytesInFlight, call.ByteSizeLong(), plugin_name);
      if (!held) {
        plugin_requests_in_flight_.fetch_sub(1);
        Answer(*handle, AgentError(call.request_id(), held.error().Message()), plugin_name);
        return;
      }
      auto lease = std::make_shared<PluginBounds::Lease>(std::move(*held));
      flood_reported_.store(false);
      const std::string request_id = call.request_id();
      std::string task_name = core::ThreadName("gw-call", core::InstanceTag(gw_.plugin_id));
      if (core::Error err = gw_.tasks->Spawn(
              std::move(task_name),
              [this, handle, creds, plugin_name, lease, call = std::move(call)](std::stop_token) {
                v1::RpcCall answer = HandlePluginRpcRequest(creds, call);
                const size_t size = answer.ByteSizeLong();
                if (size > plugin::kMaxMessageBytes) {
                  // Too large to write: the plugin gets a failure for this one
                  // request instead of losing its stream.
                  gw_.logger.Warn(
                      "plugin request answer over the plugin message limit",
                      {{"reason", "bus reply exceeds the plugin message-size ceiling"},
                       {"action", "request was answered with an error; reduce the reply size"},
                       {"plugin_name", plugin_name},
                       {"req_id", call.request_id()},
                       {"observed_bytes", static_cast<uint64_t>(size)},
                       {"limit_bytes", static_cast<uint64_t>(plugin::kMaxMessageBytes)}});
                  answer = AgentError(
                      call.request_id(),
                      fmt::format(
                          "response of {} bytes exceeds the plugin message limit of {} bytes", size,
                          plugin::kMaxMessageBytes));
                }
                Answer(*handle, answer, plugin_name);
                plugin_requests_in_flight_.fetch_sub(1);
              })) {
        plugin_requests_in_flight_.fetch_sub(1);
        internal::LogNotStarted(gw_.logger, "plugin request", err,
                                {{"plugin_name", plugin_name}, {"req_id", request_id}});
        Answer(*handle, AgentError(request_id, "plugin request not started: " + err.Message()),
               plugin_name);
      }
      return;
    }
    case v1::RpcCall::CALL_TYPE_UNSPECIFIED:
      gw_.logger.Debug("rpcstream: received unspecified call type from plugin (reqid)",
                       {{"plugin_name", plugin_name}, {"req_id", call.request_id()}});
      return;
    default:
      gw_.logger.Debug("rpcstream: received unexpected call type",
                       {{"plugin_name", plugin_name},
                        {"call_type", plugin::EnumText(call.call_type())},
                        {"req_id", call.request_id()}});
      return;
  }
}

void RpcStreams::Answer(core::PluginStreamHandle& handle, const v1::RpcCall& answer,
                        const std::string& plugin_name) const {
  if (core::Error err = handle.Send(answer)) {
    gw_.logger.Error(
        "rpcstream: error sending agent_response (for reqid)",
        {{"plugin_name", plugin_name}, {"req_id", answer.request_id()}, logging::Err(err)});
  }
}

v1::RpcCall RpcStreams::HandlePluginRpcRequest(const CallCredentials& creds,
                                               const v1::RpcCall& call) {
  v1::RpcCall answer;
  answer.set_request_id(call.request_id());
  answer.set_call_type(v1::RpcCall::AGENT_RESPONSE);
  auto& answer_md = *answer.mutable_metadata();

  auto name = gw_.authenticate(creds);
  if (!name) {
    gw_.logger.Debug("critical: authentication failed within handlepluginrpcrequest",
                     {{"plugin_name", std::string()}, logging::Err(name.error())});
    answer_md[core::kMetaRpcError] = "Internal Authentication Error";
    return answer;
  }
  if (call.exchange().empty() || call.method_topic().empty()) {
    gw_.logger.Debug("invalid rpc request from plugin", {{"plugin_name", *name},
                                                         {"exchange", call.exchange()},
                                                         {"method_topic", call.method_topic()}});
    answer_md[core::kMetaRpcError] = "Invalid Request: exchange and MethodTopic required";
    return answer;
  }
  core::Metadata md = sanitizeMetadata(gw_.plugin_id, *name, &call.metadata());
  core::RpcResult reply =
      gw_.bus->Request(call.exchange(), call.method_topic(), gw_.plugin_id, std::move(md),
                       call.payload(), gw_.options->plugin_request_timeout);
  if (reply.error) {
    if (busRequestFailureLogLevel(reply.error) == logging::kLevelDebug) {
      gw_.logger.Debug(
          "plugin request via bus returned an expected condition",
          {{"plugin_name", *name}, {"req_id", call.request_id()}, logging::Err(reply.error)});
    } else {
      logging::LogDegradation(gw_.logger, "plugin request via bus failed",
                              "message bus request could not be completed",
                              "request failed; inspect plugin and message bus health",
                              "plugin request via bus failure details", reply.error,
                              {{"plugin_name", *name}, {"req_id", call.request_id()}});
    }
    answer.set_error(reply.error.Message());
    auto it = reply.metadata.find(core::kMetaRpcErrorSource);
    answer_md[core::kMetaRpcErrorSource] =
        (it != reply.metadata.end() && !it->second.empty()) ? it->second : std::string("internal");
    return answer;
  }
  answer.set_payload(std::move(reply.payload));
  for (auto& [key, value] : reply.metadata) answer_md[key] = value;
  if (auto it = reply.metadata.find(core::kMetaRpcError); it != reply.metadata.end()) {
    gw_.logger.Debug(
        "plugin_request handler returned error in metadata",
        {{"plugin_name", *name}, {"req_id", call.request_id()}, {"controller_error", it->second}});
  }
  return answer;
}

}  // namespace kelmoria::gateway
