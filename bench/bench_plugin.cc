// kelmoria-bench-plugin: the two plugins of hostile_plugin_bench, one
// program installed under two entrypoint names.
//  - "polite" registers, says ready and asks the configuration service for
//    one key once a second, appending each ask and answer to polite.txt.
//  - "hostile" registers, says ready, waits for the file "go" and then runs
//    the attack KELMORIA_BENCH_ATTACK names (subscriptions, publishes,
//    rpcstreams, yamux_streams), holding what it opened until the agent
//    ends the session. It appends what it did to hostile.txt: "ready",
//    "done <what>" once the attack is launched, and a "tally" line every
//    second with how many of its calls or streams the agent still holds
//    and how many it refused, by status.
// Both files are in the folder KELMORIA_BENCH_OUT names. The hostile side
// speaks the protocol below the SDK (its own session, raw calls), since an
// attacker is not bound by what the SDK allows.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "core/thread_name.h"
#include "plugin/plugin.grpc.pb.h"
#include "plugin/protocol.h"
#include "sdk/plugin_client.h"
#include "yamux/errors.h"
#include "yamux/grpc_stream.h"
#include "yamux/session.h"

namespace {

namespace fs = std::filesystem;
namespace core = kelmoria::core;
namespace v1 = ::plugin::v1;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

fs::path OutDir() {
  const char* out = std::getenv("KELMORIA_BENCH_OUT");
  return out ? fs::path(out) : fs::current_path();
}

// Lines appended to one result file, each flushed whole so that the
// benchmark never reads half a line; any thread.
class ResultFile {
 public:
  explicit ResultFile(const fs::path& path) : file_(std::fopen(path.c_str(), "a")) {}
  ~ResultFile() {
    if (file_) std::fclose(file_);
  }
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  void Line(const std::string& text) {
    core::MutexLock lock(mu_);
    if (!file_) return;
    std::fputs((text + "\n").c_str(), file_);
    std::fflush(file_);
  }

 private:
  core::Mutex mu_;
  std::FILE* file_ KELMORIA_GUARDED_BY(mu_);
};

// ---- polite ----

int RunPolite() {
  ResultFile out(OutDir() / "polite.txt");
  kelmoria::sdk::InstallStderrJsonLogger(kelmoria::logging::kLevelWarn);
  kelmoria::sdk::Options options;
  // An answer slower than this counts as unanswered; the benchmark's
  // target is far below it.
  options.call_timeout = 60s;
  auto client = kelmoria::sdk::PluginClient::Connect(options);
  if (!client) {
    out.Line("error connect: " + client.error().Message());
    return 2;
  }
  kelmoria::sdk::Manifest manifest;
  manifest.name = "bench-polite";
  manifest.version = "1.0.0";
  if (auto id = (*client)->Register(manifest); !id) {
    out.Line("error register: " + id.error().Message());
    return 2;
  }
  if (auto err = (*client)->NotifyReady()) {
    out.Line("error ready: " + err.Message());
    return 2;
  }
  const core::Signal done = (*client)->Done();
  while (!done.IsClosed()) {
    const auto start = SteadyClock::now();
    const int64_t asked = UnixMs();
    out.Line("ask " + std::to_string(asked));
    auto reply = (*client)->Call("config.v1.service", "get", "",
                                 {{"X-Config-Key", "agent.plugin_dir"}}, 60s);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
    std::string how = "ok";
    if (!reply) {
      how = "error " + reply.error().Message();
    } else if (!reply->ok()) {
      how = "error " + reply->error;
    }
    out.Line("answer " + std::to_string(asked) + " " + std::to_string(took.count()) + " " + how);
    // Once a second from the start of each ask, as a periodic poll would.
    done.WaitFor(std::max(SteadyClock::duration::zero(), 1s - (SteadyClock::now() - start)));
  }
  return 0;
}

// ---- hostile ----

std::string CodeName(grpc::StatusCode code) {
  // In the order of the status codes' numbers.
  static constexpr const char* kNames[] = {"OK",
                                           "CANCELLED",
                                           "UNKNOWN",
                                           "INVALID_ARGUMENT",
                                           "DEADLINE_EXCEEDED",
                                           "NOT_FOUND",
                                           "ALREADY_EXISTS",
                                           "PERMISSION_DENIED",
                                           "RESOURCE_EXHAUSTED",
                                           "FAILED_PRECONDITION",
                                           "ABORTED",
                                           "OUT_OF_RANGE",
                                           "UNIMPLEMENTED",
                                           "INTERNAL",
                                           "UNAVAILABLE",
                                           "DATA_LOSS",
                                           "UNAUTHENTICATED"};
  const auto n = static_cast<size_t>(code);
  return n < std::size(kNames) ? kNames[n] : "code " + std::to_string(n);
}

// How the attack's calls or streams ended, by outcome ("held", "OK",
// "RESOURCE_EXHAUSTED", "reset", ...), with the first message of each
// outcome; any thread.
class Outcomes {
 public:
  void Add(const std::string& outcome, const std::string& message = {}) {
    core::MutexLock lock(mu_);
    AddLocked(outcome, message);
  }
  void Move(const std::string& from, const std::string& to, const std::string& message = {}) {
    core::MutexLock lock(mu_);
    --by_outcome_[from].first;
    AddLocked(to, message);
  }
  // "held=12 RESOURCE_EXHAUSTED=3 (first: too many subscriptions)".
  std::string Text() const {
    core::MutexLock lock(mu_);
    std::string text;
    for (const auto& [outcome, entry] : by_outcome_) {
      if (!text.empty()) text += " ";
      text += outcome + "=" + std::to_string(entry.first);
      if (!entry.second.empty()) text += " (first: " + entry.second + ")";
    }
    return text;
  }

