// The gRPC face of one gateway (internal to the gateway package). Unary
// methods use gRPC's synchronous API; Receive, RpcStream and StreamBridge use
// callback reactors, so a stalled plugin costs no gRPC thread and a blocked
// write can be ended with a status. RpcStream and StreamBridge take raw
// bytes and decode them themselves (gateway/raw_message.h), so that a
// message that does not decode ends its call as an error. Every method is
// overridden; the base only supplies the sync signatures.
//
// Every method runs on a gRPC thread; the gateway guards its own state.
#ifndef KELMORIA_GATEWAY_SERVICE_H_
#define KELMORIA_GATEWAY_SERVICE_H_

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/plugin_grpc_server.h"
#include "logging/operational.h"
#include "plugin/plugin.grpc.pb.h"
#include "plugin/protocol.h"
#include "plugin/register.h"

namespace kelmoria::gateway {

class PluginGRPCServer::Service final
    : public ::plugin::v1::PluginService::WithCallbackMethod_Receive<
          ::plugin::v1::PluginService::WithRawCallbackMethod_RpcStream<
              ::plugin::v1::PluginService::WithRawCallbackMethod_StreamBridge<
                  plugin::UnimplementedPluginServiceServer>>> {
 public:
  explicit Service(PluginGRPCServer& gateway) : g_(gateway) {}

  grpc::Status Register(grpc::ServerContext* context, const ::plugin::v1::RegisterRequest* request,
                        ::plugin::v1::RegisterResponse* response) override;
  grpc::Status Publish(grpc::ServerContext* context, const ::plugin::v1::PublishRequest* request,
                       google::protobuf::Empty* response) override;
  grpc::Status Subscribe(grpc::ServerContext* context,
                         const ::plugin::v1::SubscribeRequest* request,
                         ::plugin::v1::SubscribeResponse* response) override;
  grpc::Status Unsubscribe(grpc::ServerContext* context,
                           const ::plugin::v1::UnsubscribeRequest* request,
                           ::plugin::v1::UnsubscribeResponse* response) override;
  grpc::Status RegisterRpcHandler(grpc::ServerContext* context,
                                  const ::plugin::v1::RegisterRpcHandlerRequest* request,
                                  ::plugin::v1::RegisterRpcHandlerResponse* response) override;
  grpc::Status NotifyReady(grpc::ServerContext* context,
                           const ::plugin::v1::NotifyReadyRequest* request,
                           ::plugin::v1::NotifyReadyResponse* response) override;
  grpc::Status NotifyStartFailed(grpc::ServerContext* context,
                                 const ::plugin::v1::NotifyStartFailedRequest* request,
                                 ::plugin::v1::NotifyStartFailedResponse* response) override;
  grpc::Status BeginDrain(grpc::ServerContext* context,
                          const ::plugin::v1::BeginDrainRequest* request,
                          ::plugin::v1::BeginDrainResponse* response) override;
  grpc::Status ReportWorkloadState(grpc::ServerContext* context,
                                   const ::plugin::v1::ReportWorkloadStateRequest* request,
                                   ::plugin::v1::ReportWorkloadStateResponse* response) override;
  grpc::Status CreateStream(grpc::ServerContext* context,
                            const ::plugin::v1::CreateStreamRequest* request,
                            ::plugin::v1::CreateStreamResponse* response) override;
  grpc::Status ConnectParticipant(grpc::ServerContext* context,
                                  const ::plugin::v1::ConnectParticipantRequest* request,
                                  ::plugin::v1::ConnectParticipantResponse* response) override;
  grpc::Status DeleteStream(grpc::ServerContext* context,
                            const ::plugin::v1::DeleteStreamRequest* request,
                            google::protobuf::Empty* response) override;

  grpc::ServerWriteReactor<::plugin::v1::BusMessage>* Receive(
      grpc::CallbackServerContext* context, const ::plugin::v1::ReceiveRequest* request) override;
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* RpcStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* StreamBridge(
      grpc::CallbackServerContext* context) override;

 private:
  PluginGRPCServer& g_;
};

namespace internal {

// The streams controller's exchange, which stream setup and teardown ask
// (the gateway does not link that module).
inline constexpr char kControlExchange[] = "stream.v1.control";

// The request headers authentication needs, copied so that tasks may
// outlive the call.
CallCredentials CredentialsOf(const grpc::ServerContextBase& context);

// How a call whose credentials did not authenticate is answered.
grpc::Status Unauthenticated(const core::Error& err);

// ResourceExhausted with the oversized-message text when `size` is over
// the plugin message limit.
std::optional<grpc::Status> CheckInboundSize(size_t size);

// A task the gateway starts on demand can fail to start (the system's thread
// or memory limit): the one call it served then fails, logged as "<what>
// not started", and the gateway goes on.
inline void LogNotStarted(const logging::Logger& log, std::string_view what, const core::Error& err,
                          std::vector<logging::Attr> extra = {}) {
  logging::LogFailure(log, fmt::format("{} not started", what),
                      "the agent could not start a task for the call",
                      "only this call failed; look for the agent's thread or memory limit",
                      fmt::format("{} start failure details", what), err, std::move(extra));
}
// ResourceExhausted "<what> not started: <err>".
inline grpc::Status NotStarted(std::string_view what, const core::Error& err) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      fmt::format("{} not started: {}", what, err.Message()));
}

// A stream reactor that ends its call at once with `status` and frees
// itself when gRPC is done with it.
template <typename Reactor>
class FinishedReactor final : public Reactor {
 public:
  explicit FinishedReactor(grpc::Status status) { this->Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

}  // namespace internal
}  // namespace kelmoria::gateway

#endif  // KELMORIA_GATEWAY_SERVICE_H_
