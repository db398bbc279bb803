/*
 * Plays the agent's side of the plugin protocol: a real gRPC server, reached through a yamux
 * session over two pipes, that a test can watch and steer. Service handles calls on gRPC threads,
 * notes each one in the owning TestAgent and answers by fixed rules. Test threads wait on those
 * notes, queue messages for the Receive stream, or send requests down the RPC stream and wait for
 * the matching reply. mu_ guards the shared state and cv_ announces changes; write_mu_ serialises
 * writes to the RPC stream and, where both are needed, is taken before mu_.
 */
#include "sdk/test_agent.h"

#include <grpcpp/grpcpp.h>

#include "plugin/protocol.h"

namespace kelmoria::sdk::testing {

namespace v1 = ::plugin::v1;

yamux::Config FastSessionConfig() {
  yamux::Config c;
  // With keepalive off, a process that stalls is not taken for a dead peer.
  c.enable_keep_alive = false;
  // Long failure bounds: a busy machine must not end a healthy session.
  c.connection_write_timeout = 10s;
  c.stream_open_timeout = 30s;
  c.stream_close_timeout = 2s;
  c.diagnostics = [](std::string_view) {};
  return c;
}

namespace {

// Copies the header out, because a record outlives the call whose context owns the metadata. The
// bytes need not end in NUL, hence the length. A missing header gives nullopt, distinct from an
// empty one.
std::optional<std::string> SecretOf(const grpc::ServerContext* ctx) {
  const auto& md = ctx->client_metadata();
  auto it = md.find(std::string(plugin::kSecretHeader));
  if (it == md.end()) return std::nullopt;
  return std::string(it->second.data(), it->second.size());
}

}  // namespace

class TestAgent::Service final : public plugin::UnimplementedPluginServiceServer {
 public:
  explicit Service(TestAgent* agent) : a_(agent) {}

