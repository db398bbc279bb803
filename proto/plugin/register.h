// Server glue of the plugin protocol: registration of a PluginService
// implementation on a gRPC server, and the bases that answer every method an
// implementation does not override with Unimplemented (12) and the text
// "method <Name> not implemented". gRPC's generated bases answer with an
// empty text, which plugins cannot tell apart from other failures.
//
// Two bases, one per gRPC server API; an implementation derives from the one
// matching the API it overrides:
//   UnimplementedPluginServiceServer          sync API (ServerContext*)
//   UnimplementedPluginServiceCallbackServer  callback API (reactors)
// Neither keeps state; gRPC may call them from any of its threads at once.
#ifndef KELMORIA_PROTO_PLUGIN_REGISTER_H_
#define KELMORIA_PROTO_PLUGIN_REGISTER_H_

#include <grpcpp/server_builder.h>
#include <grpcpp/support/status.h>

#include <string_view>

#include "plugin/plugin.grpc.pb.h"

namespace kelmoria::plugin {

// The generated protocol types live in ::plugin::v1. Inside namespace
// kelmoria a bare `plugin::v1` would find this namespace instead, so the
// alias makes both spellings name the same types.
namespace v1 = ::plugin::v1;

// Registers `service` as the implementation of "plugin.v1.PluginService" on
// the server that `builder` will build. Call once per server, before
// BuildAndStart. Does not take ownership: `service` must outlive the server.
void RegisterPluginServiceServer(grpc::ServerBuilder& builder, v1::PluginService::Service* service);

// The status of a method left to a base: Unimplemented, "method <method> not
// implemented".
grpc::Status UnimplementedStatus(std::string_view method);

class UnimplementedPluginServiceServer : public v1::PluginService::Service {
 public:
  grpc::Status Register(grpc::ServerContext* context, const v1::RegisterRequest* request,
                        v1::RegisterResponse* response) override;
  grpc::Status Publish(grpc::ServerContext* context, const v1::PublishRequest* request,
                       google::protobuf::Empty* response) override;
  grpc::Status Subscribe(grpc::ServerContext* context, const v1::SubscribeRequest* request,
                         v1::SubscribeResponse* response) override;
  grpc::Status Unsubscribe(grpc::ServerContext* context, const v1::UnsubscribeRequest* request,
                           v1::UnsubscribeResponse* response) override;
  grpc::Status Receive(grpc::ServerContext* context, const v1::ReceiveRequest* request,
                       grpc::ServerWriter<v1::BusMessage>* writer) override;
  grpc::Status RpcStream(grpc::ServerContext* context,
                         grpc::ServerReaderWriter<v1::RpcCall, v1::RpcCall>* stream) override;
  grpc::Status RegisterRpcHandler(grpc::ServerContext* context,
                                  const v1::RegisterRpcHandlerRequest* request,
                                  v1::RegisterRpcHandlerResponse* response) override;
  grpc::Status NotifyReady(grpc::ServerContext* context, const v1::NotifyReadyRequest* request,
                           v1::NotifyReadyResponse* response) override;
  grpc::Status NotifyStartFailed(grpc::ServerContext* context,
                                 const v1::NotifyStartFailedRequest* request,
                                 v1::NotifyStartFailedResponse* response) override;
  grpc::Status BeginDrain(grpc::ServerContext* context, const v1::BeginDrainRequest* request,
                          v1::BeginDrainResponse* response) override;
  grpc::Status ReportWorkloadState(grpc::ServerContext* context,
                                   const v1::ReportWorkloadStateRequest* request,
                                   v1::ReportWorkloadStateResponse* response) override;
  grpc::Status CreateStream(grpc::ServerContext* context, const v1::CreateStreamRequest* request,
                            v1::CreateStreamResponse* response) override;
  grpc::Status ConnectParticipant(grpc::ServerContext* context,
                                  const v1::ConnectParticipantRequest* request,
                                  v1::ConnectParticipantResponse* response) override;
  grpc::Status DeleteStream(grpc::ServerContext* context, const v1::DeleteStreamRequest* request,
                            google::protobuf::Empty* response) override;
  grpc::Status StreamBridge(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<v1::StreamData, v1::StreamData>* stream) override;
};

class UnimplementedPluginServiceCallbackServer : public v1::PluginService::CallbackService {
 public:
  grpc::ServerUnaryReactor* Register(grpc::CallbackServerContext* context,
                                     const v1::RegisterRequest* request,
                                     v1::RegisterResponse* response) override;
  grpc::ServerUnaryReactor* Publish(grpc::CallbackServerContext* context,
                                    const v1::PublishRequest* request,
                                    google::protobuf::Empty* response) override;
  grpc::ServerUnaryReactor* Subscribe(grpc::CallbackServerContext* context,
                                      const v1::SubscribeRequest* request,
                                      v1::SubscribeResponse* response) override;
  grpc::ServerUnaryReactor* Unsubscribe(grpc::CallbackServerContext* context,
                                        const v1::UnsubscribeRequest* request,
                                        v1::UnsubscribeResponse* response) override;
  grpc::ServerWriteReactor<v1::BusMessage>* Receive(grpc::CallbackServerContext* context,
                                                    const v1::ReceiveRequest* request) override;
  grpc::ServerBidiReactor<v1::RpcCall, v1::RpcCall>* RpcStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerUnaryReactor* RegisterRpcHandler(grpc::CallbackServerContext* context,
                                               const v1::RegisterRpcHandlerRequest* request,
                                               v1::RegisterRpcHandlerResponse* response) override;
  grpc::ServerUnaryReactor* NotifyReady(grpc::CallbackServerContext* context,
                                        const v1::NotifyReadyRequest* request,
                                        v1::NotifyReadyResponse* response) override;
  grpc::ServerUnaryReactor* NotifyStartFailed(grpc::CallbackServerContext* context,
                                              const v1::NotifyStartFailedRequest* request,
                                              v1::NotifyStartFailedResponse* response) override;
  grpc::ServerUnaryReactor* BeginDrain(grpc::CallbackServerContext* context,
                                       const v1::BeginDrainRequest* request,
                                       v1::BeginDrainResponse* response) override;
  grpc::ServerUnaryReactor* ReportWorkloadState(grpc::CallbackServerContext* context,
                                                const v1::ReportWorkloadStateRequest* request,
                                                v1::ReportWorkloadStateResponse* response) override;
  grpc::ServerUnaryReactor* CreateStream(grpc::CallbackServerContext* context,
                                         const v1::CreateStreamRequest* request,
                                         v1::CreateStreamResponse* response) override;
  grpc::ServerUnaryReactor* ConnectParticipant(grpc::CallbackServerContext* context,
                                               const v1::ConnectParticipantRequest* request,
                                               v1::ConnectParticipantResponse* response) override;
  grpc::ServerUnaryReactor* DeleteStream(grpc::CallbackServerContext* context,
                                         const v1::DeleteStreamRequest* request,
                                         google::protobuf::Empty* response) override;
  grpc::ServerBidiReactor<v1::StreamData, v1::StreamData>* StreamBridge(
      grpc::CallbackServerContext* context) override;
};

}  // namespace kelmoria::plugin

#endif  // KELMORIA_PROTO_PLUGIN_REGISTER_H_
