/*
 * Runs a PluginClient against an in-process TestAgent over two operating system pipes, and checks
 * both what the client returns and what the agent recorded. A Rig builds the pair and takes it
 * down again; tests that need a registered plugin call its RegisterOk first, because the agent
 * refuses other calls until then. Traffic then starts from either side: calls and publishes by the
 * client, or messages and requests by the agent. Callbacks and handlers run on other threads than
 * the test's, so tests meet them through signals, condition variables and the agent's timed waits.
 */
#include "sdk/plugin_client.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "core/signal.h"
#include "core/testing/spawn_fault.h"
#include "plugin/protocol.h"
#include "sdk/test_agent.h"

namespace kelmoria::sdk {
namespace {

namespace v1 = ::plugin::v1;
using namespace std::chrono_literals;
using testing::TestAgent;

// A pipe's read and write ends.
void MakePipe(platform::PipeEnd ends[2]) {
#ifdef _WIN32
  EXPECT_TRUE(::CreatePipe(&ends[0], &ends[1], nullptr, 0));
#else
  // Index 0 reads and index 1 writes, as with CreatePipe above. O_CLOEXEC keeps the ends out of
  // any program this process might execute.
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
#endif
}

// The plugin and the agent joined by two pipes, as a plugin process and the
// runtime are.
struct Rig {
  // Takes opts by value and overwrites the transport, pipe ends and session; other fields stay as
  // the caller gave them. A constructor cannot use ASSERT macros, so failures are reported with
  // EXPECT.
  explicit Rig(yamux::GrpcTransport transport, Options opts = {}) {
    platform::PipeEnd to_plugin[2], to_agent[2];
    MakePipe(to_plugin);
    MakePipe(to_agent);
    TestAgent::Options agent_opts;
    agent_opts.transport = transport;
    opts.transport = transport;
    // The pipes cross: the agent reads what the client writes to to_agent[1], and writes to
    // to_plugin[1], which the client reads at to_plugin[0].
    auto a = TestAgent::Start(to_agent[0], to_plugin[1], agent_opts);
    EXPECT_TRUE(a) << a.error().Message();
    agent = std::move(*a);
    opts.read_fd = to_plugin[0];
    opts.write_fd = to_agent[1];
    // The agent must already exist here, since its OTP stands in when the test gives none.
    if (opts.otp.empty()) opts.otp = agent->options().otp;
    opts.session = testing::FastSessionConfig();
    auto c = PluginClient::Connect(opts);
    EXPECT_TRUE(c) << c.error().Message();
    client = std::move(*c);
  }
  ~Rig() {
    client->Close();
    agent->Stop();
  }
  // Registers, then waits for the client's RPC stream to reach the agent. Without that wait, a
  // Request() made straight away could find no stream and fail.
  void RegisterOk() {
    Manifest m;
    m.name = "test-plugin";
    auto id = client->Register(m);
    ASSERT_TRUE(id) << id.error().Message();
    ASSERT_TRUE(agent->WaitRpcStreamOpen());
  }

  std::unique_ptr<TestAgent> agent;
  // Declared after agent, so it is destroyed first.
  std::unique_ptr<PluginClient> client;
};

// Every test runs over both ways the channel can reach its stream.
class PluginClientTest : public ::testing::TestWithParam<yamux::GrpcTransport> {};
#ifdef _WIN32
// gRPC takes no descriptor there.
INSTANTIATE_TEST_SUITE_P(Transports, PluginClientTest,
                         ::testing::Values(yamux::GrpcTransport::kLoopback),
                         [](const auto&) { return "Loopback"; });
#else
INSTANTIATE_TEST_SUITE_P(Transports, PluginClientTest,
                         ::testing::Values(yamux::GrpcTransport::kDescriptor,
                                           yamux::GrpcTransport::kLoopback),
                         [](const auto& info) {
                           return info.param == yamux::GrpcTransport::kLoopback ? "Loopback"
                                                                                : "Descriptor";
                         });
#endif

// Runs one table row per later method and compares the message the agent recorded with the
// arguments passed in, along with the secret sent beside it.
TEST_P(PluginClientTest, RegisterSendsOtpAndManifestThenEveryCallCarriesTheSecret) {
  Rig rig(GetParam());
  Manifest m;
  m.name = "test-plugin";
  m.version = "1.2.3";
  m.restart_policy = RestartPolicy{"never", 0, 0, 7};
  auto id = rig.client->Register(m);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, rig.agent->options().instance_id);
  EXPECT_EQ(rig.client->InstanceId(), *id);

