#include "sdk/plugin_client.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "core/channel.h"
#include "logging/json_handler.h"
#include "logging/logger.h"
#include "logging/writer.h"
#include "plugin/plugin.grpc.pb.h"
#include "yamux/grpc_stream.h"

namespace kelmoria::sdk {
namespace {

namespace v1 = ::plugin::v1;

// No component attribute: the agent files records without one under the
// plugin's own name, so its per-component levels apply to the SDK's lines.
const logging::Logger& Log() {
  static auto* l = new logging::Logger(logging::NewProxyLogger({}));
  return *l;
}

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

core::Error StatusError(std::string_view method, const grpc::Status& status) {
  if (status.ok()) return core::Error();
  return core::Errorf("{}: code = {} desc = {}", method, CodeName(status.error_code()),
                      status.error_message());
}

void CopyMetadata(const google::protobuf::Map<std::string, std::string>& from, Metadata* to) {
  for (const auto& [k, v] : from) (*to)[k] = v;
}

void CopyMetadata(const Metadata& from, google::protobuf::Map<std::string, std::string>* to) {
  for (const auto& [k, v] : from) (*to)[k] = v;
}

using RpcReaderWriter = grpc::ClientReaderWriter<v1::RpcCall, v1::RpcCall>;
using ReplyChannel = core::Channel<core::Result<CallReply>>;

// One RpcStream call. A new lane replaces an ended one; request threads
// hold the lane they answer on, so a late answer goes to the stream its
// request came from (and fails there) instead of a newer one.
struct RpcLane {
  grpc::ClientContext ctx;
  std::unique_ptr<RpcReaderWriter> stream;
  std::mutex write_mu;  // gRPC allows one Write at a time; also orders Finish after writes
  std::mutex mu;        // guards every field below
  std::map<std::string, ReplyChannel> pending;  // by request id
  bool ended = false;
  core::Error end_error;
  std::jthread reader;
};

// One Receive call.
struct ReceiveLane {
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReader<v1::BusMessage>> reader;
  std::atomic<bool> ended{false};
  std::jthread thread;
};

// A request handler's thread; reaped once `done` is set.
struct HandlerTask {
  std::shared_ptr<std::atomic<bool>> done;
  std::jthread thread;
};

// One agent request waiting for a handler thread.
struct HandlerJob {
  std::shared_ptr<RpcLane> lane;
  v1::RpcCall call;
};

// Handler threads kept waiting for the next request. A thread per request
// costs its creation and, on a busy machine, a wait of a scheduler slice
// before its first run (milliseconds); a few waiting threads take a steady
// stream of requests without either, and a burst still gets a thread each.
constexpr int kIdleHandlers = 4;

}  // namespace

#ifdef _WIN32
core::Error TakeStdio(platform::PipeEnd* read_fd, platform::PipeEnd* write_fd) {
  std::fflush(stdout);
  const HANDLE self = ::GetCurrentProcess();
  auto take = [&](DWORD which, HANDLE* out) -> core::Error {
    const HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return core::Error("no such standard handle");
    // A copy of our own that no child inherits; the standard handle itself
    // is handed over to the null device or standard error below.
    if (!::DuplicateHandle(self, h, self, out, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      return core::Errorf("DuplicateHandle: error {}", ::GetLastError());
    }
    return core::Error();
  };
  HANDLE r = nullptr, w = nullptr;
  if (auto err = take(STD_INPUT_HANDLE, &r)) return core::Wrap(err, "take standard input");
  if (auto err = take(STD_OUTPUT_HANDLE, &w)) {
    ::CloseHandle(r);
    return core::Wrap(err, "take standard output");
  }
  // Descriptors 0 and 1 of the C runtime hold the original handles; moving
  // them closes those, so that the session's copies are the only way left
  // to the pipes. The process's standard handles follow the descriptors.
  const int null_fd = ::_open("NUL", _O_RDONLY | _O_NOINHERIT);
  if (null_fd < 0 || ::_dup2(null_fd, 0) != 0 || ::_dup2(2, 1) != 0) {
    const int err = errno;
    if (null_fd >= 0) ::_close(null_fd);
    ::CloseHandle(r);
    ::CloseHandle(w);
    return core::Errorf("redirect standard streams: {}", std::strerror(err));
  }
  ::_close(null_fd);
  ::SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(0)));
  ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(1)));
  *read_fd = r;
  *write_fd = w;
  return core::Error();
}
#else
core::Error TakeStdio(platform::PipeEnd* read_fd, platform::PipeEnd* write_fd) {
  ::signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  int r = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (r < 0) return core::Errorf("take standard input: {}", std::strerror(errno));
  int w = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (w < 0) {
    int err = errno;
    ::close(r);
    return core::Errorf("take standard output: {}", std::strerror(err));
  }
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(2, 1) < 0) {
    int err = errno;
    if (null_fd >= 0) ::close(null_fd);
    ::close(r);
    ::close(w);
    return core::Errorf("redirect standard streams: {}", std::strerror(err));
  }
  ::close(null_fd);
  *read_fd = r;
  *write_fd = w;
  return core::Error();
}
#endif