  grpc::Status Register(grpc::ServerContext* ctx, const v1::RegisterRequest* req,
                        v1::RegisterResponse* resp) override {
    // Recorded before any check, so that tests see refused attempts as well. No secret is asked
    // for: this call hands it out.
    a_->Record("Register", ctx, *req);
    if (!req->has_manifest()) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "RegisterRequest.Manifest cannot be nil"};
    }
    if (req->manifest().name().empty()) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "Manifest.Name cannot be empty"};
    }
    std::lock_guard lock(a_->mu_);
    // Checked before the OTP, so a second Register gives ALREADY_EXISTS whichever OTP it brings.
    if (a_->registered_) return {grpc::StatusCode::ALREADY_EXISTS, "plugin already registered"};
    if (req->otp() != a_->options_.otp) return {grpc::StatusCode::UNAUTHENTICATED, "invalid OTP"};
    a_->registered_ = true;
    resp->set_assigned_id(a_->options_.instance_id);
    resp->set_instance_secret(a_->secret_);
    return grpc::Status::OK;
  }

  grpc::Status Publish(grpc::ServerContext* ctx, const v1::PublishRequest* req,
                       google::protobuf::Empty*) override {
    return Unary("Publish", ctx, *req);
  }
  grpc::Status Subscribe(grpc::ServerContext* ctx, const v1::SubscribeRequest* req,
                         v1::SubscribeResponse* resp) override {
    auto st = Unary("Subscribe", ctx, *req);
    resp->set_success(st.ok());
    return st;
  }
  grpc::Status Unsubscribe(grpc::ServerContext* ctx, const v1::UnsubscribeRequest* req,
                           v1::UnsubscribeResponse* resp) override {
    auto st = Unary("Unsubscribe", ctx, *req);
    if (!st.ok()) return st;
    if (req->exchange().empty() || req->topic().empty()) {
      // A refusal under an OK status: success stays false and the text travels in the response,
      // which the client must check for itself.
      resp->set_error_message("Exchange and Topic cannot be empty for Unsubscribe");
      return grpc::Status::OK;
    }
    resp->set_success(true);
    return st;
  }
  grpc::Status RegisterRpcHandler(grpc::ServerContext* ctx,
                                  const v1::RegisterRpcHandlerRequest* req,
                                  v1::RegisterRpcHandlerResponse* resp) override {
    auto st = Unary("RegisterRpcHandler", ctx, *req);
    if (!st.ok()) return st;
    if (req->exchange().empty()) {
      resp->set_error_message("Exchange cannot be empty");
    } else {
      resp->set_success(true);
    }
    return st;
  }
  grpc::Status NotifyReady(grpc::ServerContext* ctx, const v1::NotifyReadyRequest* req,
                           v1::NotifyReadyResponse*) override {
    return Unary("NotifyReady", ctx, *req);
  }
  grpc::Status NotifyStartFailed(grpc::ServerContext* ctx, const v1::NotifyStartFailedRequest* req,
                                 v1::NotifyStartFailedResponse*) override {
    return Unary("NotifyStartFailed", ctx, *req);
  }
  grpc::Status BeginDrain(grpc::ServerContext* ctx, const v1::BeginDrainRequest* req,
                          v1::BeginDrainResponse*) override {
    return Unary("BeginDrain", ctx, *req);
  }
  grpc::Status ReportWorkloadState(grpc::ServerContext* ctx,
                                   const v1::ReportWorkloadStateRequest* req,
                                   v1::ReportWorkloadStateResponse*) override {
    auto st = Unary("ReportWorkloadState", ctx, *req);
    if (st.ok() && req->state() != v1::WORKLOAD_STATE_IDLE &&
        req->state() != v1::WORKLOAD_STATE_BUSY) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "workload state must be IDLE or BUSY"};
    }
    return st;
  }

  grpc::Status Receive(grpc::ServerContext* ctx, const v1::ReceiveRequest* req,
                       grpc::ServerWriter<v1::BusMessage>* writer) override {
    if (auto st = Unary("Receive", ctx, *req); !st.ok()) return st;
    std::unique_lock lock(a_->mu_);
    if (a_->receive_ctx_ != nullptr) {
      return {grpc::StatusCode::ALREADY_EXISTS, "Receive stream already active"};
    }
    a_->receive_ctx_ = ctx;
    a_->cv_.notify_all();
    grpc::Status result = grpc::Status::OK;
    for (;;) {
      // Stop() cancels the context; a plugin that goes away cancels it too.
      a_->cv_.wait_for(lock, 50ms, [&] { return a_->stopped_ || !a_->inbox_.empty(); });
      if (a_->stopped_) {
        result = {grpc::StatusCode::CANCELLED, "server stopping"};
        break;
      }
      // A cancelled context does not signal cv_, so the 50ms limit on the wait is what brings the
      // loop here to notice it.
      if (ctx->IsCancelled()) break;
      if (a_->inbox_.empty()) continue;
      v1::BusMessage m = std::move(a_->inbox_.front());
      a_->inbox_.erase(a_->inbox_.begin());
      // Write can block, so mu_ is released for it; the message was taken out first and needs no
      // lock.
      lock.unlock();
      bool ok = writer->Write(m);
      lock.lock();
      if (!ok) break;
    }
    // ctx dies when this returns, so Stop() must no longer find it. Clearing it also lets a later
    // Receive in.
    a_->receive_ctx_ = nullptr;
    a_->cv_.notify_all();
    return result;
  }

  grpc::Status RpcStream(grpc::ServerContext* ctx,
                         grpc::ServerReaderWriter<v1::RpcCall, v1::RpcCall>* stream) override {
    {
      std::lock_guard lock(a_->mu_);
      a_->records_.push_back({"RpcStream", SecretOf(ctx), {}});
      a_->cv_.notify_all();
    }
    if (auto st = Auth(ctx); !st.ok()) return st;
    {
      std::lock_guard lock(a_->mu_);
      if (a_->rpc_ctx_ != nullptr) return {grpc::StatusCode::FAILED_PRECONDITION, "second stream"};
      a_->rpc_ctx_ = ctx;
      a_->rpc_stream_ = stream;
      a_->cv_.notify_all();
    }
    v1::RpcCall call;
    while (stream->Read(&call)) {
      a_->Record("RpcStream:" + v1::RpcCall::CallType_Name(call.call_type()), ctx, call);
      if (call.call_type() == v1::RpcCall::PLUGIN_REQUEST) {
        PluginRequestHandler handler;
        {
          std::lock_guard lock(a_->mu_);
          // Copied so that it runs without mu_: a handler may block, and the agent's other calls
          // need the lock. The stream reads nothing further until the handler returns.
          handler = a_->plugin_request_handler_;
        }
        v1::RpcCall answer;
        if (handler) {
          answer = handler(call);
        } else {
          answer.set_payload(call.payload());
          *answer.mutable_metadata() = call.metadata();
        }
        // Set after the handler, which need not know the id and cannot override it.
        answer.set_request_id(call.request_id());
        answer.set_call_type(v1::RpcCall::AGENT_RESPONSE);
        std::lock_guard wlock(a_->write_mu_);
        if (!stream->Write(answer)) break;
      } else if (call.call_type() == v1::RpcCall::PLUGIN_RESPONSE) {
        std::lock_guard lock(a_->mu_);
        auto it = a_->awaiting_.find(call.request_id());
        // An id nobody waits for, such as one whose Request() timed out, is dropped.
        if (it != a_->awaiting_.end()) it->second = call;
        a_->cv_.notify_all();
      }
    }
    {
      std::lock_guard lock(a_->mu_);
      // Request() takes write_mu_ before it reads rpc_stream_. It therefore either finds null, or
      // is already writing and is waited for below. mu_ is released first, since taking write_mu_
      // while holding it would reverse the lock order and could deadlock.
      a_->rpc_ctx_ = nullptr;
      a_->rpc_stream_ = nullptr;
      a_->cv_.notify_all();
    }
    // No Request() may still be writing on the stream once this returns.
    std::lock_guard wlock(a_->write_mu_);
    return grpc::Status::OK;
  }

 private:
  // Takes mu_, so callers must not hold it. Registration is tested first: before it, even a call
  // with a header gets plugin not registered.
  grpc::Status Auth(const grpc::ServerContext* ctx) {
    auto secret = SecretOf(ctx);
    std::lock_guard lock(a_->mu_);
    if (!a_->registered_) return {grpc::StatusCode::UNAUTHENTICATED, "plugin not registered"};
    if (!secret) {
      return {grpc::StatusCode::UNAUTHENTICATED, "missing 'x-plugin-secret' in metadata"};
    }
    if (*secret != a_->secret_)
      return {grpc::StatusCode::UNAUTHENTICATED, "invalid instance secret"};
    return grpc::Status::OK;
  }

  grpc::Status Unary(const std::string& method, grpc::ServerContext* ctx,
                     const google::protobuf::Message& req) {
    a_->Record(method, ctx, req);
    return Auth(ctx);
  }

  TestAgent* const a_;
};