 private:
  void AddLocked(const std::string& outcome, const std::string& message) KELMORIA_REQUIRES(mu_) {
    auto& [count, first] = by_outcome_[outcome];
    if (count++ == 0) first = message;
  }

  mutable core::Mutex mu_;
  std::map<std::string, std::pair<int, std::string>> by_outcome_ KELMORIA_GUARDED_BY(mu_);
};

struct Hostile {
  std::shared_ptr<kelmoria::yamux::Session> session;
  std::unique_ptr<kelmoria::yamux::GrpcStreamChannel> channel;
  std::unique_ptr<v1::PluginService::Stub> stub;
  std::string secret;
  ResultFile* out = nullptr;
  Outcomes outcomes;

  void Authorize(grpc::ClientContext* ctx, std::chrono::milliseconds deadline = 60s) const {
    ctx->AddMetadata(std::string(kelmoria::plugin::kSecretHeader), secret);
    if (deadline.count() > 0) ctx->set_deadline(std::chrono::system_clock::now() + deadline);
  }

  core::Error Connect() {
    kelmoria::platform::PipeEnd r = kelmoria::platform::kNoPipeEnd;
    kelmoria::platform::PipeEnd w = kelmoria::platform::kNoPipeEnd;
    if (auto err = kelmoria::sdk::TakeStdio(&r, &w)) return err;
    kelmoria::yamux::Config config;
    // This side's own bound on streams the agent has not answered yet:
    // large, so that only the agent's bound decides.
    config.accept_backlog = 1 << 16;
    config.diagnostics = [](std::string_view) {};
    auto s = kelmoria::yamux::Session::Server(r, w, config);
    if (!s) return s.error();
    session = std::move(*s);
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    auto c = kelmoria::yamux::GrpcStreamChannel::Dial(*session, "kelmoria-agent", args);
    if (!c) return c.error();
    channel = std::move(*c);
    stub = v1::PluginService::NewStub(channel->channel());

    v1::RegisterRequest reg;
    const char* otp = std::getenv(std::string(kelmoria::plugin::kOtpEnvVar).c_str());
    reg.set_otp(otp ? otp : "");
    reg.mutable_manifest()->set_name("bench-hostile");
    reg.mutable_manifest()->set_version("1.0.0");
    v1::RegisterResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    if (auto st = stub->Register(&ctx, reg, &resp); !st.ok()) {
      return core::Errorf("register: {}", st.error_message());
    }
    secret = resp.instance_secret();
    v1::NotifyReadyResponse ready;
    grpc::ClientContext ready_ctx;
    Authorize(&ready_ctx, 30s);
    if (auto st = stub->NotifyReady(&ready_ctx, {}, &ready); !st.ok()) {
      return core::Errorf("notify ready: {}", st.error_message());
    }
    return core::Error();
  }