void InstallStderrJsonLogger(logging::Level level) {
  logging::HandlerOptions opts;
  opts.level = level;
  logging::SetDefaultLogger(
      logging::Logger(std::make_shared<logging::JsonHandler>(logging::StderrWriter(), opts)));
}

struct PluginClient::Impl {
  Options opts;
  std::shared_ptr<yamux::Session> session;
  std::unique_ptr<yamux::GrpcStreamChannel> channel;
  std::unique_ptr<v1::PluginService::Stub> stub;

  mutable std::mutex mu;  // guards every field up to the next blank line
  std::string secret;
  std::string instance_id;
  std::shared_ptr<const MessageCallback> on_message;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const RpcHandler>> method_handlers;
  std::map<std::string, std::shared_ptr<const RpcHandler>> wildcard_handlers;
  std::shared_ptr<RpcLane> rpc;
  std::shared_ptr<ReceiveLane> receive;
  bool closed = false;

  std::mutex handlers_mu;               // guards every field up to the next blank line
  std::condition_variable handlers_cv;  // a job was queued, or handlers_stopping
  std::list<HandlerTask> handler_tasks;
  std::deque<HandlerJob> handler_jobs;  // each promised to an idle thread
  int idle_handlers = 0;                // threads waiting, not yet promised a job
  bool handlers_stopping = false;

  std::atomic<uint64_t> next_request{0};
  std::once_flag close_once;

  // ---- unary calls ----

  // Streams carry no deadline; unary calls the call timeout.
  void AddSecret(grpc::ClientContext* ctx) {
    std::string s;
    {
      std::lock_guard lock(mu);
      s = secret;
    }
    // Before registration there is no secret to send; the agent then
    // answers "missing" rather than judging a blank one.
    if (!s.empty()) ctx->AddMetadata(std::string(plugin::kSecretHeader), s);
  }

  bool IsClosed() {
    std::lock_guard lock(mu);
    return closed;
  }

  core::Error CheckSize(std::string_view what, const google::protobuf::Message& m) const {
    if (opts.max_send_message_bytes == 0) return core::Error();
    size_t n = m.ByteSizeLong();
    if (n <= opts.max_send_message_bytes) return core::Error();
    return core::Errorf("{}: message of {} bytes exceeds the {}-byte limit", what, n,
                        opts.max_send_message_bytes);
  }

