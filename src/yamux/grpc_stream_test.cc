#include "yamux/grpc_stream.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "yamux/testdata/echo.grpc.pb.h"
#include "yamux/testutil.h"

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
  grpc::Status Unary(grpc::ServerContext*, const EchoMessage* req, EchoMessage* resp) override {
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
  explicit Rig(int server_limit = kRaisedLimit) {
    pair = testing::MakeSessionPair(Transport::kPipes);
    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    builder.SetMaxReceiveMessageSize(server_limit);
    builder.SetMaxSendMessageSize(server_limit);
    server = builder.BuildAndStart();
    serving = std::make_unique<GrpcSessionServer>(pair.client, server.get());
  }
  ~Rig() {
    channels.clear();
    serving->Stop();
    server->Shutdown(std::chrono::system_clock::now() + 2s);
  }
  std::unique_ptr<Echo::Stub> Dial(int limit = kRaisedLimit) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(limit);
    args.SetMaxSendMessageSize(limit);
    auto ch = GrpcStreamChannel::Dial(*pair.server, "plugin", args);
    EXPECT_TRUE(ch);
    if (!ch) return nullptr;
    auto stub = Echo::NewStub((*ch)->channel());
    channels.push_back(std::move(*ch));
    return stub;
  }

  testing::SessionPair pair;
  EchoService service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<GrpcSessionServer> serving;
  std::vector<std::unique_ptr<GrpcStreamChannel>> channels;
};

std::unique_ptr<grpc::ClientContext> CallContext(std::chrono::milliseconds timeout = 5000ms) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

TEST(GrpcOverYamuxTest, UnaryAndBidiStreamingShareOneStream) {
  Rig rig;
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

TEST(GrpcOverYamuxTest, MessageSizeLimitsAreGrpcsAndNotTheTransports) {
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
    Rig rig(tc.server_limit);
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

TEST(GrpcOverYamuxTest, EveryStreamThePeerOpensIsItsOwnConnection) {
  Rig rig;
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

TEST(GrpcOverYamuxTest, PeerGoneEndsServingAndFailsCalls) {
  Rig rig;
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

TEST(GrpcOverYamuxTest, StoppingTheServerEndsItsConnections) {
  Rig rig;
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
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    sock_ = sv[0];
    pump_ = std::make_unique<StreamPump>(*accepted, sv[1]);
  }
  void TearDown() override {
    pump_.reset();
    if (sock_ >= 0) ::close(sock_);
  }
  std::string ReadSocketToEnd() {
    std::string out;
    char buf[65536];
    for (;;) {
      struct pollfd p = {sock_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return out + "<timeout>";
      ssize_t n = ::read(sock_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

  testing::SessionPair pair_;
  std::shared_ptr<Stream> far_;  // the peer's end of the pumped stream
  int sock_ = -1;                // the end gRPC would hold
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
    size_t off = 0;
    while (off < up.size()) {
      ssize_t n = ::write(sock_, up.data() + off, up.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
    ::shutdown(sock_, SHUT_WR);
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

TEST_F(PumpTest, ResetOfTheStreamEndsTheSocket) {
  ASSERT_FALSE(far_->Reset());
  EXPECT_EQ(ReadSocketToEnd(), "");
  EXPECT_TRUE(pump_->Done().WaitFor(5s));
}

TEST_F(PumpTest, SocketClosedByGrpcFinishesTheStream) {
  ASSERT_EQ(::write(sock_, "bye", 3), 3);
  ::close(sock_);
  sock_ = -1;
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
