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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/channel.h"
#include "core/mutex.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"
#include "core/thread_name.h"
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

// What both streaming calls have: the call's context and the thread that
// reads the call. The thread is started once, by whoever installs the call
// as the client's current one, and joined once, by whoever took it out of
// that place again (ClientState orders the two).
class StreamingCall {
 public:
  grpc::ClientContext& context() { return ctx_; }
  void Cancel() { ctx_.TryCancel(); }

  // An error when the system starts no thread.
  core::Error StartReader(std::string name, std::function<void()> read) {
    try {
      reader_ = core::StartNamedThread(std::move(name), std::move(read));
    } catch (const std::system_error& e) {
      return core::Errorf("no thread for the stream's reader: {}", e.what());
    }
    return core::Error();
  }
  void JoinReader() {
    if (reader_.joinable()) reader_.join();
  }

 private:
  grpc::ClientContext ctx_;
  std::jthread reader_;
};

// One RpcStream call and the calls of this plugin waiting on it for their
// answers. A new lane replaces an ended one; request threads hold the lane
// they answer on, so a late answer goes to the stream its request came from
// (and fails there) instead of a newer one. The reader thread alone reads;
// any thread writes.
class RpcLane : public StreamingCall {
 public:
  // Before the reader starts and before any write.
  void Open(v1::PluginService::Stub& stub) { stream_ = stub.RpcStream(&context()); }
  bool Read(v1::RpcCall* call) { return stream_->Read(call); }

  core::Error Write(const v1::RpcCall& call) {
    core::MutexLock wlock(write_mu_);
    {
      core::MutexLock lock(mu_);
      if (ended_) return core::Wrap(end_error_, "rpc stream ended");
    }
    if (!stream_->Write(call)) return core::Error("rpc stream write failed: stream ended");
    return core::Error();
  }

  // `reply` gets the answer to request `id`, or the lane's end. Once the
  // lane ended: why, and nothing is kept.
  core::Error AddPending(const std::string& id, ReplyChannel reply) {
    core::MutexLock lock(mu_);
    if (ended_) return end_error_;
    pending_.emplace(id, std::move(reply));
    return core::Error();
  }
  void ForgetPending(const std::string& id) {
    core::MutexLock lock(mu_);
    pending_.erase(id);
  }
  std::optional<ReplyChannel> TakePending(const std::string& id) {
    core::MutexLock lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    ReplyChannel ch = std::move(it->second);
    pending_.erase(it);
    return ch;
  }

  // The reader thread, once reading ended: no new write starts, the call
  // finishes after the write under way, and every waiting call fails.
  // Returns why the lane ended.
  core::Error End() {
    {
      core::MutexLock lock(mu_);
      ended_ = true;
      end_error_ = core::Error("stream closed");
    }
    ended_cv_.NotifyAll();
    grpc::Status status;
    {
      core::MutexLock wlock(write_mu_);
      status = stream_->Finish();
    }
    core::Error why =
        status.ok() ? core::Error("closed by the agent") : StatusError("RpcStream", status);
    std::map<std::string, ReplyChannel> pending;
    {
      core::MutexLock lock(mu_);
      end_error_ = why;
      pending.swap(pending_);
    }
    for (auto& [id, ch] : pending)
      ch.TrySend(core::Unexpected(core::Wrap(why, "rpc stream ended")));
    return why;
  }
  // A lane opened but never installed: no reader runs.
  void Abandon() {
    Cancel();
    core::MutexLock wlock(write_mu_);
    stream_->Finish();
  }

  bool Ended() const {
    core::MutexLock lock(mu_);
    return ended_;
  }
  void WaitEnded() {
    core::MutexLock lock(mu_);
    ended_cv_.Wait(lock, [&] {
      mu_.AssertHeld();
      return ended_;
    });
  }

 private:
  // Set by Open before the lane is shared.
  std::unique_ptr<RpcReaderWriter> stream_;
  // gRPC allows one Write at a time; also orders Finish after writes.
  core::Mutex write_mu_ KELMORIA_ACQUIRED_BEFORE(mu_);
  mutable core::Mutex mu_;  // guards every field below
  core::CondVar ended_cv_;  // ended_ was set
  std::map<std::string, ReplyChannel> pending_ KELMORIA_GUARDED_BY(mu_);  // by request id
  bool ended_ KELMORIA_GUARDED_BY(mu_) = false;
  core::Error end_error_ KELMORIA_GUARDED_BY(mu_);
};