  template <typename Req, typename Resp>
  core::Error Unary(std::string_view method,
                    grpc::Status (v1::PluginService::Stub::*fn)(grpc::ClientContext*, const Req&,
                                                                Resp*),
                    const Req& req, Resp* resp, bool with_secret = true) {
    if (IsClosed()) return core::Errorf("{}: plugin client closed", method);
    if (auto err = CheckSize(method, req)) return err;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + opts.call_timeout);
    if (with_secret) AddSecret(&ctx);
    return StatusError(method, (stub.get()->*fn)(&ctx, req, resp));
  }

  // One RegisterRpcHandler call; a refusal inside the answer is an error.
  core::Error RegisterRpcHandler(const v1::RegisterRpcHandlerRequest& req) {
    v1::RegisterRpcHandlerResponse resp;
    core::Error err =
        Unary("RegisterRpcHandler", &v1::PluginService::Stub::RegisterRpcHandler, req, &resp);
    if (!err && !resp.success()) err = core::Errorf("RegisterRpcHandler: {}", resp.error_message());
    return err;
  }

  // ---- RPC stream ----

  core::Error OpenRpcLane() {
    std::unique_lock lock(mu);
    if (closed) return core::Error("plugin client closed");
    if (rpc && !RpcLaneEnded(*rpc)) return core::Error();
    std::shared_ptr<RpcLane> old = std::move(rpc);
    lock.unlock();
    if (old && old->reader.joinable()) old->reader.join();

    auto lane = std::make_shared<RpcLane>();
    AddSecret(&lane->ctx);
    lane->stream = stub->RpcStream(&lane->ctx);
    lock.lock();
    if (closed) {
      lane->ctx.TryCancel();
      lock.unlock();
      lane->stream->Finish();
      return core::Error("plugin client closed");
    }
    rpc = lane;
    lane->reader = std::jthread([this, lane] { RpcReadLoop(lane); });
    return core::Error();
  }

  static bool RpcLaneEnded(RpcLane& lane) {
    std::lock_guard lock(lane.mu);
    return lane.ended;
  }

  std::shared_ptr<RpcLane> CurrentRpcLane() {
    std::lock_guard lock(mu);
    return rpc;
  }

  core::Error WriteOnLane(RpcLane& lane, const v1::RpcCall& call) {
    if (auto err = CheckSize("RpcStream", call)) return err;
    std::lock_guard wlock(lane.write_mu);
    {
      std::lock_guard lock(lane.mu);
      if (lane.ended) return core::Wrap(lane.end_error, "rpc stream ended");
    }
    if (!lane.stream->Write(call)) return core::Error("rpc stream write failed: stream ended");
    return core::Error();
  }

  void RpcReadLoop(std::shared_ptr<RpcLane> lane) {
    v1::RpcCall call;
    while (lane->stream->Read(&call)) {
      switch (call.call_type()) {
        case v1::RpcCall::AGENT_REQUEST:
          StartHandler(lane, std::move(call));
          break;
        case v1::RpcCall::AGENT_RESPONSE:
          DeliverResponse(*lane, call);
          break;
        default:
          Log().Debug("rpc stream: ignoring frame of unexpected call type",
                      {{"call_type", static_cast<int64_t>(call.call_type())},
                       {"req_id", call.request_id()}});
      }
      call.Clear();
    }
    std::map<std::string, ReplyChannel> pending;
    {
      std::lock_guard lock(lane->mu);
      lane->ended = true;  // no new write starts from here on
      lane->end_error = core::Error("stream closed");
    }
    grpc::Status status;
    {
      std::lock_guard wlock(lane->write_mu);
      status = lane->stream->Finish();
    }
    core::Error why =
        status.ok() ? core::Error("closed by the agent") : StatusError("RpcStream", status);
    {
      std::lock_guard lock(lane->mu);
      lane->end_error = why;
      pending.swap(lane->pending);
    }
    for (auto& [id, ch] : pending)
      ch.TrySend(core::Unexpected(core::Wrap(why, "rpc stream ended")));
    Log().Debug("rpc stream ended", {{"error", why}});
  }

  void DeliverResponse(RpcLane& lane, const v1::RpcCall& call) {
    std::optional<ReplyChannel> ch;
    {
      std::lock_guard lock(lane.mu);
      auto it = lane.pending.find(call.request_id());
      if (it != lane.pending.end()) {
        ch = it->second;
        lane.pending.erase(it);
      }
    }
    if (!ch) {
      // The call timed out and left, most likely.
      Log().Debug("rpc stream: answer for no waiting request", {{"req_id", call.request_id()}});
      return;
    }
    CallReply reply;
    reply.payload = call.payload();
    reply.error = call.error();
    CopyMetadata(call.metadata(), &reply.metadata);
    ch->TrySend(std::move(reply));
  }

  std::shared_ptr<const RpcHandler> FindHandler(const std::string& exchange,
                                                const std::string& method) {
    std::lock_guard lock(mu);
    if (auto it = method_handlers.find({exchange, method}); it != method_handlers.end()) {
      return it->second;
    }
    if (auto it = wildcard_handlers.find(exchange); it != wildcard_handlers.end())
      return it->second;
    return nullptr;
  }

  // Runs the request on an idle handler thread when one waits, else on a
  // new one: handlers may take long, and none waits behind another.
  void StartHandler(std::shared_ptr<RpcLane> lane, v1::RpcCall call) {
    std::lock_guard lock(handlers_mu);
    if (handlers_stopping) return;
    if (idle_handlers > 0) {
      --idle_handlers;
      handler_jobs.push_back(HandlerJob{std::move(lane), std::move(call)});
      handlers_cv.notify_one();
      return;
    }
    handler_tasks.remove_if([](const HandlerTask& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    handler_tasks.push_back(HandlerTask{
        done, std::jthread([this, job = HandlerJob{std::move(lane), std::move(call)}, done] {
          RunHandlerThread(job);
          done->store(true);
        })});
  }

  // One job after another; the thread stays for the next while fewer than
  // kIdleHandlers wait.
  void RunHandlerThread(HandlerJob job) {
    for (;;) {
      Serve(*job.lane, job.call);
      job = HandlerJob{};  // the lane is not held while waiting
      std::unique_lock lock(handlers_mu);
      if (handlers_stopping || idle_handlers >= kIdleHandlers) return;
      ++idle_handlers;
      handlers_cv.wait(lock, [&] { return handlers_stopping || !handler_jobs.empty(); });
      if (handler_jobs.empty()) return;  // stopping; idle_handlers no longer counts
      job = std::move(handler_jobs.front());
      handler_jobs.pop_front();
    }
  }

  void Serve(RpcLane& lane, const v1::RpcCall& call) {
    RpcRequest req;
    req.request_id = call.request_id();
    req.exchange = call.exchange();
    req.method = call.method_topic();
    req.payload = call.payload();
    CopyMetadata(call.metadata(), &req.metadata);

    RpcReply reply;
    if (auto handler = FindHandler(req.exchange, req.method)) {
      try {
        reply = (*handler)(req);
      } catch (const std::exception& e) {
        reply = RpcReply();
        reply.error = std::string("handler failed: ") + e.what();
      } catch (...) {
        reply = RpcReply();
        reply.error = "handler failed";
      }
    } else {
      reply.error = "no handler for method " + req.method + " of exchange " + req.exchange;
    }

    v1::RpcCall answer;
    answer.set_request_id(req.request_id);
    answer.set_call_type(v1::RpcCall::PLUGIN_RESPONSE);
    answer.set_payload(std::move(reply.payload));
    CopyMetadata(reply.metadata, answer.mutable_metadata());
    answer.set_error(reply.error);
    if (auto err = CheckSize("PLUGIN_RESPONSE", answer)) {
      // An oversized answer would cost the plugin its whole stream; the
      // requester learns why instead.
      Log().Warn("rpc handler reply over the message limit; answering with an error",
                 {{"req_id", req.request_id}, {"error", err}});
      answer.clear_payload();
      answer.clear_metadata();
      answer.set_error(err.Message());
    }
    if (auto err = WriteOnLane(lane, answer)) {
      Log().Debug("rpc stream: answer not sent", {{"req_id", req.request_id}, {"error", err}});
    }
  }

  // ---- receive stream ----

  core::Error EnsureReceiveLane() {
    std::unique_lock lock(mu);
    if (closed) return core::Error("plugin client closed");
    if (receive && !receive->ended.load()) return core::Error();
    std::shared_ptr<ReceiveLane> old = std::move(receive);
    lock.unlock();
    if (old && old->thread.joinable()) old->thread.join();

    auto lane = std::make_shared<ReceiveLane>();
    AddSecret(&lane->ctx);
    lane->reader = stub->Receive(&lane->ctx, v1::ReceiveRequest());
    lock.lock();
    if (closed) {
      lane->ctx.TryCancel();
      lock.unlock();
      lane->reader->Finish();
      return core::Error("plugin client closed");
    }
    receive = lane;
    lane->thread = std::jthread([this, lane] { ReceiveLoop(*lane); });
    return core::Error();
  }

  void ReceiveLoop(ReceiveLane& lane) {
    v1::BusMessage m;
    while (lane.reader->Read(&m)) {
      std::shared_ptr<const MessageCallback> cb;
      {
        std::lock_guard lock(mu);
        cb = on_message;
      }
      if (cb && *cb) {
        BusMessage msg;
        msg.source = m.source();
        msg.topic = m.topic();
        msg.payload = m.payload();
        msg.timestamp_ms = m.timestamp();
        CopyMetadata(m.metadata(), &msg.metadata);
        msg.exchange = m.exchange();
        try {
          (*cb)(msg);
        } catch (const std::exception& e) {
          Log().Error("message callback failed", {{"topic", msg.topic}, {"error", e.what()}});
        } catch (...) {
          Log().Error("message callback failed", {{"topic", msg.topic}});
        }
      }
      m.Clear();
    }
    lane.ended = true;
    grpc::Status status = lane.reader->Finish();
    Log().Debug("receive stream ended", {{"error", StatusError("Receive", status)}});
  }

  // ---- teardown ----

  void CloseAll() {
    std::call_once(close_once, [this] {
      std::shared_ptr<RpcLane> r;
      std::shared_ptr<ReceiveLane> rc;
      {
        std::lock_guard lock(mu);
        closed = true;
        r = std::move(rpc);
        rc = std::move(receive);
      }
      // The session's end fails every gRPC call on it at once, whatever it
      // is blocked on; cancelling the streams then needs no agent reply.
      session->Close();
      if (r) {
        r->ctx.TryCancel();
        if (r->reader.joinable()) r->reader.join();
      }
      if (rc) {
        rc->ctx.TryCancel();
        if (rc->thread.joinable()) rc->thread.join();
      }
      std::list<HandlerTask> tasks;
      {
        std::lock_guard lock(handlers_mu);
        handlers_stopping = true;
        handlers_cv.notify_all();
        tasks.swap(handler_tasks);
      }
      tasks.clear();  // joins, after queued jobs ran on their threads
      // The stub and channel stay until destruction, so a call racing the
      // close fails on the dead session instead of touching freed state.
      session->CloseFds();
    });
  }
};

PluginClient::PluginClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PluginClient::~PluginClient() { Close(); }

core::Result<std::unique_ptr<PluginClient>> PluginClient::Connect(Options options) {
#ifndef _WIN32
  ::signal(SIGPIPE, SIG_IGN);
#endif
  if (options.read_fd == platform::kNoPipeEnd && options.write_fd == platform::kNoPipeEnd) {
    if (auto err = TakeStdio(&options.read_fd, &options.write_fd)) return core::Unexpected(err);
  }
  if (options.otp.empty()) {
    if (const char* otp = std::getenv(std::string(plugin::kOtpEnvVar).c_str())) options.otp = otp;
  }
  if (!options.session.diagnostics) {
    options.session.diagnostics = [](std::string_view line) {
      Log().Debug("yamux session", {{"detail", line}});
    };
  }
  auto impl = std::make_unique<Impl>();
  impl->opts = options;
  auto session = yamux::Session::Server(options.read_fd, options.write_fd, options.session);
  if (!session) return core::Unexpected(core::Wrap(session.error(), "start plugin session"));
  impl->session = std::move(*session);

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(static_cast<int>(plugin::kMaxMessageBytes));
  // The local check in CheckSize decides; gRPC's own send limit would end a
  // whole stream over one message.
  args.SetMaxSendMessageSize(-1);
  yamux::DialOptions dial;
  dial.transport = options.transport;
  auto channel = yamux::GrpcStreamChannel::Dial(*impl->session, "kelmoria-agent", args, dial);
  if (!channel) {
    impl->session->CloseFds();
    return core::Unexpected(core::Wrap(channel.error(), "open plugin service stream"));
  }
  impl->channel = std::move(*channel);
  impl->stub = v1::PluginService::NewStub(impl->channel->channel());
  return std::unique_ptr<PluginClient>(new PluginClient(std::move(impl)));
}

core::Result<std::string> PluginClient::Register(const Manifest& manifest) {
  return RegisterWithOtp(impl_->opts.otp, manifest);
}

core::Result<std::string> PluginClient::RegisterWithOtp(const std::string& otp,
                                                        const Manifest& manifest) {
  v1::RegisterRequest req;
  req.set_otp(otp);
  auto* m = req.mutable_manifest();
  m->set_name(manifest.name);
  m->set_version(manifest.version);
  if (manifest.restart_policy) {
    auto* p = m->mutable_restart_policy();
    p->set_policy(manifest.restart_policy->policy);
    p->set_max_restarts(manifest.restart_policy->max_restarts);
    p->set_time_window_seconds(manifest.restart_policy->time_window_seconds);
    p->set_restart_delay_seconds(manifest.restart_policy->restart_delay_seconds);
  }
  v1::RegisterResponse resp;
  if (auto err = impl_->Unary("Register", &v1::PluginService::Stub::Register, req, &resp,
                              /*with_secret=*/false)) {
    return core::Unexpected(err);
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->secret = resp.instance_secret();
    impl_->instance_id = resp.assigned_id();
  }
  Log().Debug("registered with the agent", {{"plugin_id", resp.assigned_id()}});
  if (auto err = impl_->OpenRpcLane()) return core::Unexpected(err);
  return resp.assigned_id();
}

std::string PluginClient::InstanceId() const {
  std::lock_guard lock(impl_->mu);
  return impl_->instance_id;
}

core::Error PluginClient::Publish(const std::string& exchange, const std::string& topic,
                                  const std::string& payload, const Metadata& metadata) {
  v1::PublishRequest req;
  req.set_exchange(exchange);
  req.mutable_message()->set_topic(topic);
  req.mutable_message()->set_payload(payload);
  CopyMetadata(metadata, req.mutable_metadata());
  google::protobuf::Empty resp;
  return impl_->Unary("Publish", &v1::PluginService::Stub::Publish, req, &resp);
}

void PluginClient::SetMessageCallback(MessageCallback callback) {
  auto cb = std::make_shared<const MessageCallback>(std::move(callback));
  std::lock_guard lock(impl_->mu);
  impl_->on_message = std::move(cb);
}

core::Error PluginClient::Subscribe(const std::string& exchange, const std::string& topic) {
  if (auto err = impl_->EnsureReceiveLane()) return err;
  v1::SubscribeRequest req;
  req.set_exchange(exchange);
  req.set_topic(topic);
  v1::SubscribeResponse resp;
  return impl_->Unary("Subscribe", &v1::PluginService::Stub::Subscribe, req, &resp);
}

core::Result<std::vector<std::string>> PluginClient::Unsubscribe(const std::string& exchange,
                                                                 const std::string& topic) {
  v1::UnsubscribeRequest req;
  req.set_exchange(exchange);
  req.set_topic(topic);
  v1::UnsubscribeResponse resp;
  if (auto err = impl_->Unary("Unsubscribe", &v1::PluginService::Stub::Unsubscribe, req, &resp)) {
    return core::Unexpected(err);
  }
  if (!resp.success())
    return core::Unexpected(core::Errorf("Unsubscribe: {}", resp.error_message()));
  return std::vector<std::string>(resp.current_topics().begin(), resp.current_topics().end());
}

namespace {

// Installs `handler` under `key` before asking the agent, so a request that
// arrives right after the agent agreed finds it; puts the previous handler
// back when the agent refuses (unless a later registration replaced ours).
template <typename Map, typename Register>
core::Error RegisterHandlerIn(std::mutex& mu, Map& handlers, const typename Map::key_type& key,
                              RpcHandler handler, Register ask_agent) {
  auto h = std::make_shared<const RpcHandler>(std::move(handler));
  std::shared_ptr<const RpcHandler> previous;
  {
    std::lock_guard lock(mu);
    auto& slot = handlers[key];
    previous = slot;
    slot = h;
  }
  core::Error err = ask_agent();
  if (err) {
    std::lock_guard lock(mu);
    auto it = handlers.find(key);
    if (it != handlers.end() && it->second == h) {
      if (previous) {
        it->second = previous;
      } else {
        handlers.erase(it);
      }
    }
  }
  return err;
}

}  // namespace

core::Error PluginClient::RegisterRpcHandler(const std::string& exchange, const std::string& method,
                                             RpcHandler handler) {
  v1::RegisterRpcHandlerRequest req;
  req.set_exchange(exchange);
  req.set_method_topic(method);
  return RegisterHandlerIn(impl_->mu, impl_->method_handlers, {exchange, method},
                           std::move(handler), [&] { return impl_->RegisterRpcHandler(req); });
}

core::Error PluginClient::RegisterRpcWildcardHandler(const std::string& exchange,
                                                     RpcHandler handler) {
  v1::RegisterRpcHandlerRequest req;
  req.set_exchange(exchange);
  req.set_is_wildcard(true);
  return RegisterHandlerIn(impl_->mu, impl_->wildcard_handlers, exchange, std::move(handler),
                           [&] { return impl_->RegisterRpcHandler(req); });
}

core::Result<CallReply> PluginClient::Call(const std::string& exchange, const std::string& method,
                                           const std::string& payload, const Metadata& metadata,
                                           std::chrono::milliseconds timeout) {
  auto lane = impl_->CurrentRpcLane();
  if (!lane) return core::Unexpected(core::Error("Call: rpc stream not open"));
  if (timeout <= std::chrono::milliseconds::zero()) timeout = impl_->opts.call_timeout;

  v1::RpcCall call;
  std::string id = "plugin-" + std::to_string(++impl_->next_request);
  call.set_request_id(id);
  call.set_call_type(v1::RpcCall::PLUGIN_REQUEST);
  call.set_exchange(exchange);
  call.set_method_topic(method);
  call.set_payload(payload);
  CopyMetadata(metadata, call.mutable_metadata());
  if (auto err = impl_->CheckSize("Call", call)) return core::Unexpected(err);

  ReplyChannel reply(1);
  {
    std::lock_guard lock(lane->mu);
    if (lane->ended) return core::Unexpected(core::Wrap(lane->end_error, "Call: rpc stream ended"));
    lane->pending.emplace(id, reply);
  }
  auto forget = [&] {
    std::lock_guard lock(lane->mu);
    lane->pending.erase(id);
  };
  if (auto err = impl_->WriteOnLane(*lane, call)) {
    forget();
    return core::Unexpected(core::Wrap(err, "Call"));
  }
  auto got = reply.RecvFor(timeout);
  if (!got) {
    forget();
    return core::Unexpected(core::Wrapf(core::ErrOperationTimedOut(),
                                        "Call {} of {}: no answer within {} ms", method, exchange,
                                        timeout.count()));
  }
  return std::move(*got);
}

core::Error PluginClient::NotifyReady() {
  v1::NotifyReadyResponse resp;
  return impl_->Unary("NotifyReady", &v1::PluginService::Stub::NotifyReady,
                      v1::NotifyReadyRequest(), &resp);
}

core::Error PluginClient::NotifyStartFailed(const std::string& message) {
  v1::NotifyStartFailedRequest req;
  req.set_error_message(message);
  v1::NotifyStartFailedResponse resp;
  return impl_->Unary("NotifyStartFailed", &v1::PluginService::Stub::NotifyStartFailed, req, &resp);
}

core::Error PluginClient::ReportWorkloadState(WorkloadState state,
                                              const std::string& workload_class,
                                              const std::string& detail) {
  v1::ReportWorkloadStateRequest req;
  req.set_state(static_cast<v1::WorkloadState>(state));
  req.set_workload_class(workload_class);
  req.set_detail(detail);
  v1::ReportWorkloadStateResponse resp;
  return impl_->Unary("ReportWorkloadState", &v1::PluginService::Stub::ReportWorkloadState, req,
                      &resp);
}

core::Error PluginClient::BeginDrain(const std::string& reason) {
  v1::BeginDrainRequest req;
  req.set_reason(reason);
  v1::BeginDrainResponse resp;
  return impl_->Unary("BeginDrain", &v1::PluginService::Stub::BeginDrain, req, &resp);
}

core::Error PluginClient::OpenRpcStream() { return impl_->OpenRpcLane(); }

void PluginClient::CloseRpcStream() {
  std::shared_ptr<RpcLane> lane;
  {
    std::lock_guard lock(impl_->mu);
    lane = impl_->rpc;
  }
  if (!lane) return;
  lane->ctx.TryCancel();
  // The reader marks the lane ended and fails its pending calls.
  while (!Impl::RpcLaneEnded(*lane)) std::this_thread::yield();
}

bool PluginClient::RpcStreamOpen() const {
  auto lane = impl_->CurrentRpcLane();
  return lane && !Impl::RpcLaneEnded(*lane);
}

core::Signal PluginClient::Done() const { return impl_->session->Done(); }

core::Error PluginClient::SessionError() const { return impl_->session->Err(); }

void PluginClient::Close() {
  if (impl_) impl_->CloseAll();
}

}  // namespace kelmoria::sdk
