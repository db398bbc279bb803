// gRPC over our yamux over a pipe pair (the plugin transport) beside gRPC
// over one plain socket pair, in the same run: unary round trips and
// client-streaming throughput with 1 KiB and 1 MiB messages. At the end the
// yamux/plain ratios are printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "yamux/grpc_stream.h"
#include "yamux/session.h"
#include "yamux/testdata/echo.grpc.pb.h"

namespace {

using kelmoria::yamux::Config;
using kelmoria::yamux::GrpcSessionServer;
using kelmoria::yamux::GrpcStreamChannel;
using kelmoria::yamux::Session;
using kelmoria::yamux::testdata::Echo;
using kelmoria::yamux::testdata::EchoMessage;

// The far end of the gRPC benchmarks. Unary copies the request into the reply, so the payload
// crosses the transport in both directions, while Sink sends back only a count.
class EchoService final : public Echo::Service {
 public:
  grpc::Status Unary(grpc::ServerContext*, const EchoMessage* req, EchoMessage* resp) override {
    *resp = *req;
    return grpc::Status::OK;
  }
  grpc::Status Sink(grpc::ServerContext*, grpc::ServerReader<EchoMessage>* reader,
                    EchoMessage* resp) override {
    EchoMessage m;
    // Read returns false once the client has called WritesDone or the call breaks. The total goes
    // back in seq, and BM_StreamThroughput compares it with the number it sent.
    int64_t n = 0;
    while (reader->Read(&m)) ++n;
    resp->set_seq(n);
    return grpc::Status::OK;
  }
};

// No listening port is added: connections reach this server only through descriptors or sessions
// handed to it later. The builder keeps the raw service pointer, so the service must outlive the
// server.
std::unique_ptr<grpc::Server> NewServer(EchoService* service) {
  grpc::ServerBuilder builder;
  builder.RegisterService(service);
  return builder.BuildAndStart();
}

// One connected server and client. Members are destroyed in reverse order, so service, declared
// first, would go after the server that points to it. The rigs built below are static pointers
// that are never deleted.
struct Rig {
  EchoService service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<Echo::Stub> stub;
  // yamux only
  std::shared_ptr<Session> agent, plugin;
  std::unique_ptr<GrpcSessionServer> serving;
  std::unique_ptr<GrpcStreamChannel> channel;
};

Rig& PlainRig() {
  // Built on the first call and reused afterwards, so connection setup stays out of the timed
  // loops and later runs find a warm connection.
  static Rig* rig = [] {
    auto* r = new Rig;
    r->server = NewServer(&r->service);
    int sv[2];
    // gRPC polls these descriptors itself and expects them to be non-blocking, hence SOCK_NONBLOCK
    // here.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    grpc::AddInsecureChannelFromFd(r->server.get(), sv[0]);
    r->stub = Echo::NewStub(grpc::CreateInsecureChannelFromFd("plain", sv[1]));
    return r;
  }();
  return *rig;
}

// The agent's session reads `agent_in` and writes `agent_out`, the
// plugin's the other two ends; the agent's settings, keep-alive included.
Rig* NewYamuxRig(int agent_in, int agent_out, int plugin_in, int plugin_out) {
  auto* r = new Rig;
  r->server = NewServer(&r->service);
  Config c;
  r->agent = *Session::Client(agent_in, agent_out, c);
  r->plugin = *Session::Server(plugin_in, plugin_out, c);
  // The yamux and gRPC roles are crossed: the agent is the yamux client but serves gRPC, and the
  // plugin is the yamux server but dials. A request therefore travels from plugin to agent.
  r->serving = std::make_unique<GrpcSessionServer>(r->agent, r->server.get());
  r->channel = std::move(*GrpcStreamChannel::Dial(*r->plugin, "plugin"));
  r->stub = Echo::NewStub(r->channel->channel());
  return r;
}

Rig& YamuxRig() {
  static Rig* rig = [] {
    int to_plugin[2], to_agent[2];
    if (::pipe2(to_plugin, O_CLOEXEC) != 0 || ::pipe2(to_agent, O_CLOEXEC) != 0) std::abort();
    // In each pipe, index 0 is the read end and index 1 the write end. The agent reads to_agent[0]
    // and writes to_plugin[1]; the plugin gets the opposite ends.
    return NewYamuxRig(to_agent[0], to_plugin[1], to_plugin[0], to_agent[1]);
  }();
  return *rig;
}

Rig& YamuxSocketRig() {
  static Rig* rig = [] {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    // A socket carries both directions, so each side passes its one descriptor as both input and
    // output.
    return NewYamuxRig(sv[0], sv[0], sv[1], sv[1]);
  }();
  return *rig;
}

// The numbers are those of enum Kind further down; anything other than 0 or 1 gets the socket rig.
Rig& RigFor(int kind) { return kind == 0 ? PlainRig() : kind == 1 ? YamuxRig() : YamuxSocketRig(); }

void BM_UnaryRoundTrip(benchmark::State& state, int kind) {
  Rig& rig = RigFor(kind);
  EchoMessage req, resp;
  req.set_payload(std::string(64, 'x'));
  for (auto _ : state) {
    // A ClientContext serves a single call, so each iteration needs a new one and its construction
    // is part of the measured time.
    grpc::ClientContext ctx;
    grpc::Status st = rig.stub->Unary(&ctx, req, &resp);
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
  }
}

void BM_StreamThroughput(benchmark::State& state, int kind) {
  Rig& rig = RigFor(kind);
  EchoMessage msg;
  msg.set_payload(std::string(static_cast<size_t>(state.range(0)), 'y'));
  grpc::ClientContext ctx;
  EchoMessage resp;
  // One streaming call spans the whole timed loop, so what is measured is the cost per message,
  // not the cost of starting a call.
  auto writer = rig.stub->Sink(&ctx, &resp);
  int64_t sent = 0;
  for (auto _ : state) {
    if (!writer->Write(msg)) {
      state.SkipWithError("write failed");
      break;
    }
    ++sent;
  }
  // WritesDone ends Sink's read loop, and Finish then waits for its reply; resp is valid only
  // after that. Both run after the timer has stopped.
  writer->WritesDone();
  grpc::Status st = writer->Finish();
  if (!st.ok() || resp.seq() != sent) state.SkipWithError("sink lost messages");
  // Counts payload bytes only, without protobuf, HTTP/2 or yamux framing.
  state.SetBytesProcessed(sent * state.range(0));
}

// The session alone: one yamux stream over a pipe pair beside the plain
// pipe it runs on, 1 MiB per write, a thread reading on the far side.
void BM_PipeThroughput(benchmark::State& state, int kind) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string data(size, 'z');
  int to_plugin[2], to_agent[2];
  if (::pipe2(to_plugin, O_CLOEXEC) != 0 || ::pipe2(to_agent, O_CLOEXEC) != 0) std::abort();
  std::shared_ptr<Session> agent, plugin;
  std::shared_ptr<kelmoria::yamux::Stream> out, in;
  std::jthread reader;
  if (kind == 0) {
    reader = std::jthread([fd = to_plugin[0]] {
      // 1 << 16 is 64 KiB, so a 1 MiB write takes at least 16 reads to drain.
      std::string buf(1 << 16, '\0');
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
    });
  } else {
    Config c;
    agent = *Session::Client(to_agent[0], to_plugin[1], c);
    plugin = *Session::Server(to_plugin[0], to_agent[1], c);
    // Open comes before Accept because both run on this thread: the plugin's Accept needs a stream
    // that the agent has opened.
    out = *agent->Open();
    in = *plugin->Accept();
    // The lambda copies the shared_ptr, so the reading thread holds its own reference to the
    // stream.
    reader = std::jthread([in] {
      std::string buf(1 << 16, '\0');
      for (;;) {
        auto n = in->Read(buf);
        if (!n || *n == 0) break;
      }
    });
  }
  for (auto _ : state) {
    if (kind == 0) {
      size_t off = 0;
      while (off < size)
        off += static_cast<size_t>(::write(to_plugin[1], data.data() + off, size - off));
    } else if (out->Write(data)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  // The writing side closes first: that ends the reader's loop, and without it join would not
  // return. The remaining descriptors are closed after the join, so none is pulled from under a
  // running read.
  if (kind == 0) {
    ::close(to_plugin[1]);
    reader.join();
    for (int fd : {to_plugin[0], to_agent[0], to_agent[1]}) ::close(fd);
  } else {
    (void)out->CloseWrite();
    reader.join();
    agent->CloseFds();
    plugin->CloseFds();
  }
}

// 64 bytes there and back on one yamux stream over a pipe pair, beside
// the same over the plain pipe pair: the cost of the session's hops alone.
void BM_PingPong(benchmark::State& state, int kind) {
  int to_plugin[2], to_agent[2];
  if (::pipe2(to_plugin, O_CLOEXEC) != 0 || ::pipe2(to_agent, O_CLOEXEC) != 0) std::abort();
  char msg[64] = {};
  std::shared_ptr<Session> agent, plugin;
  std::shared_ptr<kelmoria::yamux::Stream> out, in;
  std::jthread echo;
  if (kind == 0) {
    echo = std::jthread([r = to_plugin[0], w = to_agent[1]] {
      char b[64];
      // 64 bytes is below PIPE_BUF, so each pipe write is atomic and a full message is expected
      // per read. End of file gives 0, which ends the loop.
      while (::read(r, b, sizeof b) == sizeof b && ::write(w, b, sizeof b) == sizeof b) {
      }
    });
  } else {
    Config c;
    agent = *Session::Client(to_agent[0], to_plugin[1], c);
    plugin = *Session::Server(to_plugin[0], to_agent[1], c);
    out = *agent->Open();
    in = *plugin->Accept();
    echo = std::jthread([in] {
      char b[64];
      for (;;) {
        auto n = in->Read(b);
        // Echoes however many bytes arrived, not necessarily 64; the sender adds the pieces up. A
        // truthy result from Write is an error and ends the thread.
        if (!n || *n == 0 || in->Write(std::string_view(b, *n))) break;
      }
    });
  }
  for (auto _ : state) {
    if (kind == 0) {
      if (::write(to_plugin[1], msg, sizeof msg) != sizeof msg ||
          ::read(to_agent[0], msg, sizeof msg) != sizeof msg) {
        state.SkipWithError("pipe failed");
        break;
      }
    } else {
      size_t got = 0;
      if (out->Write(std::string_view(msg, sizeof msg))) break;
      while (got < sizeof msg) {
        // A stream read may return part of the message. After 40 bytes, for instance, the next
        // read asks for the remaining 24 at offset 40.
        auto n = out->Read(std::span<char>(msg + got, sizeof msg - got));
        if (!n || *n == 0) break;
        got += *n;
      }
    }
  }
  if (kind == 0) {
    ::close(to_plugin[1]);
    echo.join();
    for (int fd : {to_plugin[0], to_agent[0], to_agent[1]}) ::close(fd);
  } else {
    (void)out->CloseWrite();
    echo.join();
    agent->CloseFds();
    plugin->CloseFds();
  }
}

// RigFor and the kind == 0 tests above depend on these values, so renumbering means changing them
// too.
enum Kind { kPlain = 0, kYamuxPipes = 1, kYamuxSocket = 2 };

// The second argument becomes the variant in the name, as in "BM_PingPong/plain/real_time", and
// RatioReporter needs one called "plain" to compare with. Real time is used because much of the
// work happens on other threads, which the main thread's CPU time would miss.
BENCHMARK_CAPTURE(BM_PingPong, plain, kPlain)->UseRealTime();
BENCHMARK_CAPTURE(BM_PingPong, yamux_pipes, kYamuxPipes)->UseRealTime();

BENCHMARK_CAPTURE(BM_PipeThroughput, plain, kPlain)->Arg(1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_PipeThroughput, yamux_pipes, kYamuxPipes)->Arg(1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_UnaryRoundTrip, plain, kPlain)->UseRealTime();
BENCHMARK_CAPTURE(BM_UnaryRoundTrip, yamux_pipes, kYamuxPipes)->UseRealTime();
BENCHMARK_CAPTURE(BM_UnaryRoundTrip, yamux_socket, kYamuxSocket)->UseRealTime();
BENCHMARK_CAPTURE(BM_StreamThroughput, plain, kPlain)->Arg(1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_StreamThroughput, yamux_pipes, kYamuxPipes)
    ->Arg(1024)
    ->Arg(1 << 20)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_StreamThroughput, yamux_socket, kYamuxSocket)
    ->Arg(1024)
    ->Arg(1 << 20)
    ->UseRealTime();

// Console output plus, at the end, each variant against "plain" with the
// same arguments.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // With repetitions the median stands for the run; without, the one
      // iteration run does.
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.error_occurred || !(median || r.run_type == Run::RT_Iteration)) continue;
      // With 5 repetitions, the five single runs are dropped here and only their median is stored.
      if (!median && r.repetitions > 1) continue;
      // "BM_Name/<variant>/<args...>" (the median's name ends in "_median")
      std::string name = r.run_name.str();
      // "BM_StreamThroughput/plain/1024/real_time" splits into the variant "plain" and the key
      // "BM_StreamThroughput/1024/real_time". Variants with equal arguments thus share a key.
      size_t a = name.find('/');
      size_t b = name.find('/', a + 1);
      if (a == std::string::npos) continue;
      std::string variant = name.substr(a + 1, b == std::string::npos ? b : b - a - 1);
      std::string key = name.substr(0, a) + (b == std::string::npos ? "" : name.substr(b));
      times_[key][variant] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nAgainst the plain path (same run):\n");
    for (const auto& [key, by_variant] : times_) {
      auto plain = by_variant.find("plain");
      // A filter on the command line can leave out the plain run; such a key gets no ratio. The
      // check for zero also protects the divisions below.
      if (plain == by_variant.end() || plain->second <= 0) continue;
      for (const auto& [variant, t] : by_variant) {
        if (variant == "plain" || t <= 0) continue;
        // Chosen by benchmark name, so a new latency benchmark must contain one of these words or
        // it is printed as throughput. 10 us plain against 25 us gives 2.50x.
        if (key.find("Unary") != std::string::npos || key.find("PingPong") != std::string::npos) {
          std::printf("  %-40s %-13s latency    %.2fx\n", key.c_str(), variant.c_str(),
                      t / plain->second);
        } else {
          // Both variants move the same bytes per iteration, so throughput is the inverse of time:
          // 200 us plain against 400 us gives 50%.
          std::printf("  %-40s %-13s throughput %.0f%%\n", key.c_str(), variant.c_str(),
                      100.0 * plain->second / t);
        }
      }
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;  // key -> variant -> ns/op
};

}  // namespace

int main(int argc, char** argv) {
  // Sessions over pipes: a vanished reader must give EPIPE, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // Takes the benchmark flags out of argv, so filters and repetitions are set before anything
  // runs.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