  auto reg = rig.agent->WaitRecords("Register", 1);
  // WaitRecords returns every match so far, so a size of exactly 1 also catches a Register sent
  // twice, not just one that is missing.
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_FALSE(reg[0].secret.has_value()) << "Register must go without the secret header";
  auto req = rig.agent->WaitRequests<v1::RegisterRequest>("Register", 1)[0];
  EXPECT_EQ(req.otp(), rig.agent->options().otp);
  EXPECT_EQ(req.manifest().name(), "test-plugin");
  EXPECT_EQ(req.manifest().version(), "1.2.3");
  ASSERT_TRUE(req.manifest().has_restart_policy());
  EXPECT_EQ(req.manifest().restart_policy().policy(), "never");
  EXPECT_EQ(req.manifest().restart_policy().restart_delay_seconds(), 7);

  // Each later method, what the agent must see of it.
  struct Case {
    std::string method;
    std::function<core::Error()> call;
    std::function<void(const std::string& bytes)> check;
  };
  auto& c = *rig.client;
  std::vector<Case> cases = {
      {"Publish",
       [&] {
         return c.Publish("demo.v1.events", "things.new", "body", {{"k", "v"}});
       },
       [](const std::string& b) {
         v1::PublishRequest r;
         r.ParseFromString(b);
         EXPECT_EQ(r.exchange(), "demo.v1.events");
         EXPECT_EQ(r.message().topic(), "things.new");
         EXPECT_EQ(r.message().payload(), "body");
         EXPECT_EQ(r.metadata().at("k"), "v");
       }},
      {"Subscribe", [&] { return c.Subscribe("demo.v1.events", "*"); },
       [](const std::string& b) {
         v1::SubscribeRequest r;
         r.ParseFromString(b);
         EXPECT_EQ(r.exchange(), "demo.v1.events");
         EXPECT_EQ(r.topic(), "*");
       }},
      {"RegisterRpcHandler",
       [&] {
         return c.RegisterRpcHandler("demo.v1.rpc", "echo",
                                     [](const RpcRequest&) { return RpcReply(); });
       },
       [](const std::string& b) {
         v1::RegisterRpcHandlerRequest r;
         r.ParseFromString(b);
         EXPECT_EQ(r.exchange(), "demo.v1.rpc");
         EXPECT_EQ(r.method_topic(), "echo");
         EXPECT_FALSE(r.is_wildcard());
       }},
      {"NotifyReady", [&] { return c.NotifyReady(); }, [](const std::string&) {}},
      {"NotifyStartFailed", [&] { return c.NotifyStartFailed("disk missing"); },
       [](const std::string& b) {
         v1::NotifyStartFailedRequest r;
         r.ParseFromString(b);
         EXPECT_EQ(r.error_message(), "disk missing");
       }},
      {"ReportWorkloadState",
       [&] { return c.ReportWorkloadState(WorkloadState::kBusy, "job", "copying"); },
       [](const std::string& b) {
         v1::ReportWorkloadStateRequest r;
         r.ParseFromString(b);
         EXPECT_EQ(r.state(), v1::WORKLOAD_STATE_BUSY);
         EXPECT_EQ(r.workload_class(), "job");
         EXPECT_EQ(r.detail(), "copying");
       }},
      {"BeginDrain", [&] { return c.BeginDrain("upgrade"); },
       [](const std::string& b) {
         v1::BeginDrainRequest r;
         r.ParseFromString(b);
         EXPECT_EQ(r.reason(), "upgrade");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    auto err = tc.call();
    EXPECT_FALSE(err) << err.Message();
    auto recs = rig.agent->WaitRecords(tc.method, 1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].secret, rig.agent->secret());
    tc.check(recs[0].bytes);
  }
  // The streams the SDK opened carry it too.
  for (const char* stream : {"RpcStream", "Receive"}) {
    auto recs = rig.agent->WaitRecords(stream, 1);
    ASSERT_EQ(recs.size(), 1u) << stream;
    EXPECT_EQ(recs[0].secret, rig.agent->secret()) << stream;
  }
}

// A refused Register does not use up the session: the agent sets its registered flag only after
// the OTP matches. The steps must keep their order, since each expected status depends on the
// agent's state at that point.
TEST_P(PluginClientTest, RefusalsCarryTheAgentStatusAndAWrongOtpCanBeFollowedByTheRightOne) {
  Rig rig(GetParam());
  Manifest m;
  m.name = "test-plugin";
  auto wrong = rig.client->RegisterWithOtp("not-the-otp", m);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "Register: code = Unauthenticated desc = invalid OTP");
  auto early = rig.client->Publish("demo.v1.events", "t", "x");
  EXPECT_EQ(early.Message(), "Publish: code = Unauthenticated desc = plugin not registered");
  // The client holds no secret before it has registered, so the header is absent. The agent tests
  // for registration before the header, which is why the status above does not say missing.
  EXPECT_FALSE(rig.agent->WaitRecords("Publish", 1)[0].secret.has_value());