// One Receive call; the reader thread alone reads it.
class ReceiveLane : public StreamingCall {
 public:
  // Before the reader starts.
  void Open(v1::PluginService::Stub& stub) {
    reader_ = stub.Receive(&context(), v1::ReceiveRequest());
  }
  bool Read(v1::BusMessage* m) { return reader_->Read(m); }
  grpc::Status End() {
    ended_ = true;
    return reader_->Finish();
  }
  void Abandon() {
    Cancel();
    reader_->Finish();
  }
  bool Ended() const { return ended_.load(); }

 private:
  std::unique_ptr<grpc::ClientReader<v1::BusMessage>> reader_;
  std::atomic<bool> ended_{false};
};

// What the client's calls share: the instance's identity, the message
// callback, the current lane of each stream and whether Close() began.
// Thread-safe.
class ClientState {
 public:
  void SetIdentity(std::string secret, std::string instance_id) {
    core::MutexLock lock(mu_);
    secret_ = std::move(secret);
    instance_id_ = std::move(instance_id);
  }
  std::string Secret() const {
    core::MutexLock lock(mu_);
    return secret_;
  }
  std::string InstanceId() const {
    core::MutexLock lock(mu_);
    return instance_id_;
  }
  void SetMessageCallback(std::shared_ptr<const MessageCallback> callback) {
    core::MutexLock lock(mu_);
    on_message_ = std::move(callback);
  }
  std::shared_ptr<const MessageCallback> MessageCallbackNow() const {
    core::MutexLock lock(mu_);
    return on_message_;
  }
  bool Closed() const {
    core::MutexLock lock(mu_);
    return closed_;
  }
  std::shared_ptr<RpcLane> Rpc() const {
    core::MutexLock lock(mu_);
    return rpc_;
  }

  // Before a new lane of its kind: fails once closed; nullopt while the
  // current one runs; else the ended one, taken out for the caller to join
  // (null for none).
  template <typename Lane>
  core::Result<std::optional<std::shared_ptr<Lane>>> TakeEnded() {
    core::MutexLock lock(mu_);
    if (closed_) return core::Unexpected(core::Error("plugin client closed"));
    std::shared_ptr<Lane>& slot = SlotLocked<Lane>();
    if (slot && !slot->Ended()) return std::nullopt;
    return std::optional<std::shared_ptr<Lane>>(std::move(slot));
  }
  // Makes `lane` the current one and starts its reader, under the lock so
  // that a Close() that takes the lane finds the reader to join. False when
  // another opening came first and its lane runs (this one is not needed);
  // fails once closed or when no reader thread starts.
  template <typename Lane>
  core::Result<bool> Install(const std::shared_ptr<Lane>& lane,
                             const std::function<core::Error()>& start_reader) {
    core::MutexLock lock(mu_);
    if (closed_) return core::Unexpected(core::Error("plugin client closed"));
    std::shared_ptr<Lane>& slot = SlotLocked<Lane>();
    if (slot && !slot->Ended()) return false;
    if (auto err = start_reader()) return core::Unexpected(err);
    slot = lane;
    return true;
  }

  // Marks the client closed and hands over both lanes.
  std::pair<std::shared_ptr<RpcLane>, std::shared_ptr<ReceiveLane>> Close() {
    core::MutexLock lock(mu_);
    closed_ = true;
    return {std::move(rpc_), std::move(receive_)};
  }

 private:
  template <typename Lane>
  std::shared_ptr<Lane>& SlotLocked() KELMORIA_REQUIRES(mu_) {
    if constexpr (std::is_same_v<Lane, RpcLane>) {
      return rpc_;
    } else {
      return receive_;
    }
  }

  mutable core::Mutex mu_;  // guards every field below
  std::string secret_ KELMORIA_GUARDED_BY(mu_);
  std::string instance_id_ KELMORIA_GUARDED_BY(mu_);
  std::shared_ptr<const MessageCallback> on_message_ KELMORIA_GUARDED_BY(mu_);
  std::shared_ptr<RpcLane> rpc_ KELMORIA_GUARDED_BY(mu_);
  std::shared_ptr<ReceiveLane> receive_ KELMORIA_GUARDED_BY(mu_);
  bool closed_ KELMORIA_GUARDED_BY(mu_) = false;
};

