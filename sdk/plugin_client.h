// The plugin side of the plugin protocol: what a C++ plugin links to talk to
// the agent core.
//
// The agent starts a plugin with no arguments and hands it a one-time
// password in KELMORIA_AGENT_OTP. The plugin's standard input and output
// carry one yamux session in which the agent is the client and the plugin
// the server; the plugin opens a stream on it and calls the agent's
// PluginService over gRPC on that stream. Standard error is the plugin's log
// (one JSON object per line; see InstallStderrJsonLogger).
//
//   sdk::InstallStderrJsonLogger(logging::kLevelInfo);
//   auto client = sdk::PluginClient::Connect({});
//   if (!client) return 1;
//   sdk::Manifest manifest;
//   manifest.name = "example";
//   auto id = (*client)->Register(manifest);
//   (*client)->RegisterRpcHandler("example.v1.control", "status", handler);
//   (*client)->NotifyReady();
//   (*client)->Done().Wait();  // the agent closed the session: exit
//
// Register() must succeed before anything else: it yields the instance
// secret that every later call carries in the "x-plugin-secret" header, and
// opens the RPC stream that carries requests in both directions.
//
// Threads: every method may be called from any thread, concurrently, except
// Close() (and the destructor), which must not run inside a callback. The
// message callback runs on the SDK's receive thread, one message at a time in
// arrival order; each RPC handler call runs on a thread of its own, so a slow
// handler delays nothing else. A callback that blocks for long holds back
// what the agent can send on that lane (the agent then resets it).
//
// No gRPC header is needed to use this one.
#ifndef KELMORIA_SDK_PLUGIN_CLIENT_H_
#define KELMORIA_SDK_PLUGIN_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/signal.h"
#include "logging/record.h"
#include "platform/pipe_end.h"
#include "plugin/protocol.h"
#include "yamux/grpc_stream.h"
#include "yamux/session.h"

namespace kelmoria::sdk {

using Metadata = std::map<std::string, std::string>;

// The restart policy a plugin declares for itself; the agent reads `policy`
// ("always", "error", "never"; empty keeps its default) and a positive
// `restart_delay_seconds`.
struct RestartPolicy {
  std::string policy;
  int32_t max_restarts = 0;
  int32_t time_window_seconds = 0;
  int32_t restart_delay_seconds = 0;
};

struct Manifest {
  std::string name;  // required
  std::string version;
  std::optional<RestartPolicy> restart_policy;
};

// One bus message of a subscription, as the agent delivers it.
struct BusMessage {
  std::string source;  // the publisher's identity
  std::string topic;   // the message's own topic (not the subscribed prefix)
  std::string payload;
  uint64_t timestamp_ms = 0;  // publish time, Unix milliseconds
  Metadata metadata;
  std::string exchange;  // the exchange of the subscription that delivered it
};

// A request of the agent for a method this plugin serves.
struct RpcRequest {
  std::string request_id;
  std::string exchange;
  std::string method;
  std::string payload;
  Metadata metadata;  // "__source" names the requester
};

// A handler's answer. A non-empty `error` fails the requester's call.
struct RpcReply {
  std::string payload;
  Metadata metadata;
  std::string error;
};

using RpcHandler = std::function<RpcReply(const RpcRequest&)>;
using MessageCallback = std::function<void(const BusMessage&)>;

// The agent's answer to Call(). A failed bus request comes back with
// `error` (and "__rpc_error_source" in the metadata); a refused or
// malformed request with "__rpc_error" in the metadata.
struct CallReply {
  std::string payload;
  Metadata metadata;
  std::string error;