TestAgent::TestAgent(Options options)
    : options_(std::move(options)),
      // The agent draws 64 random letters and digits; a fixed value shows
      // in test failures.
      secret_("Secret0123456789Secret0123456789Secret0123456789Secret0123456789") {}

// Registers the service and prepares the endpoint before BuildAndStart(), which acts on what the
// builder holds by then. An early return destroys the half-built agent, whose Stop() skips the
// parts still null.
core::Result<std::unique_ptr<TestAgent>> TestAgent::Start(platform::PipeEnd read_fd,
                                                          platform::PipeEnd write_fd,
                                                          Options options) {
  std::unique_ptr<TestAgent> agent(new TestAgent(std::move(options)));
  agent->service_ = std::make_unique<Service>(agent.get());
  grpc::ServerBuilder builder;
  plugin::RegisterPluginServiceServer(builder, agent->service_.get());
  builder.SetMaxReceiveMessageSize(static_cast<int>(plugin::kMaxMessageBytes));
  builder.SetMaxSendMessageSize(static_cast<int>(plugin::kMaxMessageBytes));
  agent->endpoint_ = yamux::GrpcStreamEndpoint::Prepare(builder, agent->options_.transport);
  agent->server_ = builder.BuildAndStart();
  if (!agent->server_) return core::Unexpected(core::Error("gRPC server did not start"));
  // The agent takes the yamux client role although it runs the gRPC server.
  auto session = yamux::Session::Client(read_fd, write_fd, agent->options_.session);
  if (!session) return core::Unexpected(session.error());
  agent->session_ = std::move(*session);
  agent->serving_ = std::make_unique<yamux::GrpcSessionServer>(
      agent->session_, agent->server_.get(), agent->endpoint_);
  return agent;
}

