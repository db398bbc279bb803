#include "yamux/grpc_stream.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>
#else
#include <sys/socket.h>
#endif

#include "platform/child_process.h"
#include "yamux/relay_loop.h"
#include "yamux/testdata/echo.grpc.pb.h"
#include "yamux/testing/testutil.h"

namespace kelmoria::yamux {
namespace {

using namespace std::chrono_literals;
using testdata::Echo;
using testdata::EchoMessage;
using testing::In;
using testing::Pattern;
using testing::ReadAll;
using testing::Transport;
using testing::WaitUntil;

constexpr int kRaisedLimit = 8 * 1024 * 1024;

class EchoService final : public Echo::Service {
 public:
  // Serves only the peers the relay vouches for, as the gateway does.
  const GrpcStreamEndpoint* endpoint = nullptr;

  grpc::Status Unary(grpc::ServerContext* ctx, const EchoMessage* req, EchoMessage* resp) override {
    if (endpoint != nullptr && !endpoint->Trusts(ctx->peer())) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not through the session");
    }
    *resp = *req;
    return grpc::Status::OK;
  }
  grpc::Status Bidi(grpc::ServerContext*,
                    grpc::ServerReaderWriter<EchoMessage, EchoMessage>* stream) override {
    EchoMessage m;
    while (stream->Read(&m)) {
      if (!stream->Write(m)) break;
    }
    return grpc::Status::OK;
  }
  grpc::Status Sink(grpc::ServerContext*, grpc::ServerReader<EchoMessage>* reader,
                    EchoMessage* resp) override {
    EchoMessage m;
    int64_t n = 0, bytes = 0;
    while (reader->Read(&m)) {
      ++n;
      bytes += static_cast<int64_t>(m.payload().size());
    }
    resp->set_seq(n);
    resp->set_payload(std::to_string(bytes));
    return grpc::Status::OK;
  }
};

// As in the agent: the client-role session serves gRPC on every stream the
// server-role session (the plugin) opens.
struct Rig {
  explicit Rig(GrpcTransport t, int server_limit = kRaisedLimit,
               Config agent_config = testing::FastConfig())
      : transport(t) {
    pair = testing::MakeSessionPair(Transport::kPipes, std::move(agent_config));
    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    builder.SetMaxReceiveMessageSize(server_limit);
    builder.SetMaxSendMessageSize(server_limit);
    endpoint = GrpcStreamEndpoint::Prepare(builder, transport);
    service.endpoint = endpoint.get();
    server = builder.BuildAndStart();
    serving = std::make_unique<GrpcSessionServer>(pair.client, server.get(), endpoint);
  }
  ~Rig() {
    channels.clear();
    serving->Stop();
    server->Shutdown(std::chrono::system_clock::now() + 2s);
  }
  std::unique_ptr<Echo::Stub> Dial(int limit = kRaisedLimit, DialOptions options = {}) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(limit);
    args.SetMaxSendMessageSize(limit);
    options.transport = transport;
    auto ch = GrpcStreamChannel::Dial(*pair.server, "plugin", args, options);
    EXPECT_TRUE(ch) << (ch ? std::string() : ch.error().Message());
    if (!ch) return nullptr;
    auto stub = Echo::NewStub((*ch)->channel());
    channels.push_back(std::move(*ch));
    return stub;
  }

  GrpcTransport transport;
  testing::SessionPair pair;
  EchoService service;
  std::shared_ptr<GrpcStreamEndpoint> endpoint;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<GrpcSessionServer> serving;
  std::vector<std::unique_ptr<GrpcStreamChannel>> channels;
};

std::unique_ptr<grpc::ClientContext> CallContext(std::chrono::milliseconds timeout = 5000ms) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

class GrpcOverYamuxTest : public ::testing::TestWithParam<GrpcTransport> {};

std::string TransportName(const ::testing::TestParamInfo<GrpcTransport>& info) {
  return info.param == GrpcTransport::kLoopback ? "Loopback" : "Descriptor";
}

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(Transports, GrpcOverYamuxTest, ::testing::Values(GrpcTransport::kLoopback),
                         TransportName);
