// Test support for the gateway: one gateway served by a real gRPC server
// over a real socketpair (on Windows a loopback connection), with the real
// bus and RPC manager behind it, a plugin-side stub in front of it, a
// recording stand-in for the plugin runtime and a log capture tests can
// wait on.
#ifndef KELMORIA_GATEWAY_TESTING_GATEWAY_TEST_UTIL_H_
#define KELMORIA_GATEWAY_TESTING_GATEWAY_TEST_UTIL_H_

#include <grpc/grpc.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus/v1/bus.h"
#include "core/agent_config_interface.h"
#include "core/channel.h"
#include "core/plugin_controller_interface.h"
#include "core/signal.h"
#include "gateway/plugin_grpc_server.h"
#include "gateway/server_setup.h"
#include "logging/logger.h"
#include "plugin/plugin.grpc.pb.h"
#include "plugin/protocol.h"
// Before the RPC manager's headers: they spell the protocol types
// plugin::v1 inside namespace kelmoria, which the alias here resolves.
#include "plugin/register.h"
#include "rpc/rpc_manager.h"
#include "testsupport/log_capture.h"
#include "testsupport/static_agent_config.h"

namespace kelmoria::gateway {
namespace v1 = ::plugin::v1;
}  // namespace kelmoria::gateway

namespace kelmoria::gateway::testing {
using namespace std::chrono_literals;

// gRPC stays initialised for the whole test binary, as it does in the
// agent: otherwise destroying the last server shuts gRPC down, which waits
// for its executor threads (seconds) in every test's teardown.
inline const bool kGrpcHeldForProcess = (grpc_init(), true);

inline constexpr char kInstanceId[] = "demo.ab12cd34";
inline constexpr char kOtp[] = "0123456789abcdefghijABCDEFGHIJ01";

// True once `pred` holds, checked every millisecond until `timeout`.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One record with its attribute values as text.
struct LogLine {
  explicit LogLine(const logging::Record& r) : level(r.level), message(r.message) {
    for (const auto& a : r.attrs) attrs[a.key] = Text(a.value);
  }

  logging::Level level;
  std::string message;
  std::map<std::string, std::string> attrs;  // values as text

 private:
  static std::string Text(const logging::Value& raw) {
    logging::Value v = raw.Resolve();
    if (v.kind() == logging::Value::Kind::kBool) return v.AsBool() ? "true" : "false";
    return testsupport::ScalarText(v).value_or("<other>");
  }
};

// Every record of every level, with a wait for a message to appear.
class LogCapture : public testsupport::LogRecorder<LogLine> {
 public:
  using Line = LogLine;
};

// Installs a LogCapture as the process default logger for its lifetime.
using ScopedLogCapture = testsupport::ScopedLogCapture<LogCapture>;

// The plugin runtime as the gateway sees it, reduced to a record of the
// calls it receives, one text line per call.
class RecordingController : public core::PluginControllerInterface {
 public:
  std::atomic<bool> refuse_streams{false};
  core::Error restart_policy_error;

  std::pair<core::PluginStreamHandlePtr, bool> AdmitPluginRPCStream(
      const std::string& id, const std::function<core::PluginStreamHandlePtr()>& make) override {
    if (refuse_streams || !make) {
      Record("admit-refused:" + id);
      return {nullptr, false};
    }
    core::PluginStreamHandlePtr handle = make();
    Record("admitted:" + id);
    return {handle, handle != nullptr};
  }
  void NotifyPluginDraining(const std::string& id, const std::string& reason) override {
    Record("draining:" + id + ":" + reason);
  }
  void NotifyPluginOversizedMessage(const std::string& id, int64_t observed,
                                    int64_t limit) override {
    Record("oversized:" + id + ":" + std::to_string(observed) + ":" + std::to_string(limit));
  }
  void NotifyPluginRpcStreamClosed(const std::string& id) override {
    Record("stream-closed:" + id);
  }
  void NotifyPluginWorkloadState(const std::string& id, bool busy,
                                 const std::string& workload_class,
                                 const std::string& detail) override {
    Record("workload:" + id + ":" + (busy ? "busy" : "idle") + ":" + workload_class + ":" + detail);
  }
  core::Result<std::string> StartPlugin(const std::string&) override {
    return core::Unexpected(core::Error("unused"));
  }
  core::Error StopPlugin(const std::string&) override { return core::Error("unused"); }
  core::Error UpdateRestartPolicyFromManifest(const std::string& id,
                                              const ::plugin::v1::RestartPolicy* policy) override {
    Record("restart-policy:" + id + ":" + (policy ? policy->policy() : std::string("<none>")));
    return restart_policy_error;
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // True once `call` was recorded within `timeout`.
  bool WaitFor(const std::string& call, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
    });
  }
  size_t Count(const std::string& call) const {
    std::lock_guard lock(mu_);
    return std::count(calls_.begin(), calls_.end(), call);
  }