// The request handlers, by exchange and method, and by exchange alone for
// the wildcard ones. Thread-safe.
class HandlerTable {
 public:
  using Handler = std::shared_ptr<const RpcHandler>;

  // Installs `handler` before asking the agent, so a request that arrives
  // right after the agent agreed finds it; puts the previous handler back
  // when the agent refuses (unless a later registration replaced ours).
  core::Error Register(bool wildcard, const std::string& exchange, const std::string& method,
                       RpcHandler handler, const std::function<core::Error()>& ask_agent) {
    const Key key{wildcard, exchange, wildcard ? std::string() : method};
    auto h = std::make_shared<const RpcHandler>(std::move(handler));
    Handler previous;
    {
      core::MutexLock lock(mu_);
      Handler& slot = handlers_[key];
      previous = slot;
      slot = h;
    }
    core::Error err = ask_agent();
    if (err) {
      core::MutexLock lock(mu_);
      auto it = handlers_.find(key);
      if (it != handlers_.end() && it->second == h) {
        if (previous) {
          it->second = previous;
        } else {
          handlers_.erase(it);
        }
      }
    }
    return err;
  }

  // The method's own handler, else the exchange's wildcard; null for none.
  Handler Find(const std::string& exchange, const std::string& method) const {
    core::MutexLock lock(mu_);
    if (auto it = handlers_.find(Key{false, exchange, method}); it != handlers_.end()) {
      return it->second;
    }
    if (auto it = handlers_.find(Key{true, exchange, std::string()}); it != handlers_.end()) {
      return it->second;
    }
    return nullptr;
  }

 private:
  using Key = std::tuple<bool, std::string, std::string>;  // wildcard, exchange, method
  mutable core::Mutex mu_;                                 // guards handlers_
  std::map<Key, Handler> handlers_ KELMORIA_GUARDED_BY(mu_);
};

// One agent request for a handler thread.
struct HandlerJob {
  std::shared_ptr<RpcLane> lane;
  v1::RpcCall call;
};

// Handler threads kept waiting for the next request. A thread per request
// costs its creation and, on a busy machine, a wait of a scheduler slice
// before its first run (milliseconds); a few waiting threads take a steady
// stream of requests without either, and a burst still gets a thread each.
constexpr int kIdleHandlers = 4;

// The threads that run the agent's requests: an idle one when one waits,
// else a new one, so that handlers may take long and none waits behind
// another. Thread-safe; Stop() must not run on one of its threads.
class HandlerPool {
 public:
  explicit HandlerPool(std::function<void(const HandlerJob&)> serve) : serve_(std::move(serve)) {}
  ~HandlerPool() { Stop(); }

  // Dropped once stopping; an error when no thread could be started.
  core::Error Submit(HandlerJob job) {
    core::MutexLock lock(mu_);
    if (stopping_) return core::Error();
    if (idle_ > 0) {
      --idle_;
      jobs_.push_back(std::move(job));
      wake_.NotifyOne();
      return core::Error();
    }
    return tasks_.Spawn("sdk-handler", [this, job = std::move(job)](std::stop_token) { Run(job); });
  }

  // Ends the waiting threads and joins every thread, after the jobs
  // promised to them ran.
  void Stop() {
    {
      core::MutexLock lock(mu_);
      stopping_ = true;
    }
    wake_.NotifyAll();
    tasks_.JoinAll();
  }

