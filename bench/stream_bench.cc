// Bytes per second through a brokered stream (two participants joined
// through the streams controller, one sending with WrappedStreamSocket::Send,
// one receiving with Receive) beside a raw nng pair socket pair doing the
// same in the same run, so the participant's overhead reads as a ratio of
// the two bytes_per_second figures at each message size. Both use nng's
// default pair queues, as the participant does.
//
// BM_GatewayBridges carries the same messages end to end as plugins do: one
// plugin's StreamBridge call, its gateway, the stream socket, the other
// gateway and the other plugin's call, each gateway on a gRPC server over a
// socketpair. gRPC buffers writes far ahead of delivery, so an iteration
// there is a batch of kBridgeBatch messages that ends only once the other
// plugin has received all of them.
#include <benchmark/benchmark.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "bus/v1/bus.h"
#include "core/plugin_controller_interface.h"
#include "gateway/plugin_grpc_server.h"
#include "gateway/server_setup.h"
#include "logging/logger.h"
#include "modules/streams_controller/streams_controller.h"
#include "plugin/plugin.grpc.pb.h"
#include "plugin/protocol.h"
// Before the RPC manager's header, which spells the protocol types
// plugin::v1 inside namespace kelmoria.
#include "plugin/register.h"
#include "rpc/rpc_manager.h"
#include "streamutil/stream_socket.h"
#include "testsupport/static_agent_config.h"

namespace {

namespace core = kelmoria::core;
namespace streamutil = kelmoria::streamutil;
using kelmoria::bus::v1::Bus;

using BenchConfig = kelmoria::testsupport::StaticAgentConfig;

std::string UniqueName(const char* what) {
  static std::atomic<int> n{0};
  return "inproc://stream-bench-" + std::string(what) + "-" + std::to_string(n.fetch_add(1));
}

// The end of a run: the receiver leaves on this one-byte message.
const std::string kStop = "\x01";

void SetCounters(benchmark::State& state, size_t size) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_StreamParticipants(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  BenchConfig config;
  auto bus = *Bus::NewBus(&config, {.address_prefix = UniqueName("bus") + "/"});
  auto controller = kelmoria::modules::streams_controller::NewStreamsControllerModule();
  if (controller->Start(core::Context::Background(), "agent-core:streams-controller", bus, nullptr,
                        nullptr)) {
    state.SkipWithError("controller did not start");
    return;
  }
  // Its DEBUG lines fall below the default logger's level.
  kelmoria::logging::Logger logger = kelmoria::logging::NewModuleLogger("bench");
  auto created = bus->Request(streamutil::kControlExchange, "create", "sender", {}, {},
                              std::chrono::seconds(5));
  std::string id = created.metadata["stream_id"];
  auto sender = streamutil::EstablishAndRegisterHandle(core::Context::Background(), bus, &logger,
                                                       &logger, id, std::nullopt, "sender");
  auto receiver = streamutil::EstablishAndRegisterHandle(core::Context::Background(), bus, &logger,
                                                         &logger, id, std::nullopt, "receiver");
  if (!sender || !receiver) {
    state.SkipWithError("join failed");
    return;
  }
  std::jthread drain([r = *receiver] {
    core::Context bg = core::Context::Background();
    while (true) {
      auto got = r->Receive(bg, std::chrono::seconds(0));
      if (!got || *got == kStop) return;
    }
  });
  const std::string data(size, 'd');
  core::Context bg = core::Context::Background();
  for (auto _ : state) {
    if ((*sender)->Send(bg, data, std::chrono::seconds(0))) {
      state.SkipWithError("send failed");
      break;
    }
  }
  (void)(*sender)->Send(bg, kStop, std::chrono::seconds(0));
  drain.join();
  SetCounters(state, size);
  (void)(*sender)->Close();
  (void)(*receiver)->Close();
  (void)controller->Stop();
  (void)bus->Close();
}

void BM_RawPair(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string address = UniqueName("raw");
  nng_socket listener, dialer;
  nng_pair1_open(&listener);
  nng_pair1_open(&dialer);
  if (nng_listen(listener, address.c_str(), nullptr, 0) != 0 ||
      nng_dial(dialer, address.c_str(), nullptr, 0) != 0) {
    state.SkipWithError("raw pair did not connect");
    return;
  }
  std::jthread drain([listener] {
    while (true) {
      char* buf = nullptr;
      size_t len = 0;
      if (nng_recv(listener, &buf, &len, NNG_FLAG_ALLOC) != 0) return;
      std::string got(buf, len);  // the participant hands out a copy too
      nng_free(buf, len);
      if (got == kStop) return;
    }
  });
  const std::string data(size, 'd');
  for (auto _ : state) {
    if (nng_send(dialer, const_cast<char*>(data.data()), data.size(), 0) != 0) {
      state.SkipWithError("send failed");
      break;
    }
  }
  nng_send(dialer, const_cast<char*>(kStop.data()), kStop.size(), 0);
  drain.join();
  SetCounters(state, size);
  nng_close(dialer);
  nng_close(listener);
}

// The plugin runtime as a gateway sees it; nothing here is called.
class NoController : public core::PluginControllerInterface {
 public:
  std::pair<core::PluginStreamHandlePtr, bool> AdmitPluginRPCStream(
      const std::string&, const std::function<core::PluginStreamHandlePtr()>&) override {
    return {nullptr, false};
  }
  void NotifyPluginDraining(const std::string&, const std::string&) override {}
  void NotifyPluginOversizedMessage(const std::string&, int64_t, int64_t) override {}
  void NotifyPluginRpcStreamClosed(const std::string&) override {}
  void NotifyPluginWorkloadState(const std::string&, bool, const std::string&,
                                 const std::string&) override {}
  core::Result<std::string> StartPlugin(const std::string&) override {
    return core::Unexpected(core::Error("no"));
  }
  core::Error StopPlugin(const std::string&) override { return core::Error("no"); }
  core::Error UpdateRestartPolicyFromManifest(const std::string&,
                                              const ::plugin::v1::RestartPolicy*) override {
    return core::Error();
  }
};

// One registered plugin instance: its gateway served over a socketpair.
struct BenchPlugin {
  NoController controller;
  std::shared_ptr<kelmoria::gateway::PluginGRPCServer> gateway;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<::plugin::v1::PluginService::Stub> stub;
  std::string secret;