 private:
  void Record(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
};

using TestConfig = testsupport::StaticAgentConfig;

// Bounds that work that must get done never runs into, however busy the
// machine; a test of a slow path shortens the one bound it exercises. Only
// the polling periods are short, so that ends are noticed quickly.
inline GatewayOptions TestOptions() {
  GatewayOptions o;
  o.receive_send_timeout = 10s;
  o.forwarder_send_grace = 2s;
  o.forwarder_error_pause = 20ms;
  o.plugin_request_timeout = 20s;
  return o;
}

// The plugin's side of one gateway: a real gRPC server for the gateway on
// one end of a socketpair, the plugin's channel and stub on the other, and
// the instance secret once registered. Stops the gateway when it goes.
class PluginLink {
 public:
  // `window_growth` false turns the transport's window growth off, so the
  // plugin's side takes only its initial window ahead of the plugin's reads.
  explicit PluginLink(std::shared_ptr<PluginGRPCServer> gateway, bool window_growth = true)
      : gateway_(std::move(gateway)) {
    grpc::ServerBuilder builder;
    ConfigurePluginServer(builder, *gateway_);
#ifdef _WIN32
    // gRPC takes no descriptor here: one loopback connection instead.
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
#endif
    server_ = builder.BuildAndStart();
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(-1);
    args.SetMaxReceiveMessageSize(-1);
    if (!window_growth) args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
#ifdef _WIN32
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    channel_ = grpc::CreateCustomChannel("ipv4:127.0.0.1:" + std::to_string(port),
                                         grpc::InsecureChannelCredentials(), args);
#else
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    grpc::AddInsecureChannelFromFd(server_.get(), fds[0]);
    channel_ = grpc::CreateCustomInsecureChannelFromFd("plugin", fds[1], args);
#endif
    stub_ = v1::PluginService::NewStub(channel_);
  }
  ~PluginLink() {
    stub_.reset();
    channel_.reset();
    gateway_->Stop();
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
    // The service is the gateway's: the server goes first.
    server_.reset();
    gateway_.reset();
  }
  PluginLink(const PluginLink&) = delete;
  PluginLink& operator=(const PluginLink&) = delete;