 private:
  // One job after another; the thread stays for the next while fewer than
  // kIdleHandlers wait.
  void Run(HandlerJob job) {
    for (;;) {
      serve_(job);
      job = HandlerJob{};  // the lane is not held while waiting
      core::MutexLock lock(mu_);
      if (stopping_ || idle_ >= kIdleHandlers) return;
      ++idle_;
      wake_.Wait(lock, [&] {
        mu_.AssertHeld();
        return stopping_ || !jobs_.empty();
      });
      if (jobs_.empty()) return;  // stopping; idle_ no longer counts
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
  }

  const std::function<void(const HandlerJob&)> serve_;
  core::Mutex mu_;                                        // guards every field below but the tasks
  core::CondVar wake_;                                    // a job was queued, or stopping_
  std::deque<HandlerJob> jobs_ KELMORIA_GUARDED_BY(mu_);  // each promised to an idle thread
  int idle_ KELMORIA_GUARDED_BY(mu_) = 0;                 // threads waiting, not yet promised a job
  bool stopping_ KELMORIA_GUARDED_BY(mu_) = false;
  core::TaskGroup tasks_;
};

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
  // Set by Connect before the client is shared, then only read.
  Options opts;
  std::shared_ptr<yamux::Session> session;
  std::unique_ptr<yamux::GrpcStreamChannel> channel;
  std::unique_ptr<v1::PluginService::Stub> stub;

  ClientState state;
  HandlerTable handlers;
  HandlerPool pool{[this](const HandlerJob& job) { Serve(*job.lane, job.call); }};

  std::atomic<uint64_t> next_request{0};
  std::once_flag close_once;

  // ---- unary calls ----