  auto right = rig.client->Register(m);
  ASSERT_TRUE(right) << right.error().Message();
  // The OTP is correct this time too, but the agent looks at its registered flag first and
  // refuses.
  auto again = rig.client->Register(m);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "Register: code = AlreadyExists desc = plugin already registered");
  // A refusal inside a successful answer is an error too.
  auto unsub = rig.client->Unsubscribe("demo.v1.events", "");
  ASSERT_FALSE(unsub);
  // This text comes from the response's error_message field under an OK status, so it has no code
  // and desc parts.
  EXPECT_EQ(unsub.error().Message(),
            "Unsubscribe: Exchange and Topic cannot be empty for Unsubscribe");
}

TEST_P(PluginClientTest, SubscribedMessagesReachTheCallbackInOrderWithEveryField) {
  Rig rig(GetParam());
  rig.RegisterOk();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<BusMessage> got;
  // Set before subscribing, so that the callback is in place when the first message arrives.
  rig.client->SetMessageCallback([&](const BusMessage& m) {
    std::lock_guard lock(mu);
    got.push_back(m);
    cv.notify_all();
  });
  ASSERT_FALSE(rig.client->Subscribe("demo.v1.events", "things."));
  ASSERT_FALSE(rig.client->Subscribe("other.v1.events", "*"));
  ASSERT_TRUE(rig.agent->WaitReceiveOpen());
  for (int i = 0; i < 3; ++i) {
    v1::BusMessage m;
    m.set_source("core");
    m.set_topic("things." + std::to_string(i));
    // The explicit length of 4 keeps the leading NUL byte, which would otherwise end the string at
    // once. For i = 2 the payload is five bytes, NUL then bin2, so treating payloads as C strings
    // would fail here.
    m.set_payload(std::string("\0bin", 4) + std::to_string(i));
    m.set_timestamp(1700000000000ull + i);
    (*m.mutable_metadata())["__source"] = "core";
    m.set_exchange("demo.v1.events");
    rig.agent->Deliver(m);
  }
  std::unique_lock lock(mu);
  // The predicate wants exactly 3. The lock stays held from here on, so got cannot change during
  // the checks.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.size() == 3; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].source, "core");
    EXPECT_EQ(got[i].topic, "things." + std::to_string(i));
    EXPECT_EQ(got[i].payload, std::string("\0bin", 4) + std::to_string(i));
    EXPECT_EQ(got[i].timestamp_ms, 1700000000000ull + i);
    EXPECT_EQ(got[i].metadata.at("__source"), "core");
    EXPECT_EQ(got[i].exchange, "demo.v1.events");
  }
  // One receive stream serves every subscription.
  EXPECT_EQ(rig.agent->WaitRecords("Receive", 1).size(), 1u);
}