TestAgent::~TestAgent() { Stop(); }

void TestAgent::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // The handlers clear these pointers under mu_ before they return, so a context found here is
    // still alive. Cancelling ends a Read() that would otherwise keep RpcStream waiting.
    if (receive_ctx_) receive_ctx_->TryCancel();
    if (rpc_ctx_) rpc_ctx_->TryCancel();
    cv_.notify_all();
  }
  // mu_ is free again by now, as the handlers need it to finish. The pipes close last, after the
  // server has had up to 2s for its calls to end.
  if (serving_) serving_->Stop();
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
  if (session_) session_->CloseFds();
}

void TestAgent::Record(const std::string& method, const grpc::ServerContext* ctx,
                       const google::protobuf::Message& req) {
  Recorded r{method, SecretOf(ctx), req.SerializeAsString()};
  std::lock_guard lock(mu_);
  records_.push_back(std::move(r));
  cv_.notify_all();
}

std::vector<Recorded> TestAgent::WaitRecords(const std::string& method, size_t n,
                                             std::chrono::milliseconds timeout) {
  auto matching = [&] {
    std::vector<Recorded> out;
    for (const auto& r : records_) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  };
  std::unique_lock lock(mu_);
  // A timeout is not reported: the caller gets whatever matched, which can be fewer than n, or
  // more. Records are not consumed, so a later wait sees them again.
  cv_.wait_for(lock, timeout, [&] { return matching().size() >= n; });
  return matching();
}

void TestAgent::SetPluginRequestHandler(PluginRequestHandler handler) {
  std::lock_guard lock(mu_);
  plugin_request_handler_ = std::move(handler);
}

// Messages queue up even when no Receive stream is open and go out in order once one is.
void TestAgent::Deliver(const v1::BusMessage& message) {
  std::lock_guard lock(mu_);
  inbox_.push_back(message);
  cv_.notify_all();
}

bool TestAgent::WaitReceiveOpen(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return receive_ctx_ != nullptr; });
}

bool TestAgent::WaitRpcStreamOpen(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return rpc_stream_ != nullptr; });
}

core::Result<v1::RpcCall> TestAgent::Request(const std::string& exchange, const std::string& method,
                                             const std::string& payload,
                                             const std::map<std::string, std::string>& metadata,
                                             std::chrono::milliseconds timeout) {
  v1::RpcCall call;
  call.set_call_type(v1::RpcCall::AGENT_REQUEST);
  call.set_exchange(exchange);
  call.set_method_topic(method);
  call.set_payload(payload);
  for (const auto& [k, v] : metadata) (*call.mutable_metadata())[k] = v;
  std::string id;
  {
    std::lock_guard wlock(write_mu_);
    std::unique_lock lock(mu_);
    if (!rpc_stream_) return core::Unexpected(core::Error("no rpc stream"));
    id = "agent-" + std::to_string(++next_id_);
    call.set_request_id(id);
    // Creates the empty slot before the write, because RpcStream drops a reply whose id has none
    // and the answer may come before Write() returns.
    awaiting_[id];
    auto* stream = rpc_stream_;
    // write_mu_ stays held, which keeps the stream alive through the write, while mu_ is freed so
    // that handlers can go on.
    lock.unlock();
    if (!stream->Write(call)) return core::Unexpected(core::Error("rpc stream write failed"));
  }
  std::unique_lock lock(mu_);
  bool got = cv_.wait_for(lock, timeout, [&] { return awaiting_[id].has_value(); });
  auto answer = awaiting_[id];
  awaiting_.erase(id);
  if (!got) return core::Unexpected(core::Errorf("no answer to {}", id));
  // A reply carrying an error is returned as a value; errors from this method mean that no reply
  // came.
  return *answer;
}

}  // namespace kelmoria::sdk::testing