  // Streams carry no deadline; unary calls the call timeout.
  void AddSecret(grpc::ClientContext* ctx) {
    std::string s = state.Secret();
    // Before registration there is no secret to send; the agent then
    // answers "missing" rather than judging a blank one.
    if (!s.empty()) ctx->AddMetadata(std::string(plugin::kSecretHeader), s);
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
    if (state.Closed()) return core::Errorf("{}: plugin client closed", method);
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

  // ---- the streams ----

  // Opens a lane of `Lane`'s kind unless one runs: the ended one is joined
  // first, and `read` runs on the new one's reader thread `thread_name`.
  template <typename Lane>
  core::Error OpenLane(std::string thread_name, void (Impl::*read)(std::shared_ptr<Lane>)) {
    auto ended = state.TakeEnded<Lane>();
    if (!ended) return ended.error();
    if (!*ended) return core::Error();  // the current one runs
    if (**ended) (**ended)->JoinReader();

    auto lane = std::make_shared<Lane>();
    AddSecret(&lane->context());
    lane->Open(*stub);
    auto installed = state.Install<Lane>(lane, [&] {
      return lane->StartReader(std::move(thread_name), [this, lane, read] { (this->*read)(lane); });
    });
    if (!installed || !*installed) lane->Abandon();
    return core::ErrorOf(installed);
  }

  core::Error WriteOnLane(RpcLane& lane, const v1::RpcCall& call) {
    if (auto err = CheckSize("RpcStream", call)) return err;
    return lane.Write(call);
  }

  void RpcReadLoop(std::shared_ptr<RpcLane> lane) {
    v1::RpcCall call;
    while (lane->Read(&call)) {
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
    core::Error why = lane->End();
    Log().Debug("rpc stream ended", {{"error", why}});
  }

  void DeliverResponse(RpcLane& lane, const v1::RpcCall& call) {
    std::optional<ReplyChannel> ch = lane.TakePending(call.request_id());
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

  void StartHandler(std::shared_ptr<RpcLane> lane, v1::RpcCall call) {
    const std::string id = call.request_id();
    if (auto err = pool.Submit(HandlerJob{lane, std::move(call)})) {
      // The requester hears why instead of waiting out its deadline.
      Log().Warn("rpc request not served: no handler thread", {{"req_id", id}, {"error", err}});
      RpcReply reply;
      reply.error = err.Message();
      SendAnswer(*lane, id, std::move(reply));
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
    if (auto handler = handlers.Find(req.exchange, req.method)) {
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
    SendAnswer(lane, req.request_id, std::move(reply));
  }

  void SendAnswer(RpcLane& lane, const std::string& request_id, RpcReply reply) {
    v1::RpcCall answer;
    answer.set_request_id(request_id);
    answer.set_call_type(v1::RpcCall::PLUGIN_RESPONSE);
    answer.set_payload(std::move(reply.payload));
    CopyMetadata(reply.metadata, answer.mutable_metadata());
    answer.set_error(reply.error);
    if (auto err = CheckSize("PLUGIN_RESPONSE", answer)) {
      // An oversized answer would cost the plugin its whole stream; the
      // requester learns why instead.
      Log().Warn("rpc handler reply over the message limit; answering with an error",
                 {{"req_id", request_id}, {"error", err}});
      answer.clear_payload();
      answer.clear_metadata();
      answer.set_error(err.Message());
    }
    if (auto err = WriteOnLane(lane, answer)) {
      Log().Debug("rpc stream: answer not sent", {{"req_id", request_id}, {"error", err}});
    }
  }

  void ReceiveLoop(std::shared_ptr<ReceiveLane> lane) {
    v1::BusMessage m;
    while (lane->Read(&m)) {
      std::shared_ptr<const MessageCallback> cb = state.MessageCallbackNow();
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
    grpc::Status status = lane->End();
    Log().Debug("receive stream ended", {{"error", StatusError("Receive", status)}});
  }

  // ---- teardown ----

  void CloseAll() {
    std::call_once(close_once, [this] {
      auto [rpc, receive] = state.Close();
      // The session's end fails every gRPC call on it at once, whatever it
      // is blocked on; cancelling the streams then needs no agent reply.
      session->Close();
      if (rpc) {
        rpc->Cancel();
        rpc->JoinReader();
      }
      if (receive) {
        receive->Cancel();
        receive->JoinReader();
      }
      pool.Stop();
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
  impl_->state.SetIdentity(resp.instance_secret(), resp.assigned_id());
  Log().Debug("registered with the agent", {{"plugin_id", resp.assigned_id()}});
  if (auto err = OpenRpcStream()) return core::Unexpected(err);
  return resp.assigned_id();
}

std::string PluginClient::InstanceId() const { return impl_->state.InstanceId(); }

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
  impl_->state.SetMessageCallback(std::make_shared<const MessageCallback>(std::move(callback)));
}

core::Error PluginClient::Subscribe(const std::string& exchange, const std::string& topic) {
  if (auto err = impl_->OpenLane<ReceiveLane>("sdk-receive", &Impl::ReceiveLoop)) return err;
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

core::Error PluginClient::RegisterRpcHandler(const std::string& exchange, const std::string& method,
                                             RpcHandler handler) {
  v1::RegisterRpcHandlerRequest req;
  req.set_exchange(exchange);
  req.set_method_topic(method);
  return impl_->handlers.Register(/*wildcard=*/false, exchange, method, std::move(handler),
                                  [&] { return impl_->RegisterRpcHandler(req); });
}

core::Error PluginClient::RegisterRpcWildcardHandler(const std::string& exchange,
                                                     RpcHandler handler) {
  v1::RegisterRpcHandlerRequest req;
  req.set_exchange(exchange);
  req.set_is_wildcard(true);
  return impl_->handlers.Register(/*wildcard=*/true, exchange, {}, std::move(handler),
                                  [&] { return impl_->RegisterRpcHandler(req); });
}

core::Result<CallReply> PluginClient::Call(const std::string& exchange, const std::string& method,
                                           const std::string& payload, const Metadata& metadata,
                                           std::chrono::milliseconds timeout) {
  auto lane = impl_->state.Rpc();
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
  if (auto ended = lane->AddPending(id, reply)) {
    return core::Unexpected(core::Wrap(ended, "Call: rpc stream ended"));
  }
  if (auto err = impl_->WriteOnLane(*lane, call)) {
    lane->ForgetPending(id);
    return core::Unexpected(core::Wrap(err, "Call"));
  }
  auto got = reply.RecvFor(timeout);
  if (!got) {
    lane->ForgetPending(id);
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

core::Error PluginClient::OpenRpcStream() {
  return impl_->OpenLane<RpcLane>("sdk-rpc-read", &Impl::RpcReadLoop);
}

void PluginClient::CloseRpcStream() {
  std::shared_ptr<RpcLane> lane = impl_->state.Rpc();
  if (!lane) return;
  lane->Cancel();
  // The reader marks the lane ended and fails its pending calls.
  lane->WaitEnded();
}

bool PluginClient::RpcStreamOpen() const {
  auto lane = impl_->state.Rpc();
  return lane && !lane->Ended();
}

core::Signal PluginClient::Done() const { return impl_->session->Done(); }

core::Error PluginClient::SessionError() const { return impl_->session->Err(); }

void PluginClient::Close() {
  if (impl_) impl_->CloseAll();
}

}  // namespace kelmoria::sdk