TEST_P(PluginClientTest, AgentRequestsAreAnsweredByTheMatchingHandler) {
  Rig rig(GetParam());
  rig.RegisterOk();
  auto& c = *rig.client;
  ASSERT_FALSE(c.RegisterRpcHandler("demo.v1.rpc", "echo", [](const RpcRequest& r) {
    RpcReply reply;
    reply.payload = r.payload;
    reply.metadata = r.metadata;
    reply.metadata["method"] = r.method;
    return reply;
  }));
  ASSERT_FALSE(c.RegisterRpcHandler("demo.v1.rpc", "fail", [](const RpcRequest&) {
    RpcReply reply;
    reply.error = "disk full";
    return reply;
  }));
  // The return type is spelled out because a body that only throws would deduce void, which does
  // not fit a handler returning RpcReply.
  ASSERT_FALSE(c.RegisterRpcHandler("demo.v1.rpc", "throw", [](const RpcRequest&) -> RpcReply {
    throw std::runtime_error("bad state");
  }));
  ASSERT_FALSE(c.RegisterRpcWildcardHandler("demo.v1.any", [](const RpcRequest& r) {
    RpcReply reply;
    reply.payload = "any:" + r.method;
    return reply;
  }));
  // Shares its exchange with the wildcard handler above, to show that an exact method wins even
  // when registered after the wildcard.
  ASSERT_FALSE(c.RegisterRpcHandler("demo.v1.any", "special", [](const RpcRequest&) {
    RpcReply reply;
    reply.payload = "special";
    return reply;
  }));

  struct Case {
    std::string exchange, method, payload;
    std::string want_payload, want_error;
  };
  // For example, whatever has no handler of its own on demo.v1.any and falls to the wildcard,
  // giving any:whatever, while special takes its exact handler. missing fails because demo.v1.rpc
  // has no wildcard.
  const std::vector<Case> cases = {
      {"demo.v1.rpc", "echo", "ping", "ping", ""},
      {"demo.v1.rpc", "fail", "x", "", "disk full"},
      {"demo.v1.rpc", "throw", "x", "", "handler failed: bad state"},
      {"demo.v1.any", "whatever", "x", "any:whatever", ""},
      {"demo.v1.any", "special", "x", "special", ""},
      {"demo.v1.rpc", "missing", "x", "", "no handler for method missing of exchange demo.v1.rpc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.exchange + "/" + tc.method);
    auto answer = rig.agent->Request(tc.exchange, tc.method, tc.payload, {{"__source", "core"}});
    // A handler's failure is still an answer: it arrives in the error field, so Request() itself
    // succeeds in every row.
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->call_type(), v1::RpcCall::PLUGIN_RESPONSE);
    EXPECT_EQ(answer->payload(), tc.want_payload);
    EXPECT_EQ(answer->error(), tc.want_error);
  }
  auto echo = rig.agent->Request("demo.v1.rpc", "echo", "p", {{"__source", "core"}});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->metadata().at("__source"), "core");
  EXPECT_EQ(echo->metadata().at("method"), "echo");
}

