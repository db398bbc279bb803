// Test-only: the agent's end of one plugin session, small enough to reason
// about in a test. A yamux client session over the given descriptors serves
// a PluginService that checks the one-time password and the instance secret
// the way the agent does, records every request, answers PLUGIN_REQUESTs
// with a scripted reply, and lets the test push bus messages and send
// AGENT_REQUESTs. It is no gateway: nothing reaches a bus.
//
// Thread-safe: gRPC calls the service on its own threads while the test
// reads records and pushes messages. Stop() (or the destructor) ends the
// streams, the server and the session.
#ifndef KELMORIA_SDK_TEST_AGENT_H_
#define KELMORIA_SDK_TEST_AGENT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/pipe_end.h"
#include "plugin/plugin.grpc.pb.h"
#include "plugin/register.h"
#include "yamux/grpc_stream.h"
#include "yamux/session.h"

namespace kelmoria::sdk::testing {

using namespace std::chrono_literals;

// One request the plugin made.
struct Recorded {
  std::string method;                 // "Publish", "RpcStream:PLUGIN_REQUEST", ...
  std::optional<std::string> secret;  // first "x-plugin-secret" value, if any
  std::string bytes;                  // the request message, serialised
};

// The agent's session settings with test-sized time-outs and no
// keep-alive; diagnostics are dropped.
yamux::Config FastSessionConfig();

class TestAgent {
 public:
  struct Options {
    std::string otp = "otp-for-tests";
    std::string instance_id = "test-plugin.ab12CD34";
    yamux::Config session = FastSessionConfig();
    // How the plugin's streams reach the service.
    yamux::GrpcTransport transport = yamux::DefaultGrpcTransport();
  };

  // Answers a PLUGIN_REQUEST; the default echoes payload and metadata.
  using PluginRequestHandler = std::function<::plugin::v1::RpcCall(const ::plugin::v1::RpcCall&)>;

  static core::Result<std::unique_ptr<TestAgent>> Start(platform::PipeEnd read_fd,
                                                        platform::PipeEnd write_fd,
                                                        Options options);
  static core::Result<std::unique_ptr<TestAgent>> Start(platform::PipeEnd read_fd,
                                                        platform::PipeEnd write_fd) {
    return Start(read_fd, write_fd, Options());
  }
  ~TestAgent();

  void Stop();

  const std::string& secret() const { return secret_; }
  const Options& options() const { return options_; }
  yamux::Session& session() { return *session_; }

  // Every record of `method` once there are at least `n`, or what there is
  // after `timeout`.
  std::vector<Recorded> WaitRecords(const std::string& method, size_t n,
                                    std::chrono::milliseconds timeout = 30s);
  // The requests of `method`, parsed, once there are at least `n`.
  template <typename T>
  std::vector<T> WaitRequests(const std::string& method, size_t n,
                              std::chrono::milliseconds timeout = 30s) {
    std::vector<T> out;
    for (const auto& r : WaitRecords(method, n, timeout)) {
      T m;
      m.ParseFromString(r.bytes);
      out.push_back(std::move(m));
    }
    return out;
  }

  void SetPluginRequestHandler(PluginRequestHandler handler);

  // Queues a message for the open (or next) Receive stream.
  void Deliver(const ::plugin::v1::BusMessage& message);
  // True once a Receive / RpcStream call is open, within `timeout`.
  bool WaitReceiveOpen(std::chrono::milliseconds timeout = 5s);
  bool WaitRpcStreamOpen(std::chrono::milliseconds timeout = 5s);

  // Sends an AGENT_REQUEST and waits for the PLUGIN_RESPONSE with its id.
  core::Result<::plugin::v1::RpcCall> Request(
      const std::string& exchange, const std::string& method, const std::string& payload,
      const std::map<std::string, std::string>& metadata = {},
      std::chrono::milliseconds timeout = 5s);

 private:
  class Service;
  explicit TestAgent(Options options);

  void Record(const std::string& method, const grpc::ServerContext* ctx,
              const google::protobuf::Message& req);

  Options options_;
  std::string secret_;
  std::unique_ptr<Service> service_;
  std::shared_ptr<yamux::GrpcStreamEndpoint> endpoint_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<yamux::Session> session_;
  std::unique_ptr<yamux::GrpcSessionServer> serving_;

  std::mutex mu_;  // guards every field below
  std::condition_variable cv_;
  bool stopped_ = false;
  bool registered_ = false;
  std::vector<Recorded> records_;
  std::vector<::plugin::v1::BusMessage> inbox_;  // for Receive
  grpc::ServerContext* receive_ctx_ = nullptr;
  grpc::ServerContext* rpc_ctx_ = nullptr;
  grpc::ServerReaderWriter<::plugin::v1::RpcCall, ::plugin::v1::RpcCall>* rpc_stream_ = nullptr;
  PluginRequestHandler plugin_request_handler_;
  std::map<std::string, std::optional<::plugin::v1::RpcCall>> awaiting_;  // AGENT_REQUEST ids
  uint64_t next_id_ = 0;

  std::mutex write_mu_;  // one Write at a time on the RPC stream
};

}  // namespace kelmoria::sdk::testing

#endif  // KELMORIA_SDK_TEST_AGENT_H_