  // Registers with the right password; the instance secret.
  std::string Register(const std::string& name) {
    v1::RegisterRequest req;
    req.set_otp(kOtp);
    req.mutable_manifest()->set_name(name);
    v1::RegisterResponse resp;
    grpc::ClientContext ctx;
    grpc::Status st = stub_->Register(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    secret_ = resp.instance_secret();
    return secret_;
  }

  // A call context carrying the instance secret (when given) and a deadline.
  std::unique_ptr<grpc::ClientContext> Ctx(std::chrono::milliseconds deadline) const {
    auto ctx = std::make_unique<grpc::ClientContext>();
    if (!secret_.empty()) ctx->AddMetadata(std::string(plugin::kSecretHeader), secret_);
    ctx->set_deadline(std::chrono::system_clock::now() + deadline);
    return ctx;
  }

  v1::PluginService::Stub& stub() { return *stub_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  PluginGRPCServer& gateway() { return *gateway_; }
  void set_secret(std::string s) { secret_ = std::move(s); }

 private:
  std::shared_ptr<PluginGRPCServer> gateway_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::PluginService::Stub> stub_;
  std::string secret_;
};

// One streaming call of the plugin service whose messages are raw bytes,
// so that a test can send what no well-behaved plugin could encode. Each
// step waits for its own completion, up to a deadline; a step that does not
// complete in time fails the test.
class RawStreamCall {
 public:
  // `method` as gRPC names it, e.g. "/plugin.v1.PluginService/RpcStream".
  RawStreamCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                std::unique_ptr<grpc::ClientContext> ctx)
      : ctx_(std::move(ctx)), stub_(channel) {
    call_ = stub_.PrepareCall(ctx_.get(), method, &cq_);
    call_->StartCall(Tag());
    EXPECT_TRUE(Await()) << "call did not start";
  }
  ~RawStreamCall() {
    if (!finished_) {
      ctx_->TryCancel();
      Finish();
    }
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }
  RawStreamCall(const RawStreamCall&) = delete;
  RawStreamCall& operator=(const RawStreamCall&) = delete;

  // False once the call is over.
  bool Write(const std::string& bytes) {
    grpc::Slice slice(bytes);
    grpc::ByteBuffer buffer(&slice, 1);
    call_->Write(buffer, Tag());
    return Await();
  }
  // The next message, or nullopt at the end of the call.
  std::optional<std::string> Read() {
    grpc::ByteBuffer buffer;
    call_->Read(&buffer, Tag());
    if (!Await()) return std::nullopt;
    std::vector<grpc::Slice> slices;
    EXPECT_TRUE(buffer.Dump(&slices).ok());
    std::string out;
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
  }
  // Reads to the end of the call and returns its status.
  grpc::Status Finish() {
    while (Read()) {
    }
    grpc::Status status;
    call_->Finish(&status, Tag());
    EXPECT_TRUE(Await()) << "call did not finish";
    finished_ = true;
    return status;
  }
  grpc::ClientContext& context() { return *ctx_; }

 private:
  void* Tag() { return reinterpret_cast<void*>(++next_tag_); }
  // The outcome of the one operation outstanding.
  bool Await() {
    void* tag = nullptr;
    bool ok = false;
    const auto deadline = std::chrono::system_clock::now() + 20s;
    if (cq_.AsyncNext(&tag, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) {
      ADD_FAILURE() << "raw call step did not complete";
      return false;
    }
    EXPECT_EQ(tag, reinterpret_cast<void*>(next_tag_));
    return ok;
  }

  std::unique_ptr<grpc::ClientContext> ctx_;
  grpc::GenericStub stub_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  uintptr_t next_tag_ = 0;
  bool finished_ = false;
};

// A subscription of the test itself on `bus`, with a receive deadline.
inline core::BusSocketPtr WatchBus(core::MessageBus& bus, const std::string& exchange,
                                   const std::string& prefix) {
  auto sock = bus.Subscribe(exchange, {prefix});
  EXPECT_TRUE(sock.has_value());
  EXPECT_FALSE((*sock)->SetRecvDeadline(5s));
  return *sock;
}

struct HarnessOptions {
  GatewayOptions gateway = TestOptions();
  int64_t heartbeat_interval_sec = 0;
  rpc::StreamLaneBounds lane{10s, 10s};
  // Wraps the real bus (to observe what the gateway does with it).
  std::function<std::shared_ptr<core::MessageBus>(std::shared_ptr<core::MessageBus>)> wrap_bus;
};

// One plugin start: bus, RPC manager, gateway, gRPC server on one end of a
// socketpair and the plugin's channel on the other.
class Harness {
 public:
  explicit Harness(HarnessOptions options = {}) {
    static std::atomic<int> n{0};
    bus::v1::Bus::Options bus_options;
    bus_options.address_prefix = "inproc://gateway-test-" + std::to_string(n.fetch_add(1)) + "/";
    auto made = bus::v1::Bus::NewBus(&config_, bus_options);
    EXPECT_TRUE(made.has_value());
    real_bus_ = *made;
    bus_ = options.wrap_bus ? options.wrap_bus(real_bus_) : real_bus_;
    rpc::RpcManagerOptions rpc_options;
    rpc_options.stream_bounds = options.lane;
    rpc_ = rpc::NewRpcManager(real_bus_, nullptr, rpc_options);
    link_ = std::make_unique<PluginLink>(
        NewPluginGRPCServer(kInstanceId, kOtp, bus_, rpc_, options.heartbeat_interval_sec,
                            &controller_, register_chan_, registration_done_, options.gateway));
  }

  ~Harness() {
    link_.reset();
    rpc_.reset();
    (void)real_bus_->Close();
  }

  // Registers with the right password; the instance secret.
  std::string Register(const std::string& name = "demo") { return link_->Register(name); }

  // A call context carrying the instance secret (when given) and a deadline.
  std::unique_ptr<grpc::ClientContext> Ctx(std::chrono::milliseconds deadline = 10s) const {
    return link_->Ctx(deadline);
  }

  // A bus subscription of the test itself, to see what the gateway published.
  core::BusSocketPtr Watch(const std::string& exchange, const std::string& prefix) {
    return WatchBus(*real_bus_, exchange, prefix);
  }

  // One Subscribe or Unsubscribe call of the plugin, its status as given.
  grpc::Status Subscribe(const std::string& exchange, const std::string& topic) {
    auto ctx = Ctx();
    v1::SubscribeRequest req;
    req.set_exchange(exchange);
    req.set_topic(topic);
    v1::SubscribeResponse resp;
    return stub().Subscribe(ctx.get(), req, &resp);
  }
  grpc::Status Unsubscribe(const std::string& exchange, const std::string& topic) {
    auto ctx = Ctx();
    v1::UnsubscribeRequest req;
    req.set_exchange(exchange);
    req.set_topic(topic);
    v1::UnsubscribeResponse resp;
    return stub().Unsubscribe(ctx.get(), req, &resp);
  }

  v1::PluginService::Stub& stub() { return link_->stub(); }
  const std::shared_ptr<grpc::Channel>& channel() const { return link_->channel(); }
  PluginGRPCServer& gateway() { return link_->gateway(); }
  bus::v1::Bus& bus() { return *real_bus_; }
  rpc::RpcManager& rpc() { return *rpc_; }
  RecordingController& controller() { return controller_; }
  core::Channel<core::Error>& register_chan() { return register_chan_; }
  core::Signal& registration_done() { return registration_done_; }
  void set_secret(std::string s) { link_->set_secret(std::move(s)); }

 private:
  TestConfig config_;
  RecordingController controller_;
  core::Channel<core::Error> register_chan_{1};
  core::Signal registration_done_;
  std::shared_ptr<bus::v1::Bus> real_bus_;
  std::shared_ptr<core::MessageBus> bus_;
  std::shared_ptr<rpc::RpcManager> rpc_;
  std::unique_ptr<PluginLink> link_;
};

}  // namespace kelmoria::gateway::testing

#endif  // KELMORIA_GATEWAY_TESTING_GATEWAY_TEST_UTIL_H_
