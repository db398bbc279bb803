// The path a module pays to reach a plugin, beside its references, in one
// run. Every variant times one request/answer pair at a time, 64 payload
// bytes and one metadata entry, and reports the median and 99th percentile
// of its samples:
//   - module_to_plugin: bus Request -> RpcManager -> the plugin's RPC stream
//     over yamux -> the test plugin (a real child process, "echo") -> reply;
//   - bus_local: the same bus request answered by a handler in this process
//     (the bus's share of the path);
//   - rpc_stream/plain: the same RpcStream message pair, gRPC over one plain
//     socket pair inside this process;
//   - rpc_stream/yamux: the same over our yamux session on a pipe pair, the
//     plugin transport without bus, manager or child process;
//   - rpc_stream/plain_reactor, rpc_stream/yamux_reactor: the same two with
//     the agent's side served as the gateway serves it: a callback reactor
//     beside synchronous unary methods, the write started from the
//     requester's thread and the answer taken from the read reaction;
//   - rpc_stream/go_pair: a Go host and a Go plugin process (grpc-go over
//     hashicorp's yamux on the plugin's stdin/stdout); built by the
//     bench_reference target, skipped with a message when missing.
// At the end the ratios are printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "modules/plugin_runtime/testing/testing_util.h"
#include "plugin/plugin.grpc.pb.h"
#include "testsupport/built_program.h"
#include "yamux/grpc_stream.h"
#include "yamux/session.h"

namespace {

using Clock = std::chrono::steady_clock;
using plugin::v1::PluginService;
using plugin::v1::RpcCall;

constexpr int kWarmup = 200;
constexpr int kSamples = 2000;
const std::string kPayload(64, 'x');

// Median and 99th percentile of every variant, filled as they run.
struct Figures {
  double p50_us = 0;
  double p99_us = 0;
};
std::map<std::string, Figures>& AllFigures() {
  static std::map<std::string, Figures> f;
  return f;
}

// Records one benchmark's samples: manual time per iteration, counters and
// the summary's figures.
class Samples {
 public:
  Samples(benchmark::State& state, std::string name) : state_(state), name_(std::move(name)) {
    ns_.reserve(kSamples);
  }
  void Add(double ns) {
    ns_.push_back(ns);
    state_.SetIterationTime(ns / 1e9);
  }
  ~Samples() {
    if (ns_.empty()) return;
    std::vector<double> v = ns_;
    std::sort(v.begin(), v.end());
    Figures f;
    f.p50_us = v[v.size() / 2] / 1e3;
    f.p99_us = v[std::min(v.size() - 1, v.size() * 99 / 100)] / 1e3;
    state_.counters["p50_us"] = f.p50_us;
    state_.counters["p99_us"] = f.p99_us;
    AllFigures()[name_] = f;
  }

 private:
  benchmark::State& state_;
  const std::string name_;
  std::vector<double> ns_;
};

RpcCall Request(int i) {
  RpcCall c;
  c.set_request_id(std::to_string(i));
  c.set_call_type(RpcCall::AGENT_REQUEST);
  c.set_exchange("demo.v1.api");
  c.set_method_topic("echo");
  c.set_payload(kPayload);
  (*c.mutable_metadata())["x"] = "1";
  return c;
}

// ---------------------------------------------------------------- rpc_stream

// The agent's side of RpcStream: hands the stream to the benchmark and holds
// the call open until the benchmark is done with it.
class HostService final : public PluginService::Service {
 public:
  grpc::Status RpcStream(grpc::ServerContext*,
                         grpc::ServerReaderWriter<RpcCall, RpcCall>* stream) override {
    streams_.set_value(stream);
    done_.get_future().wait();
    return grpc::Status::OK;
  }
  std::future<grpc::ServerReaderWriter<RpcCall, RpcCall>*> NextStream() {
    return streams_.get_future();
  }
  void Done() { done_.set_value(); }