TEST_P(PluginClientTest, ARequestWithNoThreadToRunItIsAnsweredWithWhyAndTheNextIsServed) {
  Rig rig(GetParam());
  rig.RegisterOk();
  ASSERT_FALSE(rig.client->RegisterRpcHandler("demo.v1.rpc", "echo", [](const RpcRequest& r) {
    RpcReply reply;
    reply.payload = r.payload;
    return reply;
  }));
  {
    // No handler thread waits yet: the request needs a new one.
    core::testing::ScopedSpawnFault fault(
        [](std::string_view task) { return task == "sdk-handler"; });
    // Must run inside this block, while the fault is in force. Had the client dropped the request,
    // Request() would time out and the next check would fail.
    auto refused = rig.agent->Request("demo.v1.rpc", "echo", "ping");
    ASSERT_TRUE(refused) << refused.error().Message();
    EXPECT_EQ(refused->call_type(), v1::RpcCall::PLUGIN_RESPONSE);
    EXPECT_EQ(refused->payload(), "");
    EXPECT_NE(refused->error().find("cannot start task sdk-handler"), std::string::npos)
        << refused->error();
  }
  auto served = rig.agent->Request("demo.v1.rpc", "echo", "ping");
  ASSERT_TRUE(served) << served.error().Message();
  EXPECT_EQ(served->payload(), "ping");
  EXPECT_EQ(served->error(), "");
}

TEST_P(PluginClientTest, ASlowHandlerDelaysNoOtherRequest) {
  Rig rig(GetParam());
  rig.RegisterOk();
  // started tells the test that the slow handler is running; release lets that handler finish. The
  // handler takes copies, which share state with these.
  core::Signal started, release;
  ASSERT_FALSE(
      rig.client->RegisterRpcHandler("demo.v1.rpc", "slow", [started, release](const RpcRequest&) {
        started.Close();
        release.Wait();
        RpcReply r;
        r.payload = "slow";
        return r;
      }));
  ASSERT_FALSE(rig.client->RegisterRpcHandler("demo.v1.rpc", "fast", [](const RpcRequest&) {
    RpcReply r;
    r.payload = "fast";
    return r;
  }));
  core::Result<v1::RpcCall> slow = core::Unexpected(core::Error("not run"));
  // Request() blocks until its answer, so it needs a thread of its own. Its 10s limit leaves room
  // for the fast request to finish first.
  std::thread slow_caller([&] { slow = rig.agent->Request("demo.v1.rpc", "slow", "", {}, 10s); });
  ASSERT_TRUE(started.WaitFor(5s));
  auto fast = rig.agent->Request("demo.v1.rpc", "fast", "");
  ASSERT_TRUE(fast) << fast.error().Message();
  EXPECT_EQ(fast->payload(), "fast");
  EXPECT_FALSE(release.IsClosed()) << "the fast answer came while the slow handler still ran";
  // Comes before the join, which would otherwise last until the slow request timed out.
  release.Close();
  slow_caller.join();
  ASSERT_TRUE(slow) << slow.error().Message();
  EXPECT_EQ(slow->payload(), "slow");
}