  bool ok() const { return error.empty() && !metadata.contains("__rpc_error"); }
};

// The numbers are the protocol's; other values may be sent on purpose (the
// agent refuses them).
enum class WorkloadState : int32_t { kUnspecified = 0, kIdle = 1, kBusy = 2 };

struct Options {
  // Pipe ends of the session; kNoPipeEnd for both takes the process's
  // standard input and output (see TakeStdio). Owned by the client from
  // Connect on.
  platform::PipeEnd read_fd = platform::kNoPipeEnd;
  platform::PipeEnd write_fd = platform::kNoPipeEnd;
  // The one-time password; empty reads KELMORIA_AGENT_OTP.
  std::string otp;
  // Session settings; empty diagnostics go to the SDK's log.
  yamux::Config session;
  // How the gRPC channel reaches its stream: by descriptor, or (where gRPC
  // takes none) through a loopback connection that only the channel's own
  // may complete.
  yamux::GrpcTransport transport = yamux::DefaultGrpcTransport();
  // Deadline of each unary call, and the default wait of Call().
  std::chrono::milliseconds call_timeout{10000};
  // The largest message this side sends. A bigger one fails locally: the
  // agent would reset the whole RPC stream for it. 0 sends anything (for
  // tests of the agent's own limit).
  size_t max_send_message_bytes = plugin::kMaxMessageBytes;
};

// The process's standard input and output as two new private pipe ends
// for the session (close-on-exec; on Windows handles that no child
// inherits). Afterwards standard input reads the null device and standard
// output writes to standard error (descriptors 0 and 1, and on Windows the
// process's standard handles too), so a stray read or print anywhere in the
// plugin can neither steal nor corrupt session bytes. Also ignores SIGPIPE,
// as a session on pipes needs. Call at most once.
core::Error TakeStdio(platform::PipeEnd* read_fd, platform::PipeEnd* write_fd);

// Makes the process default logger write JSON lines at `level` and above to
// standard error, the form the agent ingests as plugin log records.
void InstallStderrJsonLogger(logging::Level level);

class PluginClient {
 public:
  // Starts the session, opens its first stream and builds the gRPC channel
  // on it. Nothing is sent to the service yet. Fails when the descriptors
  // cannot carry a session or the stream cannot be opened. Ignores SIGPIPE
  // process-wide: a session on pipes must see a vanished agent as EPIPE.
  static core::Result<std::unique_ptr<PluginClient>> Connect(Options options);

  ~PluginClient();  // Close()
  PluginClient(const PluginClient&) = delete;
  PluginClient& operator=(const PluginClient&) = delete;

  // Registers with the one-time password and `manifest`; on success keeps
  // the instance secret, opens the RPC stream and returns the instance id
  // (the source of everything this plugin puts on the bus). Errors carry
  // the agent's status: "Register: code = Unauthenticated desc = invalid OTP".
  core::Result<std::string> Register(const Manifest& manifest);
  // As Register, with a password other than the configured one.
  core::Result<std::string> RegisterWithOtp(const std::string& otp, const Manifest& manifest);
  // The id Register returned; empty before.
  std::string InstanceId() const;

  core::Error Publish(const std::string& exchange, const std::string& topic,
                      const std::string& payload, const Metadata& metadata = {});

  // Set before the first Subscribe; replaces any earlier callback.
  void SetMessageCallback(MessageCallback callback);
  // Subscribes to messages of `exchange` whose topic begins with `topic`
  // ("*" for all). The first subscription opens the receive stream. When
  // that stream ends the agent drops every subscription: subscribe again
  // and it is reopened.
  core::Error Subscribe(const std::string& exchange, const std::string& topic);
  // The subscriptions that remain, as the agent lists them.
  core::Result<std::vector<std::string>> Unsubscribe(const std::string& exchange,
                                                     const std::string& topic);

  // Serves `method` of `exchange` with `handler`. The handler is in place
  // before the agent learns of it; a refusal removes it again and returns
  // the agent's reason.
  core::Error RegisterRpcHandler(const std::string& exchange, const std::string& method,
                                 RpcHandler handler);
  // Serves every method of `exchange` (method handlers still win).
  core::Error RegisterRpcWildcardHandler(const std::string& exchange, RpcHandler handler);

  // Requests `method` of `exchange` from the agent's bus and waits for the
  // answer up to `timeout` (0: the call timeout). Fails when the RPC stream
  // is not open or ends first, on the time-out, or when the request is over
  // the send limit; the agent's answer, failed or not, is a CallReply.
  core::Result<CallReply> Call(const std::string& exchange, const std::string& method,
                               const std::string& payload, const Metadata& metadata = {},
                               std::chrono::milliseconds timeout = {});

  core::Error NotifyReady();
  core::Error NotifyStartFailed(const std::string& message);
  core::Error ReportWorkloadState(WorkloadState state, const std::string& workload_class = {},
                                  const std::string& detail = {});
  core::Error BeginDrain(const std::string& reason);

  // Opens the RPC stream when it is not open (Register opens it; use after
  // it ended). Requests of the agent reach the handlers only through it.
  core::Error OpenRpcStream();
  // Ends the RPC stream from our side (its pending calls fail); the
  // session stays. OpenRpcStream opens a new one.
  void CloseRpcStream();
  bool RpcStreamOpen() const;

  // Closed when the session ended: the agent closed it or went away. A
  // plugin normally exits then.
  core::Signal Done() const;
  // Why the session ended; empty while it runs.
  core::Error SessionError() const;

  // Ends everything: the session, both streams, pending calls (they fail),
  // and waits for handler threads. Idempotent.
  void Close();

 private:
  struct Impl;
  explicit PluginClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelmoria::sdk

#endif  // KELMORIA_SDK_PLUGIN_CLIENT_H_
