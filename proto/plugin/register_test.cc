// Serves a registered implementation over a real gRPC connection on a
// socketpair (the way a gateway is served) and calls every method by its
// full wire name, so both the method names and the Unimplemented answers of
// the bases are checked end to end.
#include "plugin/register.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/plugin.grpc.pb.h"
#include "plugin/protocol.h"

namespace kelmoria::plugin {
namespace {

// Returned by both test services, so one check can tell for either API that the override ran and
// its response crossed the connection.
constexpr char kAssignedId[] = "demo.ab12cd34";

// Overrides a single method and inherits the rest, which is how a partial implementation uses the
// base.
class SyncRegisterOnly : public UnimplementedPluginServiceServer {
 public:
  grpc::Status Register(grpc::ServerContext*, const v1::RegisterRequest*,
                        v1::RegisterResponse* response) override {
    response->set_assigned_id(kAssignedId);
    return grpc::Status::OK;
  }
};

// The same partial implementation on the callback API. The response is filled before Finish,
// because gRPC may serialise and send it as soon as Finish is called.
class CallbackRegisterOnly : public UnimplementedPluginServiceCallbackServer {
 public:
  grpc::ServerUnaryReactor* Register(grpc::CallbackServerContext* context,
                                     const v1::RegisterRequest*,
                                     v1::RegisterResponse* response) override {
    response->set_assigned_id(kAssignedId);
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

// One server serving one connection, like a gateway on its plugin's stdio.
class SocketpairServer {
 public:
  // A constructor cannot return a failure, so any failed step leaves channel_ null and the tests
  // assert on channel() before using it.
  explicit SocketpairServer(v1::PluginService::Service* service) {
    grpc::ServerBuilder builder;
    // Must come before BuildAndStart, as services added to the builder later would not be part of
    // this server.
    RegisterPluginServiceServer(builder, service);
#ifdef _WIN32
    // gRPC takes no descriptor here: one loopback connection instead.
    int port = 0;
    // Port 0 lets the system pick a free port, which BuildAndStart stores in `port`; the channel
    // can therefore only be created afterwards.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    server_ = builder.BuildAndStart();
    if (server_ == nullptr) return;
    grpc::ChannelArguments args;
    // Keeps a proxy set in the environment from taking over the loopback connection.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    channel_ = grpc::CreateCustomChannel("ipv4:127.0.0.1:" + std::to_string(port),
                                         grpc::InsecureChannelCredentials(), args);
#else
    // No listening port is added: the server starts without one and is handed its only connection
    // below.
    server_ = builder.BuildAndStart();
    int fds[2];
    // The server is tested first, so no descriptors are opened when there is nothing to serve
    // them. gRPC needs non-blocking descriptors, hence SOCK_NONBLOCK.
    if (server_ == nullptr ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      return;
    }
    // Each side takes over one end of the pair, so neither descriptor is closed here. "plugin" is
    // only the channel's target name; nothing is resolved or dialled.
    grpc::AddInsecureChannelFromFd(server_.get(), fds[0]);
    channel_ = grpc::CreateInsecureChannelFromFd("plugin", fds[1]);
#endif
  }
  ~SocketpairServer() {
    // Drops the client end first, so the server is not left waiting on an open connection. Calls
    // still running after five seconds are cancelled. The service must still exist here, which
    // holds because each test declares it before the server.
    channel_.reset();
    if (server_ != nullptr) {
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    }
  }
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

 private:
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Replies are kept as raw encoded bytes, since CallByName does not know the response type of the
// method it calls.
struct Outcome {
  grpc::Status status;
  std::vector<std::string> replies;
};

// Sends one empty request on `method` and half-closes, which every kind of
// method accepts, then reads to the end. Each step waits for its own
// completion, and the call deadline bounds the whole exchange.
Outcome CallByName(const std::shared_ptr<grpc::Channel>& channel, const std::string& method) {
  // A generic stub sends whatever path it is given, so the names under test come from the test
  // itself and not from generated client code.
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::CompletionQueue cq;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call =
      stub.PrepareCall(&context, method, &cq);
  std::intptr_t next_tag = 0;
  // Returns the operation's own result. False is normal for a read at the end of the stream, and
  // also for a write on a call the server has already refused, so only the read loop looks at it.
  auto await = [&](std::intptr_t tag) {
    void* got = nullptr;
    bool ok = false;
    EXPECT_TRUE(cq.Next(&got, &ok));
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(got), tag);
    return ok;
  };
  // Tags count up from 1 and one operation is pending at a time. A refused method uses 1 to 3 for
  // start, write and half-close, 4 for the failed read and 5 for Finish; Register needs one more
  // read, so its Finish is 6.
  auto tag = [&] { return reinterpret_cast<void*>(++next_tag); };

  Outcome outcome;
  call->StartCall(tag());
  await(next_tag);
  grpc::Slice empty("", 0);
  grpc::ByteBuffer request(&empty, 1);
  call->Write(request, tag());
  await(next_tag);
  call->WritesDone(tag());
  await(next_tag);
  for (;;) {
    grpc::ByteBuffer reply;
    call->Read(&reply, tag());
    if (!await(next_tag)) break;
    std::vector<grpc::Slice> slices;
    EXPECT_TRUE(reply.Dump(&slices).ok());
    std::string bytes;
    // A message may arrive in several slices, which are joined in order so that the caller can
    // parse it as one string.
    for (const grpc::Slice& s : slices) {
      bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    outcome.replies.push_back(std::move(bytes));
  }
  call->Finish(&outcome.status, tag());
  await(next_tag);
  // A completion queue must be shut down and drained until Next returns false before it is
  // destroyed.
  cq.Shutdown();
  void* ignored_tag;
  bool ignored_ok;
  while (cq.Next(&ignored_tag, &ignored_ok)) {
  }
  return outcome;
}

// A method added to the service must be added here too, or its answer goes unchecked. The vector
// is never freed, so no destructor runs at exit.
const std::vector<std::string>& MethodNames() {
  static const auto* names = new std::vector<std::string>{"Register",
                                                          "Publish",
                                                          "Subscribe",
                                                          "Unsubscribe",
                                                          "Receive",
                                                          "RpcStream",
                                                          "RegisterRpcHandler",
                                                          "NotifyReady",
                                                          "NotifyStartFailed",
                                                          "BeginDrain",
                                                          "ReportWorkloadState",
                                                          "CreateStream",
                                                          "ConnectParticipant",
                                                          "DeleteStream",
                                                          "StreamBridge"};
  return *names;
}

// Calls the 15 methods one after another on the same connection, for example
// "/plugin.v1.PluginService/Publish", where the expected text is "method Publish not implemented".
void ExpectOnlyRegisterImplemented(const SocketpairServer& server) {
  ASSERT_NE(server.channel(), nullptr);
  for (const std::string& name : MethodNames()) {
    SCOPED_TRACE(name);
    Outcome got = CallByName(server.channel(), "/" + std::string(kServiceName) + "/" + name);
    if (name == "Register") {
      EXPECT_TRUE(got.status.ok()) << got.status.error_message();
      // Has to be an ASSERT, because replies[0] is read below.
      ASSERT_EQ(got.replies.size(), 1u);
      v1::RegisterResponse response;
      ASSERT_TRUE(response.ParseFromString(got.replies[0]));
      EXPECT_EQ(response.assigned_id(), kAssignedId);
      continue;
    }
    EXPECT_EQ(got.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(got.status.error_message(), "method " + name + " not implemented");
    EXPECT_TRUE(got.replies.empty());
  }
}

TEST(RegisterPluginServiceServerTest, SyncBaseAnswersEveryMethodLeftToIt) {
  SyncRegisterOnly service;
  SocketpairServer server(&service);
  ExpectOnlyRegisterImplemented(server);
}

TEST(RegisterPluginServiceServerTest, CallbackBaseAnswersEveryMethodLeftToIt) {
  CallbackRegisterOnly service;
  SocketpairServer server(&service);
  ExpectOnlyRegisterImplemented(server);
}

// gRPC itself refuses a name that is not registered, so the bases are not involved and only the
// code is checked, not the text.
TEST(RegisterPluginServiceServerTest, UnknownMethodIsNotServed) {
  SyncRegisterOnly service;
  SocketpairServer server(&service);
  ASSERT_NE(server.channel(), nullptr);
  Outcome got = CallByName(server.channel(), "/plugin.v1.PluginService/Nope");
  EXPECT_EQ(got.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace kelmoria::plugin