  // 5,000 subscriptions, distinct topics, from 4 callers at once.
  void Subscriptions() {
    std::vector<std::jthread> callers;
    for (int c = 0; c < 4; ++c) {
      callers.push_back(core::StartNamedThread("hostile-sub", [this, c] {
        for (int i = 0; i < 1250; ++i) {
          v1::SubscribeRequest req;
          req.set_exchange("bench.v1.events");
          req.set_topic("t." + std::to_string(c) + "." + std::to_string(i) + ".");
          v1::SubscribeResponse resp;
          grpc::ClientContext ctx;
          Authorize(&ctx);
          grpc::Status st = stub->Subscribe(&ctx, req, &resp);
          if (st.ok() && resp.success()) {
            outcomes.Add("held");
          } else if (st.ok()) {
            outcomes.Add("refused", resp.error_message());
          } else {
            outcomes.Add(CodeName(st.error_code()), st.error_message());
          }
        }
      }));
    }
    for (auto& t : callers) t.join();
    out->Line("done 5000 Subscribe calls answered");
  }

  // 300 publishes of nearly 4 MiB at once, spread over 150 connections: over
  // one, gRPC sends the calls nearly one after the other, and the agent
  // would never hold more than a few. The one encoded request is shared by
  // every call, so this plugin holds 4 MiB, not 1.2 GB.
  void Publishes() {
    constexpr int kCalls = 300;
    constexpr int kConnections = 150;
    v1::PublishRequest req;
    req.set_exchange("bench.v1.flood");
    req.mutable_message()->set_topic("flood");
    req.mutable_message()->set_payload(std::string(kelmoria::plugin::kMaxMessageBytes - 4096, 'x'));
    const std::string encoded = req.SerializeAsString();
    grpc::Slice slice(encoded.data(), encoded.size(), grpc::Slice::STATIC_SLICE);
    const grpc::ByteBuffer body(&slice, 1);
    std::vector<std::unique_ptr<kelmoria::yamux::GrpcStreamChannel>> connections;
    std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
    for (int i = 0; i < kConnections; ++i) {
      grpc::ChannelArguments args;
      args.SetMaxSendMessageSize(-1);
      auto c = kelmoria::yamux::GrpcStreamChannel::Dial(*session, "kelmoria-agent", args);
      if (!c) {
        outcomes.Add("no_connection", c.error().Message());
        continue;
      }
      stubs.push_back(std::make_unique<grpc::GenericStub>((*c)->channel()));
      connections.push_back(std::move(*c));
    }
    if (stubs.empty()) return;
    grpc::CompletionQueue cq;
    struct Call {
      grpc::ClientContext ctx;
      grpc::ByteBuffer reply;
      grpc::Status status;
      std::unique_ptr<grpc::GenericClientAsyncResponseReader> rpc;
    };
    std::vector<std::unique_ptr<Call>> calls;
    for (int i = 0; i < kCalls; ++i) {
      auto call = std::make_unique<Call>();
      Authorize(&call->ctx, 120s);
      call->rpc = stubs[i % stubs.size()]->PrepareUnaryCall(
          &call->ctx, "/plugin.v1.PluginService/Publish", body, &cq);
      call->rpc->StartCall();
      call->rpc->Finish(&call->reply, &call->status, call.get());
      calls.push_back(std::move(call));
    }
    out->Line("done 300 Publish calls started");
    for (int left = kCalls; left > 0; --left) {
      void* tag = nullptr;
      bool ok = false;
      if (!cq.Next(&tag, &ok)) break;
      const auto* call = static_cast<Call*>(tag);
      outcomes.Add(CodeName(call->status.error_code()), call->status.error_message());
    }
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
  }