TEST_P(PluginClientTest, CallsGetTheirOwnAnswerByRequestId) {
  Rig rig(GetParam());
  rig.RegisterOk();
  rig.agent->SetPluginRequestHandler([](const v1::RpcCall& req) {
    v1::RpcCall answer;
    if (req.method_topic() == "get") {
      answer.set_error("config key not found");
      (*answer.mutable_metadata())["__rpc_error_source"] = "handler";
    } else {
      // Caller 3 sends method m3 and payload 3, and so must read back demo.v1.rpc/m3:3, with seen
      // set to 3. Crossed replies cannot match.
      answer.set_payload(req.exchange() + "/" + req.method_topic() + ":" + req.payload());
      (*answer.mutable_metadata())["seen"] = req.metadata().at("k");
    }
    return answer;
  });
  constexpr int kCallers = 8;
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      auto r = rig.client->Call("demo.v1.rpc", "m" + std::to_string(i), std::to_string(i),
                                {{"k", std::to_string(i)}});
      if (r && r->ok() &&
          r->payload == "demo.v1.rpc/m" + std::to_string(i) + ":" + std::to_string(i) &&
          r->metadata.at("seen") == std::to_string(i)) {
        ++right;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(right.load(), kCallers);

  auto failed = rig.client->Call("config.v1.service", "get", "{}");
  // The call itself worked, so the result holds a value; the handler's error lies inside the
  // reply.
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_FALSE(failed->ok());
  EXPECT_EQ(failed->error, "config key not found");
  EXPECT_EQ(failed->metadata.at("__rpc_error_source"), "handler");

  // Eight threaded calls and the get call make 9. A repeated id would collapse in the set, leaving
  // fewer ids than requests.
  auto sent = rig.agent->WaitRequests<v1::RpcCall>("RpcStream:PLUGIN_REQUEST", kCallers + 1);
  std::set<std::string> ids;
  for (const auto& s : sent) ids.insert(s.request_id());
  EXPECT_EQ(ids.size(), sent.size()) << "request ids must be unique";
}

TEST_P(PluginClientTest, MessagesOverTheLimitFailLocallyAndTheStreamLives) {
  Rig rig(GetParam());
  rig.RegisterOk();
  // One byte past the limit: 4194304 + 1 = 4194305 bytes of payload, so the message is too large
  // before its other fields are counted.
  const std::string big(plugin::kMaxMessageBytes + 1, 'x');
  auto call = rig.client->Call("demo.v1.rpc", "m", big);
  ASSERT_FALSE(call);
  EXPECT_NE(call.error().Message().find("exceeds the 4194304-byte limit"), std::string::npos)
      << call.error().Message();
  EXPECT_NE(rig.client->Publish("demo.v1.events", "t", big).Message().find("exceeds"),
            std::string::npos);

  ASSERT_FALSE(rig.client->RegisterRpcHandler("demo.v1.rpc", "big", [&](const RpcRequest&) {
    RpcReply r;
    // Too large to send back. The client must replace it with an error reply, or the agent would
    // wait for an answer until its timeout.
    r.payload = big;
    return r;
  }));
  auto answer = rig.agent->Request("demo.v1.rpc", "big", "");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_TRUE(answer->payload().empty());
  EXPECT_NE(answer->error().find("exceeds the 4194304-byte limit"), std::string::npos);

  // Nothing oversized went out, and the lane still works.
  EXPECT_TRUE(rig.client->RpcStreamOpen());
  // No request handler is set on the agent, so it echoes the payload.
  auto small = rig.client->Call("demo.v1.rpc", "m", "ok");
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(small->payload, "ok");
}

TEST_P(PluginClientTest, TheAgentGoingAwayEndsTheSessionAndFailsPendingCalls) {
  Rig rig(GetParam());
  rig.RegisterOk();
  core::Signal answered_never;
  // Copies of a Signal share it; the agent's thread may outlive this scope.
  rig.agent->SetPluginRequestHandler([answered_never](const v1::RpcCall&) {
    answered_never.Wait();
    return v1::RpcCall();
  });
  core::Result<CallReply> pending = core::Unexpected(core::Error("not run"));
  // The 60s limit is far above the 5s wait for Done(), so the call should fail through the loss of
  // the session and not by timing out.
  std::thread caller([&] { pending = rig.client->Call("demo.v1.rpc", "hang", "", {}, 60s); });
  // Once the agent has the request on record, the call is known to be waiting for its reply.
  // Cutting the pipes earlier could fail the send instead.
  ASSERT_EQ(rig.agent->WaitRecords("RpcStream:PLUGIN_REQUEST", 1).size(), 1u);

  rig.agent->session().CloseFds();
  EXPECT_TRUE(rig.client->Done().WaitFor(5s));
  EXPECT_TRUE(rig.client->SessionError());
  caller.join();
  ASSERT_FALSE(pending);
  EXPECT_FALSE(pending.error().Is(core::ErrOperationTimedOut())) << pending.error().Message();
  // Frees the agent's stream thread, still inside the handler; stopping the server would otherwise
  // wait for it.
  answered_never.Close();
}

}  // namespace
}  // namespace kelmoria::sdk