#else
INSTANTIATE_TEST_SUITE_P(Transports, GrpcOverYamuxTest,
                         ::testing::Values(GrpcTransport::kDescriptor, GrpcTransport::kLoopback),
                         TransportName);
#endif

TEST_P(GrpcOverYamuxTest, UnaryAndBidiStreamingShareOneStream) {
  Rig rig(GetParam());
  auto stub = rig.Dial();
  ASSERT_TRUE(stub);
  EchoMessage req, resp;
  req.set_payload("hello");
  req.set_seq(7);
  auto ctx = CallContext();
  grpc::Status st = stub->Unary(ctx.get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.payload(), "hello");
  EXPECT_EQ(resp.seq(), 7);

  auto bctx = CallContext();
  auto bidi = stub->Bidi(bctx.get());
  for (int i = 0; i < 50; ++i) {
    EchoMessage m;
    m.set_seq(i);
    m.set_payload(Pattern(1000 + i, i));
    ASSERT_TRUE(bidi->Write(m));
    EchoMessage back;
    ASSERT_TRUE(bidi->Read(&back));
    EXPECT_EQ(back.seq(), i);
    EXPECT_TRUE(back.payload() == m.payload());
  }
  bidi->WritesDone();
  EXPECT_TRUE(bidi->Finish().ok());
  EXPECT_EQ(rig.serving->ActiveConnections(), 1u);
}

TEST_P(GrpcOverYamuxTest, MessageSizeLimitsAreGrpcsAndNotTheTransports) {
  struct Case {
    const char* name;
    int server_limit;
    grpc::StatusCode want;
  };
  const Case cases[] = {
      {"raised limits pass 5 MiB", kRaisedLimit, grpc::StatusCode::OK},
      {"default 4 MiB server limit refuses it", 4 * 1024 * 1024,
       grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  const std::string big = Pattern(5 * 1024 * 1024, 4);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig rig(GetParam(), tc.server_limit);
    auto stub = rig.Dial();
    ASSERT_TRUE(stub);
    EchoMessage req, resp;
    req.set_payload(big);
    auto ctx = CallContext(10000ms);
    grpc::Status st = stub->Unary(ctx.get(), req, &resp);
    EXPECT_EQ(st.error_code(), tc.want) << st.error_message();
    if (st.ok()) {
      EXPECT_TRUE(resp.payload() == big);
    }
    // Refused or not, the connection is still good for the next call.
    req.set_payload("small");
    auto ctx2 = CallContext();
    EXPECT_TRUE(stub->Unary(ctx2.get(), req, &resp).ok());
  }
}

TEST_P(GrpcOverYamuxTest, EveryStreamThePeerOpensIsItsOwnConnection) {
  Rig rig(GetParam());
  std::vector<std::unique_ptr<Echo::Stub>> stubs;
  for (int i = 0; i < 3; ++i) stubs.push_back(rig.Dial());
  std::vector<std::jthread> callers;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        EchoMessage req, resp;
        req.set_payload(Pattern(30000, i * 100 + k));
        auto ctx = CallContext();
        if (stubs[i]->Unary(ctx.get(), req, &resp).ok() && resp.payload() == req.payload()) ++ok;
      }
    });
  }
  callers.clear();
  EXPECT_EQ(ok.load(), 60);
  EXPECT_EQ(rig.serving->ActiveConnections(), 3u);
  for (const auto& ch : rig.channels) EXPECT_FALSE(ch->pump().Done().IsClosed());
}