  // 3,000 RpcStream calls opened and held; each call's end is counted as
  // it comes.
  void RpcStreams() {
    constexpr int kCalls = 3000;
    grpc::CompletionQueue cq;
    struct Call {
      grpc::ClientContext ctx;
      grpc::Status status;
      std::unique_ptr<grpc::ClientAsyncReaderWriter<v1::RpcCall, v1::RpcCall>> rpc;
      bool started = false;
    };
    std::vector<std::unique_ptr<Call>> calls;
    for (int i = 0; i < kCalls; ++i) {
      auto call = std::make_unique<Call>();
      Authorize(&call->ctx, 0ms);
      call->rpc = stub->PrepareAsyncRpcStream(&call->ctx, &cq);
      call->rpc->StartCall(call.get());
      calls.push_back(std::move(call));
    }
    out->Line("done 3000 RpcStream calls started");
    while (!session->IsClosed()) {
      void* tag = nullptr;
      bool ok = false;
      const auto got = cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 1s);
      if (got == grpc::CompletionQueue::SHUTDOWN) break;
      if (got == grpc::CompletionQueue::TIMEOUT) continue;
      auto* call = static_cast<Call*>(tag);
      if (!call->started) {
        call->started = true;
        outcomes.Add("held");
        call->rpc->Finish(&call->status, call);
      } else {
        outcomes.Move("held", CodeName(call->status.error_code()), call->status.error_message());
      }
    }
    for (auto& call : calls) call->ctx.TryCancel();
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
  }

  // 12,000 yamux streams opened and kept, nothing sent on them.
  void YamuxStreams() {
    std::vector<std::shared_ptr<kelmoria::yamux::Stream>> streams;
    for (int i = 0; i < 12000; ++i) {
      auto s = session->Open();
      if (!s) {
        outcomes.Add("open_failed", s.error().Message());
        continue;
      }
      streams.push_back(std::move(*s));
    }
    out->Line("done 12000 streams opened");
    // A stream the agent reset fails its read; a held one has nothing to
    // read or the connection's first bytes.
    while (!session->Done().WaitFor(1s)) {
      int held = 0, reset = 0;
      char buf[4096];
      for (auto& s : streams) {
        auto n = s->TryRead(buf, false);
        if (n || n.error().Is(kelmoria::yamux::ErrWouldBlock())) {
          ++held;
        } else {
          ++reset;
        }
      }
      out->Line("tally held=" + std::to_string(held) + " reset=" + std::to_string(reset) + " " +
                outcomes.Text());
    }
  }
};

int RunHostile() {
  ResultFile out(OutDir() / "hostile.txt");
  kelmoria::sdk::InstallStderrJsonLogger(kelmoria::logging::kLevelWarn);
  const char* attack_env = std::getenv("KELMORIA_BENCH_ATTACK");
  const std::string attack = attack_env ? attack_env : "";
  Hostile h;
  h.out = &out;
  if (auto err = h.Connect()) {
    out.Line("error " + err.Message());
    return 2;
  }
  out.Line("ready");
  const fs::path go = OutDir() / "go";
  while (!fs::exists(go)) {
    if (h.session->Done().WaitFor(20ms)) return 0;
  }
  std::jthread tally;
  if (attack != "yamux_streams") {
    tally = core::StartNamedThread("hostile-tally", [&h, &out](std::stop_token stop) {
      while (!stop.stop_requested() && !h.session->Done().WaitFor(1s)) {
        out.Line("tally " + h.outcomes.Text());
      }
    });
  }
  if (attack == "subscriptions") {
    h.Subscriptions();
  } else if (attack == "publishes") {
    h.Publishes();
  } else if (attack == "rpcstreams") {
    h.RpcStreams();
  } else if (attack == "yamux_streams") {
    h.YamuxStreams();
  } else {
    out.Line("error unknown attack \"" + attack + "\"");
  }
  h.session->Done().Wait();
  if (tally.joinable()) {
    tally.request_stop();
    tally.join();
  }
  out.Line("session ended: " + h.session->Err().Message());
  h.channel.reset();
  h.session->CloseFds();
  return 0;
}

}  // namespace

int main(int, char** argv) {
  const std::string role = fs::path(argv[0]).filename().string();
  if (role == "polite") return RunPolite();
  if (role == "hostile") return RunHostile();
  std::fprintf(stderr, "kelmoria-bench-plugin: installed as \"%s\", not polite or hostile\n",
               role.c_str());
  return 2;
}