 private:
  std::promise<grpc::ServerReaderWriter<RpcCall, RpcCall>*> streams_;
  std::promise<void> done_;
};

// The plugin's side: answers every request with its payload and metadata.
void EchoPlugin(grpc::ClientReaderWriter<RpcCall, RpcCall>* stream) {
  RpcCall call;
  while (stream->Read(&call)) {
    if (call.call_type() != RpcCall::AGENT_REQUEST) continue;
    RpcCall reply;
    reply.set_request_id(call.request_id());
    reply.set_call_type(RpcCall::PLUGIN_RESPONSE);
    reply.set_exchange(call.exchange());
    reply.set_method_topic(call.method_topic());
    reply.set_payload(call.payload());
    *reply.mutable_metadata() = call.metadata();
    if (!stream->Write(reply)) break;
  }
}

// The agent's side as the gateway has it: RpcStream on a callback reactor,
// every other method synchronous (so the server runs its synchronous
// pollers too). One request at a time: the requester starts the write
// and waits for the answer that the read reaction hands over.
class ReactorHostService final
    : public PluginService::WithCallbackMethod_RpcStream<PluginService::Service> {
 public:
  class Call final : public grpc::ServerBidiReactor<RpcCall, RpcCall> {
   public:
    Call() { StartRead(&in_); }
    void OnReadDone(bool ok) override {
      if (!ok) {
        answers_.Close();
        return;
      }
      answers_.TrySend(std::move(in_));
      in_.Clear();
      StartRead(&in_);
    }
    void OnWriteDone(bool ok) override { writes_.TrySend(ok); }
    void OnDone() override { delete this; }

    bool RoundTrip(const RpcCall& req, RpcCall* reply) {
      out_ = req;
      StartWrite(&out_);
      auto written = writes_.RecvFor(std::chrono::seconds(30));
      if (!written || !*written) return false;
      auto answer = answers_.RecvFor(std::chrono::seconds(30));
      if (!answer) return false;
      *reply = std::move(*answer);
      return true;
    }
    void End() { Finish(grpc::Status::OK); }

   private:
    RpcCall in_, out_;
    kelmoria::core::Channel<RpcCall> answers_{1};
    kelmoria::core::Channel<bool> writes_{1};
  };

  grpc::ServerBidiReactor<RpcCall, RpcCall>* RpcStream(grpc::CallbackServerContext*) override {
    auto* call = new Call();
    calls_.set_value(call);
    return call;
  }
  std::future<Call*> NextCall() { return calls_.get_future(); }

 private:
  std::promise<Call*> calls_;
};

enum Kind { kPlain, kYamux };
enum Api { kSync, kReactor };

void BM_RpcStream(benchmark::State& state, Kind kind, Api api = kSync) {
  std::string name = kind == kPlain ? "rpc_stream/plain" : "rpc_stream/yamux";
  if (api == kReactor) name += "_reactor";
  HostService service;
  ReactorHostService reactor_service;
  auto agent_stream = service.NextStream();
  auto agent_call = reactor_service.NextCall();
  grpc::ServerBuilder builder;
  if (api == kSync) {
    builder.RegisterService(&service);
  } else {
    builder.RegisterService(&reactor_service);
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();

  std::shared_ptr<kelmoria::yamux::Session> agent, plugin;
  std::unique_ptr<kelmoria::yamux::GrpcSessionServer> serving;
  std::unique_ptr<kelmoria::yamux::GrpcStreamChannel> yamux_channel;
  std::shared_ptr<grpc::Channel> channel;
  if (kind == kPlain) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    grpc::AddInsecureChannelFromFd(server.get(), sv[0]);
    channel = grpc::CreateInsecureChannelFromFd("plain", sv[1]);
  } else {
    // As the runtime runs a plugin: one pipe each way, the agent the
    // session's client and the gRPC server, the plugin dialling.
    int to_plugin[2], to_agent[2];
    if (::pipe2(to_plugin, O_CLOEXEC) != 0 || ::pipe2(to_agent, O_CLOEXEC) != 0) std::abort();
    agent = *kelmoria::yamux::Session::Client(to_agent[0], to_plugin[1]);
    plugin = *kelmoria::yamux::Session::Server(to_plugin[0], to_agent[1]);
    serving = std::make_unique<kelmoria::yamux::GrpcSessionServer>(agent, server.get());
    yamux_channel = std::move(*kelmoria::yamux::GrpcStreamChannel::Dial(*plugin, "plugin"));
    channel = yamux_channel->channel();
  }
  auto stub = PluginService::NewStub(channel);
  grpc::ClientContext plugin_ctx;
  auto plugin_stream = stub->RpcStream(&plugin_ctx);
  std::jthread echo([&] { EchoPlugin(plugin_stream.get()); });

  grpc::ServerReaderWriter<RpcCall, RpcCall>* stream = nullptr;
  ReactorHostService::Call* call = nullptr;
  const bool reached =
      api == kSync ? agent_stream.wait_for(std::chrono::seconds(30)) == std::future_status::ready
                   : agent_call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!reached) {
    state.SkipWithError("the RPC stream did not reach the server");
    std::abort();  // the echo thread waits on a stream that never came
  }
  if (api == kSync) {
    stream = agent_stream.get();
  } else {
    call = agent_call.get();
  }
  auto round_trip = [&](const RpcCall& req, RpcCall* reply) {
    if (call) return call->RoundTrip(req, reply);
    return stream->Write(req) && stream->Read(reply);
  };
  RpcCall reply;
  bool failed = false;
  for (int i = 0; i < kWarmup && !failed; ++i) failed = !round_trip(Request(i), &reply);
  {
    Samples samples(state, name);
    int i = 0;
    for (auto _ : state) {
      RpcCall req = Request(i++);
      auto t0 = Clock::now();
      if (failed || !round_trip(req, &reply)) {
        failed = true;
        state.SkipWithError("stream round trip failed");
        break;
      }
      samples.Add(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
  }
  if (call) call->End();
  service.Done();
  plugin_stream->WritesDone();
  echo.join();
  plugin_stream->Finish();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  yamux_channel.reset();
  if (serving) serving->Stop();
  if (agent) agent->CloseFds();
  if (plugin) plugin->CloseFds();
}

void BM_GoPair(benchmark::State& state) {
  const std::string exe = kelmoria::testsupport::BuiltProgram("KELMORIA_GO_PLUGIN_PAIR");
  if (!std::filesystem::exists(exe)) {
    state.SkipWithError(
        "Go reference pair not built: `cmake --build <build> --target bench_reference` (needs "
        "golang-go, golang-google-grpc-dev and golang-goprotobuf-dev)");
    return;
  }
  const std::string cmd = exe + " -warmup " + std::to_string(kWarmup) + " -n " +
                          std::to_string(state.max_iterations) + " -payload " +
                          std::to_string(kPayload.size());
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) {
    state.SkipWithError("cannot start the Go reference pair");
    return;
  }
  std::vector<double> ns;
  long long v;
  while (std::fscanf(out, "%lld", &v) == 1) ns.push_back(static_cast<double>(v));
  int status = ::pclose(out);
  if (status != 0 || ns.size() != static_cast<size_t>(state.max_iterations)) {
    state.SkipWithError("the Go reference pair failed (its standard error says why)");
    return;
  }
  Samples samples(state, "rpc_stream/go_pair");
  size_t i = 0;
  for (auto _ : state) samples.Add(ns[i++]);
}

// ---------------------------------------------------------------- module_to_plugin

void BM_ModuleToPlugin(benchmark::State& state) {
  namespace rt = kelmoria::modules::plugin_runtime;
  rt::RuntimeOptions opts;
  opts.plugin_stop_timeout = std::chrono::seconds(5);
  rt::testing::Harness h(opts);
  if (h.StartRuntime()) {
    state.SkipWithError("runtime did not start");
    return;
  }
  h.Install(rt::testing::PluginPackage("echo").WithBehaviour(
      "manifest: {name: echo, version: 1.0.0}\n"
      "log_level: warn\n"
      "steps:\n"
      "  - register\n"
      "  - serve: {exchange: demo.v1.api, method: echo, reply: echo}\n"
      "  - notify_ready\n"));
  auto started = h.Control("start", "echo");
  if (started.error || !h.events().WaitFor("ready." + started.payload)) {
    state.SkipWithError("the test plugin did not get ready");
    return;
  }
  const kelmoria::core::Metadata md{{"x", "1"}};
  auto call = [&] {
    auto r = h.bus().Request("demo.v1.api", "echo", "agent-core:bench", md, kPayload,
                             std::chrono::seconds(10));
    return !r.error && r.payload == kPayload;
  };
  bool failed = false;
  for (int i = 0; i < kWarmup && !failed; ++i) failed = !call();
  {
    Samples samples(state, "module_to_plugin");
    for (auto _ : state) {
      auto t0 = Clock::now();
      if (failed || !call()) {
        failed = true;
        state.SkipWithError("request to the plugin failed");
        break;
      }
      samples.Add(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
  }
  h.Control("stop", started.payload);
}

// The bus's share of the path: the same request answered by a handler in
// this process, through the same bus, no RpcManager, no plugin.
void BM_BusLocal(benchmark::State& state) {
  kelmoria::modules::plugin_runtime::testing::Harness h;
  if (h.bus().Serve("bench.v1.local", [](const kelmoria::core::RpcRequest& r) {
        return kelmoria::core::RpcResult::Ok(r.payload, r.metadata);
      })) {
    state.SkipWithError("cannot serve the exchange");
    return;
  }
  const kelmoria::core::Metadata md{{"x", "1"}};
  auto call = [&] {
    auto r = h.bus().Request("bench.v1.local", "echo", "agent-core:bench", md, kPayload,
                             std::chrono::seconds(10));
    return !r.error && r.payload == kPayload;
  };
  bool failed = false;
  for (int i = 0; i < kWarmup && !failed; ++i) failed = !call();
  Samples samples(state, "bus_local");
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (failed || !call()) {
      failed = true;
      state.SkipWithError("local request failed");
      break;
    }
    samples.Add(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
}

BENCHMARK(BM_ModuleToPlugin)
    ->Name("module_to_plugin")
    ->Iterations(kSamples)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BusLocal)
    ->Name("bus_local")
    ->Iterations(kSamples)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RpcStream, plain, kPlain)
    ->Name("rpc_stream/plain")
    ->Iterations(kSamples)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RpcStream, yamux, kYamux)
    ->Name("rpc_stream/yamux")
    ->Iterations(kSamples)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RpcStream, plain_reactor, kPlain, kReactor)
    ->Name("rpc_stream/plain_reactor")
    ->Iterations(kSamples)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RpcStream, yamux_reactor, kYamux, kReactor)
    ->Name("rpc_stream/yamux_reactor")
    ->Iterations(kSamples)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GoPair)
    ->Name("rpc_stream/go_pair")
    ->Iterations(kSamples)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto& f = AllFigures();
    auto ratio = [&](const char* what, const std::string& a, const std::string& b) {
      auto x = f.find(a), y = f.find(b);
      if (x == f.end() || y == f.end() || y->second.p50_us <= 0 || y->second.p99_us <= 0) return;
      std::printf("  %-44s median %.2fx  p99 %.2fx\n", what, x->second.p50_us / y->second.p50_us,
                  x->second.p99_us / y->second.p99_us);
    };
    std::printf("\nRatios (same run):\n");
    ratio("stream over yamux / plain socket pair", "rpc_stream/yamux", "rpc_stream/plain");
    ratio("reactor stream over yamux / plain", "rpc_stream/yamux_reactor",
          "rpc_stream/plain_reactor");
    ratio("reactor / synchronous, plain socket pair", "rpc_stream/plain_reactor",
          "rpc_stream/plain");
    ratio("reactor / synchronous, yamux", "rpc_stream/yamux_reactor", "rpc_stream/yamux");
    ratio("module to plugin / Go pair stream", "module_to_plugin", "rpc_stream/go_pair");
    ratio("module to plugin / plain socket pair", "module_to_plugin", "rpc_stream/plain");
    ratio("stream over yamux / Go pair stream", "rpc_stream/yamux", "rpc_stream/go_pair");
    auto f50 = [&](const std::string& k) {
      auto it = f.find(k);
      return it == f.end() ? 0.0 : it->second.p50_us;
    };
    if (f50("module_to_plugin") > 0 && f50("bus_local") > 0 && f50("rpc_stream/yamux") > 0) {
      std::printf(
          "  module to plugin, median: bus %.0f us + plugin stream over yamux %.0f us + the rest "
          "(RpcManager, gateway, the plugin's SDK, another process) %.0f us\n",
          f50("bus_local"), f50("rpc_stream/yamux"),
          f50("module_to_plugin") - f50("bus_local") - f50("rpc_stream/yamux"));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Sessions over pipes: a vanished reader must give EPIPE, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