TEST_P(GrpcOverYamuxTest, AStreamOverTheSessionsBoundIsRefusedWhileTheOthersAreServed) {
  Config agent = testing::FastConfig();
  agent.accept_backlog = 2;
  Rig rig(GetParam(), kRaisedLimit, agent);
  auto echoes = [](Echo::Stub& stub) {
    EchoMessage req, resp;
    req.set_payload("hello");
    auto ctx = CallContext();
    grpc::Status st = stub.Unary(ctx.get(), req, &resp);
    return st.ok() ? std::string("ok") : st.error_message();
  };
  auto first = rig.Dial(), second = rig.Dial();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(echoes(*first), "ok");
  EXPECT_EQ(echoes(*second), "ok");

  auto over = rig.Dial();
  ASSERT_TRUE(over);
  EchoMessage req, resp;
  auto ctx = CallContext();
  EXPECT_EQ(over->Unary(ctx.get(), req, &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(rig.serving->ActiveConnections(), 2u);
  EXPECT_EQ(echoes(*first), "ok");
  EXPECT_EQ(echoes(*second), "ok");

  // The plugin drops its first connection: its place is free again.
  rig.channels.erase(rig.channels.begin());
  ASSERT_TRUE(WaitUntil([&] { return rig.pair.client->NumStreams() == 1; }));
  auto next = rig.Dial();
  ASSERT_TRUE(next);
  EXPECT_EQ(echoes(*next), "ok");
  EXPECT_EQ(echoes(*second), "ok");
  EXPECT_EQ(rig.serving->ActiveConnections(), 2u);
}

TEST_P(GrpcOverYamuxTest, PeerGoneEndsServingAndFailsCalls) {
  Rig rig(GetParam());
  auto stub = rig.Dial();
  ASSERT_TRUE(stub);
  EchoMessage req, resp;
  auto ctx = CallContext();
  ASSERT_TRUE(stub->Unary(ctx.get(), req, &resp).ok());
  // The plugin process goes away: its ends of the pipes close.
  rig.pair.server->CloseFds();
  ASSERT_TRUE(rig.serving->Done().WaitFor(5s));
  EXPECT_TRUE(rig.serving->Err().Is(ErrSessionShutdown())) << rig.serving->Err().Message();
  EXPECT_TRUE(rig.pair.client->Err().Is(ErrPeerClosed()));
  EXPECT_TRUE(WaitUntil([&] { return rig.serving->ActiveConnections() == 0; }));
  auto ctx2 = CallContext(2000ms);
  EXPECT_EQ(stub->Unary(ctx2.get(), req, &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_P(GrpcOverYamuxTest, StoppingTheServerEndsItsConnections) {
  Rig rig(GetParam());
  auto stub = rig.Dial();
  ASSERT_TRUE(stub);
  EchoMessage req, resp;
  auto ctx = CallContext();
  ASSERT_TRUE(stub->Unary(ctx.get(), req, &resp).ok());
  rig.serving->Stop();
  EXPECT_TRUE(rig.serving->Err().Is(core::ErrCanceled()));
  EXPECT_EQ(rig.serving->ActiveConnections(), 0u);
  ASSERT_TRUE(rig.channels[0]->pump().Done().WaitFor(5s));
  auto ctx2 = CallContext(2000ms);
  EXPECT_EQ(stub->Unary(ctx2.get(), req, &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(rig.pair.client->IsClosed());
}

// --- loopback connections from elsewhere

// This test program, run again as another process that connects to a port
// and holds the connection until its standard input ends: what any local
// process could do to a loopback port.
class ForeignPeer {
 public:
  static std::unique_ptr<ForeignPeer> Connect(uint16_t port) {
    auto peer = std::unique_ptr<ForeignPeer>(new ForeignPeer(port));
    if (!peer->Start()) return nullptr;
    return peer;
  }
  ~ForeignPeer() {
    platform::ClosePipe(stdin_);
    platform::ClosePipe(stdout_);
    if (child_.Started()) (void)child_.Wait();
  }

 private:
  static std::string SelfPath() {
#ifdef _WIN32
    char path[MAX_PATH];
    DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::string(path, n);
#else
    return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
  }
  explicit ForeignPeer(uint16_t port)
      : child_({SelfPath(),
                {"--gtest_filter=ForeignProcess.HoldsALoopbackConnection"},
                platform::EnvironmentWith("KELMORIA_TEST_FOREIGN_PORT", std::to_string(port))}) {}
  bool Start() {
    auto in = child_.StdinPipe();
    auto out = child_.StdoutPipe();
    if (!in || !out) return false;
    stdin_ = *in;
    stdout_ = *out;
    if (child_.Start()) return false;
    // Its connection stands once it says so.
    std::string said;
    char buf[256];
    // Whole word only; Windows text mode ends the line with "\r\n".
    while (said.find("connected\n") == std::string::npos &&
           said.find("connected\r\n") == std::string::npos) {
      auto n = platform::ReadPipe(stdout_, buf, sizeof buf);
      if (!n || *n == 0) return false;
      said.append(buf, *n);
    }
    return true;
  }

  platform::ChildProcess child_;
  platform::PipeEnd stdin_ = platform::kNoPipeEnd;
  platform::PipeEnd stdout_ = platform::kNoPipeEnd;
};

// The other process's part; skipped when run as a test of its own.
TEST(ForeignProcess, HoldsALoopbackConnection) {
  const char* port = std::getenv("KELMORIA_TEST_FOREIGN_PORT");
  if (port == nullptr) GTEST_SKIP() << "run by the tests below as another process";
  auto s = ConnectLoopback(static_cast<uint16_t>(std::atoi(port)));
  ASSERT_TRUE(s) << s.error().Message();
  std::printf("connected\n");
  std::fflush(stdout);
  char c;
  while (std::fread(&c, 1, 1, stdin) == 1) {
  }
}

TEST(LoopbackBridgeTest, TheDiallingSideTakesOnlyItsOwnChannelsConnection) {
  Rig rig(GrpcTransport::kLoopback);
  std::unique_ptr<ForeignPeer> foreign;
  uint16_t listened = 0;
  DialOptions options;
  // Another process reaches the listener before the channel does.
  options.on_listen = [&](uint16_t port) {
    listened = port;
    foreign = ForeignPeer::Connect(port);
  };
  auto stub = rig.Dial(kRaisedLimit, options);
  ASSERT_TRUE(stub);
  ASSERT_TRUE(foreign) << "the other process did not connect";
  EXPECT_EQ(rig.channels[0]->refused(), 1);
  EchoMessage req, resp;
  req.set_payload("through the session");
  auto ctx = CallContext();
  grpc::Status st = stub->Unary(ctx.get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.payload(), "through the session");
  EXPECT_EQ(rig.serving->ActiveConnections(), 1u);
  // The listener served its one connection and is gone: nobody reaches the
  // channel's stream through that port any more.
  auto late = ConnectLoopback(listened);
  EXPECT_FALSE(late) << "port " << listened << " still takes connections";
}

TEST(LoopbackBridgeTest, TheServingSideServesOnlyTheRelaysConnections) {
  Rig rig(GrpcTransport::kLoopback);
  ASSERT_GT(rig.endpoint->port(), 0);
  // Straight to the server's port, not through the session.
  auto direct = Echo::NewStub(grpc::CreateChannel(fmt::format("127.0.0.1:{}", rig.endpoint->port()),
                                                  grpc::InsecureChannelCredentials()));
  EchoMessage req, resp;
  auto ctx = CallContext();
  EXPECT_EQ(direct->Unary(ctx.get(), req, &resp).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  auto stub = rig.Dial();
  ASSERT_TRUE(stub);
  auto ctx2 = CallContext();
  EXPECT_TRUE(stub->Unary(ctx2.get(), req, &resp).ok());
  auto ctx3 = CallContext();
  EXPECT_EQ(direct->Unary(ctx3.get(), req, &resp).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  // Once the relay's connection is gone, its address is trusted no more.
  rig.channels.clear();
  EXPECT_TRUE(WaitUntil([&] { return rig.serving->ActiveConnections() == 0; }));
  EXPECT_FALSE(rig.endpoint->Trusts("ipv4:127.0.0.1:1"));
}

TEST(LoopbackTest, OnlyAConnectRequestWithTheTokenIsOurs) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const struct {
    const char* what;
    std::string head;
    bool ours;
  } cases[] = {
      {"as gRPC sends it",
       "CONNECT kelmoria-agent HTTP/1.0\r\nHost: kelmoria-agent\r\n"
       "x-kelmoria-relay: " +
           token + "\r\n\r\n",
       true},
      {"header name in any case, no space",
       "CONNECT a HTTP/1.1\r\nX-Kelmoria-Relay:" + token + "\r\n\r\n", true},
      {"wrong token", "CONNECT a HTTP/1.0\r\nx-kelmoria-relay: " + token.substr(1) + "0\r\n\r\n",
       false},
      {"token cut short", "CONNECT a HTTP/1.0\r\nx-kelmoria-relay: " + token.substr(1) + "\r\n\r\n",
       false},
      {"token with more after it", "CONNECT a HTTP/1.0\r\nx-kelmoria-relay: " + token + "0\r\n\r\n",
       false},
      {"no token", "CONNECT a HTTP/1.0\r\nHost: a\r\n\r\n", false},
      {"empty token", "CONNECT a HTTP/1.0\r\nx-kelmoria-relay: \r\n\r\n", false},
      {"token twice",
       "CONNECT a HTTP/1.0\r\nx-kelmoria-relay: " + token + "\r\nx-kelmoria-relay: " + token +
           "\r\n\r\n",
       false},
      {"not CONNECT", "GET / HTTP/1.0\r\nx-kelmoria-relay: " + token + "\r\n\r\n", false},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false},
      {"head not ended", "CONNECT a HTTP/1.0\r\nx-kelmoria-relay: " + token, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsConnectRequestWithToken(c.head, token), c.ours) << c.what;
  }
}

TEST(LoopbackTest, GrpcPeerTexts) {
  const struct {
    const char* text;
    bool ok;
    Endpoint want;
  } cases[] = {
      {"ipv4:127.0.0.1:5000", true, {0x7f000001, 5000}},
      {"ipv4:10.1.2.3:65535", true, {0x0a010203, 65535}},
      {"ipv4:127.0.0.1:65536", false, {}},
      {"ipv4:127.0.0.1", false, {}},
      {"ipv4:127.0.0:80", false, {}},
      {"ipv4:256.0.0.1:80", false, {}},
      {"ipv6:[::1]:80", false, {}},
      {"unix:/tmp/x", false, {}},
      {"fd:5", false, {}},
      {"ipv4:127.0.0.1:80x", false, {}},
  };
  for (const auto& c : cases) {
    Endpoint got;
    EXPECT_EQ(ParseGrpcPeer(c.text, &got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
      EXPECT_EQ("ipv4:" + got.ToString(), c.text);
    }
  }
}

TEST(LoopbackTest, AWakerEndsWaitsOnOtherSockets) {
  auto listener = LoopbackListener::Open();
  ASSERT_TRUE(listener);
  // Connected, and nothing ever sent on it: a read wait on it lasts until
  // something else ends it.
  auto quiet = ConnectLoopback(listener->port());
  ASSERT_TRUE(quiet) << quiet.error().Message();
  auto waker = SocketWaker::Open();
  ASSERT_TRUE(waker) << waker.error().Message();
  const NativeSocket s = quiet->native();
  EXPECT_EQ(WaitSocket(s, false, In(20ms), waker->native()), Readiness::kTimeout);
  // A write wait with room is ready whatever the waker.
  EXPECT_EQ(WaitSocket(s, true, In(5s), waker->native()), Readiness::kReady);
  std::promise<Readiness> woke;
  std::jthread waiter([&] {
    woke.set_value(
        WaitSocket(s, false, std::chrono::steady_clock::time_point::max(), waker->native()));
  });
  waker->Wake();
  auto result = woke.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the wake-up did not end the wait";
  EXPECT_EQ(result.get(), Readiness::kWoken);
  // Woken for good: every later wait ends at once, even twice woken.
  waker->Wake();
  EXPECT_EQ(WaitSocket(s, false, In(10s), waker->native()), Readiness::kWoken);
}

// --- the pump alone, against a socket the test holds

class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = testing::MakeSessionPair(Transport::kPipes);
    auto opened = pair_.server->Open();
    ASSERT_TRUE(opened);
    ASSERT_FALSE((*opened)->Write("x"));  // makes the stream known to the other side
    auto accepted = pair_.client->Accept();
    ASSERT_TRUE(accepted);
    char b[1];
    ASSERT_TRUE((*accepted)->Read(b));
    far_ = *opened;
    auto listener = LoopbackListener::Open();
    ASSERT_TRUE(listener);
    auto dialled = ConnectLoopback(listener->port());
    ASSERT_TRUE(dialled);
    // What gRPC's channel says first, and the listener's answer to it.
    const std::string request = fmt::format("CONNECT pump HTTP/1.0\r\nHost: pump\r\n{}: {}\r\n\r\n",
                                            kRelayTokenHeader, listener->token());
    auto sent = dialled->Send(request.data(), request.size());
    ASSERT_TRUE(sent && *sent == request.size());
    auto pumped = listener->AcceptOwn(In(5s));
    ASSERT_TRUE(pumped) << pumped.error().Message();
    std::string reply;
    while (reply.find("\r\n\r\n") == std::string::npos) {
      ASSERT_EQ(WaitSocket(dialled->native(), false, In(5s)), Readiness::kReady);
      char c;
      auto n = dialled->Recv(&c, 1);
      if (!n && n.error().Is(ErrWouldBlock())) continue;
      ASSERT_TRUE(n && *n == 1);
      reply += c;
    }
    EXPECT_TRUE(reply.starts_with("HTTP/1.0 200 ")) << reply;
    // Fixed buffers, both ways: loopback TCP otherwise grows them to
    // several MiB, and the socket alone could then absorb all that either
    // side sends.
    const int kBuffer = 64 * 1024;
    for (NativeSocket s : {dialled->native(), pumped->native()}) {
      for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        ASSERT_EQ(setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&kBuffer),
                             sizeof kBuffer),
                  0);
      }
    }
    sock_ = std::move(*dialled);
    pump_ = std::make_unique<StreamPump>(*accepted, std::move(*pumped));
  }
  void TearDown() override {
    pump_.reset();
    sock_.Close();
  }
  std::string ReadSocketToEnd() {
    std::string out;
    char buf[65536];
    for (;;) {
      if (WaitSocket(sock_.native(), false, In(5s)) != Readiness::kReady) {
        return out + "<timeout>";
      }
      auto n = sock_.Recv(buf, sizeof buf);
      if (!n && n.error().Is(ErrWouldBlock())) continue;
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }
  void WriteSocket(std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
      auto n = sock_.Send(data.data() + off, data.size() - off);
      ASSERT_TRUE(n);
      if (*n == 0) {
        ASSERT_EQ(WaitSocket(sock_.native(), true, In(5s)), Readiness::kReady);
        continue;
      }
      off += *n;
    }
  }

  testing::SessionPair pair_;
  std::shared_ptr<Stream> far_;  // the peer's end of the pumped stream
  Socket sock_;                  // the end gRPC would hold
  std::unique_ptr<StreamPump> pump_;
};

TEST_F(PumpTest, RelaysBothWaysAndTurnsFinIntoHalfClose) {
  const std::string down = Pattern(1 << 20, 1);
  const std::string up = Pattern((1 << 20) + 3, 2);
  std::jthread peer_writer([&] {
    EXPECT_FALSE(far_->Write(down));
    EXPECT_FALSE(far_->CloseWrite());
  });
  std::jthread socket_writer([&] {
    WriteSocket(up);
    sock_.ShutdownWrite();
  });
  EXPECT_TRUE(ReadSocketToEnd() == down);
  auto got = ReadAll(*far_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == up);
  EXPECT_TRUE(pump_->Done().WaitFor(5s));
  EXPECT_TRUE(WaitUntil([&] { return pair_.server->NumStreams() == 0; }));
}

TEST_F(PumpTest, ASocketNobodyReadsHoldsThePeerBack) {
  // Window, the pump's chunk and the socket buffers are all there is room
  // for; far less than what the peer tries to send.
  const std::string chunk = Pattern(64 * 1024, 3);
  size_t accepted = 0;
  for (int i = 0; i < 256; ++i) {
    far_->SetWriteDeadline(In(200ms));
    if (core::Error err = far_->Write(chunk)) {
      EXPECT_TRUE(err.Is(ErrTimeout())) << err.Message();
      break;
    }
    accepted += chunk.size();
  }
  EXPECT_LT(accepted, 4u << 20) << "the peer was never held back";
  far_->SetWriteDeadline(Stream::kNoDeadline);
  // Once the socket is read, the rest flows and arrives whole.
  std::jthread rest([&] {
    EXPECT_FALSE(far_->Write(chunk));
    EXPECT_FALSE(far_->CloseWrite());
  });
  std::string got = ReadSocketToEnd();
  rest.join();
  EXPECT_GE(got.size(), accepted + chunk.size());
  EXPECT_LE(got.size(), accepted + 2 * chunk.size());
  EXPECT_TRUE(got.compare(0, chunk.size(), chunk) == 0);
  EXPECT_TRUE(got.compare(got.size() - chunk.size(), chunk.size(), chunk) == 0);
}

TEST_F(PumpTest, APeerThatReadsNothingHoldsTheSocketBack) {
  // The pump takes from the socket only what the peer's window lets it
  // queue for the session, so the socket fills and its writer waits.
  const std::string chunk = Pattern(64 * 1024, 4);
  size_t accepted = 0;  // bytes of chunk, chunk, ... the socket took
  while (accepted < (8u << 20)) {
    const size_t pos = accepted % chunk.size();
    auto n = sock_.Send(chunk.data() + pos, chunk.size() - pos);
    ASSERT_TRUE(n);
    accepted += *n;
    if (*n == 0 && WaitSocket(sock_.native(), true, In(200ms)) == Readiness::kTimeout) break;
  }
  EXPECT_LT(accepted, 4u << 20) << "the socket's writer was never held back";
  // Once the peer reads, everything arrives whole and in order, the FIN
  // after it.
  const size_t pos = accepted % chunk.size();
  std::jthread rest([&] {
    WriteSocket(chunk.substr(pos) + chunk.substr(0, pos));
    sock_.ShutdownWrite();
  });
  auto got = ReadAll(*far_);
  rest.join();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), accepted + chunk.size());
  for (size_t off = 0; off < got->size(); off += chunk.size()) {
    const size_t len = std::min(chunk.size(), got->size() - off);
    ASSERT_TRUE(got->compare(off, len, chunk, 0, len) == 0) << "at " << off;
  }
}

#ifndef _WIN32
size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

size_t DescriptorsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ServedStreamDescriptors, ARefusedStreamTakesNoneAndAnEndedOneGivesItsBack) {
  struct Case {
    const char* name;
    std::function<void(Stream&)> end;
  };
  const Case cases[] = {
      {"the plugin resets its stream", [](Stream& s) { EXPECT_FALSE(s.Reset()); }},
      {"the plugin closes its stream",
       [](Stream& s) {
         EXPECT_FALSE(s.CloseWrite());
         // What the server wrote (its settings), then the FIN.
         EXPECT_TRUE(ReadAll(s));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config agent = testing::FastConfig();
    agent.accept_backlog = 1;
    Rig rig(GrpcTransport::kDescriptor, kRaisedLimit, agent);
    RelayLoop::Shared().RunAndWait([] {});
    const size_t before = DescriptorsOfThisProcess();
    auto held = rig.pair.server->Open();
    ASSERT_TRUE(held);
    ASSERT_TRUE(WaitUntil([&] { return rig.serving->ActiveConnections() == 1; }));
    // A socket pair: gRPC's end and the relay's.
    EXPECT_EQ(DescriptorsOfThisProcess(), before + 2);

    auto over = rig.pair.server->Open();
    ASSERT_TRUE(over);
    (*over)->SetReadDeadline(In(10000ms));
    char b[1];
    EXPECT_TRUE(core::ErrorOf((*over)->Read(b)).Is(ErrStreamReset()));
    EXPECT_EQ(rig.serving->ActiveConnections(), 1u);
    EXPECT_EQ(DescriptorsOfThisProcess(), before + 2);

    tc.end(**held);
    EXPECT_TRUE(WaitUntil([&] {
      return rig.serving->ActiveConnections() == 0 && rig.pair.client->NumStreams() == 0 &&
             DescriptorsOfThisProcess() == before;
    })) << DescriptorsOfThisProcess()
        << " descriptors, " << before << " before";
  }
}

TEST(PumpThreads, RelaysShareTheLoopsThread) {
  auto pair = testing::MakeSessionPair(Transport::kPipes);
  constexpr int kStreams = 8;
  std::vector<std::shared_ptr<Stream>> far;
  std::vector<std::shared_ptr<Stream>> near;
  std::vector<Socket> sockets;
  for (int i = 0; i < kStreams; ++i) {
    auto opened = pair.server->Open();
    ASSERT_TRUE(opened);
    ASSERT_FALSE((*opened)->Write("x"));
    auto accepted = pair.client->Accept();
    ASSERT_TRUE(accepted);
    char b[1];
    ASSERT_TRUE((*accepted)->Read(b));
    far.push_back(*opened);
    near.push_back(*accepted);
  }
  // Started once, before counting.
  RelayLoop::Shared().RunAndWait([] {});
  const size_t before = ThreadsOfThisProcess();
  std::vector<std::unique_ptr<StreamPump>> pumps;
  for (int i = 0; i < kStreams; ++i) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    sockets.emplace_back(sv[0]);
    pumps.push_back(std::make_unique<StreamPump>(near[i], Socket(sv[1])));
  }
  // At most: a thread that earlier tests left winding down may end
  // meanwhile, and eight new ones would outnumber it.
  EXPECT_LE(ThreadsOfThisProcess(), before);
  // And every one of them relays.
  for (int i = 0; i < kStreams; ++i) {
    const std::string text = fmt::format("stream {}", i);
    ASSERT_FALSE(far[i]->Write(text));
    std::string got;
    char buf[64];
    while (got.size() < text.size()) {
      ASSERT_EQ(WaitSocket(sockets[i].native(), false, In(5s)), Readiness::kReady);
      auto n = sockets[i].Recv(buf, sizeof buf);
      if (!n && n.error().Is(ErrWouldBlock())) continue;
      ASSERT_TRUE(n && *n > 0);
      got.append(buf, *n);
    }
    EXPECT_EQ(got, text);
  }
}
#endif

TEST_F(PumpTest, ResetOfTheStreamEndsTheSocket) {
  ASSERT_FALSE(far_->Reset());
  EXPECT_EQ(ReadSocketToEnd(), "");
  EXPECT_TRUE(pump_->Done().WaitFor(5s));
}

TEST_F(PumpTest, SocketClosedByGrpcFinishesTheStream) {
  WriteSocket("bye");
  sock_.Close();
  // What gRPC wrote before closing still arrives, then FIN.
  EXPECT_EQ(ReadAll(*far_).value_or("<error>"), "bye");
  // Nobody reads what the peer still sends: dropped, or refused with RST
  // as TCP refuses data for a closed socket. Either way the pump ends.
  core::Error err = far_->Write(Pattern(kInitialStreamWindow));
  EXPECT_TRUE(!err || err.Is(ErrStreamReset())) << err.Message();
  err = far_->CloseWrite();
  EXPECT_TRUE(!err || err.Is(ErrStreamReset())) << err.Message();
  EXPECT_TRUE(pump_->Done().WaitFor(5s));
  EXPECT_TRUE(WaitUntil([&] { return pair_.server->NumStreams() == 0; }));
}

}  // namespace
}  // namespace kelmoria::yamux