  BenchPlugin(const std::string& id, std::shared_ptr<core::MessageBus> bus,
              std::shared_ptr<core::RpcManagerInterface> rpc) {
    const std::string otp = "bench-otp-" + id;
    gateway = kelmoria::gateway::NewPluginGRPCServer(id, otp, std::move(bus), std::move(rpc), 3600,
                                                     &controller, core::Channel<core::Error>(1),
                                                     core::Signal());
    grpc::ServerBuilder builder;
    kelmoria::gateway::ConfigurePluginServer(builder, *gateway);
    server = builder.BuildAndStart();
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
    grpc::AddInsecureChannelFromFd(server.get(), fds[0]);
    stub =
        ::plugin::v1::PluginService::NewStub(grpc::CreateInsecureChannelFromFd("plugin", fds[1]));
    ::plugin::v1::RegisterRequest req;
    req.set_otp(otp);
    req.mutable_manifest()->set_name(id);
    ::plugin::v1::RegisterResponse resp;
    grpc::ClientContext ctx;
    if (stub->Register(&ctx, req, &resp).ok()) secret = resp.instance_secret();
  }
  ~BenchPlugin() {
    stub.reset();
    gateway->Stop();
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server.reset();
  }
  void Authenticate(grpc::ClientContext& ctx) const {
    ctx.AddMetadata(std::string(kelmoria::plugin::kSecretHeader), secret);
  }
};

constexpr int kBridgeBatch = 64;

void BM_GatewayBridges(benchmark::State& state) {
  static const bool grpc_held = (grpc_init(), true);  // as in the agent: gRPC stays up
  (void)grpc_held;
  const size_t size = static_cast<size_t>(state.range(0));
  BenchConfig config;
  auto bus = *Bus::NewBus(&config, {.address_prefix = UniqueName("gw-bus") + "/"});
  auto controller = kelmoria::modules::streams_controller::NewStreamsControllerModule();
  if (controller->Start(core::Context::Background(), "agent-core:streams-controller", bus, nullptr,
                        nullptr)) {
    state.SkipWithError("controller did not start");
    return;
  }
  auto rpc = kelmoria::rpc::NewRpcManager(bus, nullptr);
  {
    BenchPlugin sender("sender.00000001", bus, rpc);
    BenchPlugin receiver("receiver.00000002", bus, rpc);
    grpc::ClientContext create_ctx;
    sender.Authenticate(create_ctx);
    ::plugin::v1::CreateStreamResponse created;
    if (!sender.stub->CreateStream(&create_ctx, {}, &created).ok()) {
      state.SkipWithError("create failed");
      return;
    }
    // The listener's bridge first: the dialer's join retries for 1.9 s at most.
    grpc::ClientContext send_ctx, recv_ctx;
    sender.Authenticate(send_ctx);
    receiver.Authenticate(recv_ctx);
    send_ctx.AddMetadata(std::string(kelmoria::plugin::kStreamIdHeader), created.stream_id());
    recv_ctx.AddMetadata(std::string(kelmoria::plugin::kStreamIdHeader), created.stream_id());
    auto out = sender.stub->StreamBridge(&send_ctx);
    // A first message through proves both bridges joined.
    ::plugin::v1::StreamData d;
    d.set_payload("warm-up");
    out->Write(d);
    auto in = receiver.stub->StreamBridge(&recv_ctx);
    if (!in->Read(&d)) {
      state.SkipWithError("bridges did not join");
      return;
    }
    std::atomic<uint64_t> received{0};
    std::jthread drain([&in, &received] {
      ::plugin::v1::StreamData got;
      while (in->Read(&got) && !got.end_of_send()) {
        received.fetch_add(1);
        received.notify_one();
      }
      // Unblocks a sender waiting on a batch that can no longer arrive.
      received.store(UINT64_MAX);
      received.notify_one();
    });
    ::plugin::v1::StreamData data;
    data.set_payload(std::string(size, 'd'));
    uint64_t sent = 0;
    for (auto _ : state) {
      for (int i = 0; i < kBridgeBatch; ++i) {
        if (!out->Write(data)) {
          state.SkipWithError("write failed");
          break;
        }
      }
      sent += kBridgeBatch;
      for (uint64_t r = received.load(); r < sent; r = received.load()) received.wait(r);
    }
    ::plugin::v1::StreamData last;
    last.set_end_of_send(true);
    out->Write(last);
    out->WritesDone();
    drain.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBridgeBatch * size));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBridgeBatch));
    // The receiver closes too; both calls then end.
    in->Write(last);
    in->WritesDone();
    while (out->Read(&d)) {
    }
    out->Finish();
    in->Finish();
  }
  rpc.reset();
  (void)controller->Stop();
  (void)bus->Close();
}

BENCHMARK(BM_StreamParticipants)->RangeMultiplier(16)->Range(64, 1 << 20)->UseRealTime();
BENCHMARK(BM_RawPair)->RangeMultiplier(16)->Range(64, 1 << 20)->UseRealTime();
BENCHMARK(BM_GatewayBridges)->RangeMultiplier(16)->Range(64, 1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
