/*
 * Attaches a PluginService implementation to a server builder and gives the stock refusal for
 * methods the implementation leaves alone. Each method of the two bases passes its bare name to
 * UnimplementedStatus, so both APIs refuse a call with the same code and text. The sync methods
 * return that status directly. The unary callback methods finish the context's default reactor,
 * while the three streaming ones return a heap reactor that is finished from the start. No request
 * is read, no response is filled and no state is shared, so overlapping calls cannot affect each
 * other.
 */
#include "plugin/register.h"

#include <string>
#include <utility>

namespace kelmoria::plugin {
namespace {

// A stream reactor that ends its call at once; gRPC keeps a Finish made
// before the reactor is bound and replays it, and OnDone is the reactor's
// last callback, so it may free itself there.
template <typename Reactor>
class FinishedReactor final : public Reactor {
 public:
  // Finish is called through this-> because the base class depends on the template parameter; an
  // unqualified Finish would not be looked up there. The constructor makes the one Finish call a
  // reactor is allowed, so nothing else may finish this object.
  explicit FinishedReactor(grpc::Status status) { this->Finish(std::move(status)); }
  // Because of the delete, every instance must come from plain new, never from the stack or a
  // member. The streaming methods below create it that way and keep no copy of the pointer, so
  // nothing here touches the object after gRPC has let go of it.
  void OnDone() override { delete this; }
};

// Shared tail of the unary callback methods: the call is already finished when the reactor is
// returned, and gRPC accepts that order. Unlike FinishedReactor this allocates nothing itself.
grpc::ServerUnaryReactor* FinishUnary(grpc::CallbackServerContext* context,
                                      std::string_view method) {
  // The default reactor belongs to the context, so it must not be deleted or kept after the call.
  // It exists only for unary calls, which is why the streaming methods need a reactor class of
  // their own.
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  // Must run exactly once per call. With a status other than OK gRPC sends no response message, so
  // leaving the response untouched is fine.
  reactor->Finish(UnimplementedStatus(method));
  return reactor;
}

}  // namespace

// Takes the sync base type for both APIs: the generated CallbackService derives from Service, so
// an implementation of either kind converts to this pointer.
void RegisterPluginServiceServer(grpc::ServerBuilder& builder,
                                 v1::PluginService::Service* service) {
  // This overload names no host, so the methods are served whatever authority the client puts in
  // its call. The builder keeps the bare pointer, hence the lifetime rule in the header.
  builder.RegisterService(service);
}

// For "Publish" the result is code 12 with the text "method Publish not implemented". The text is
// part of what callers see, and register_test.cc compares it word for word, so changing it here
// changes it for both bases.
grpc::Status UnimplementedStatus(std::string_view method) {
  // Built by appending because std::string has no operator+ for a string_view in C++17 or C++20.
  std::string text = "method ";
  // Copies by the view's length, so the name needs no terminating null and the status keeps no
  // reference to the caller's characters.
  text.append(method);
  text.append(" not implemented");
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::move(text));
}

// Sync API.

grpc::Status UnimplementedPluginServiceServer::Register(grpc::ServerContext*,
                                                        const v1::RegisterRequest*,
                                                        v1::RegisterResponse*) {
  // The literal is the bare method name, without the service path. The compiler does not tie it to
  // the C++ method around it, so a wrong name would still build; register_test.cc compares each
  // one with the name used on the wire.
  return UnimplementedStatus("Register");
}
grpc::Status UnimplementedPluginServiceServer::Publish(grpc::ServerContext*,
                                                       const v1::PublishRequest*,
                                                       google::protobuf::Empty*) {
  return UnimplementedStatus("Publish");
}
grpc::Status UnimplementedPluginServiceServer::Subscribe(grpc::ServerContext*,
                                                         const v1::SubscribeRequest*,
                                                         v1::SubscribeResponse*) {
  return UnimplementedStatus("Subscribe");
}
grpc::Status UnimplementedPluginServiceServer::Unsubscribe(grpc::ServerContext*,
                                                           const v1::UnsubscribeRequest*,
                                                           v1::UnsubscribeResponse*) {
  return UnimplementedStatus("Unsubscribe");
}
grpc::Status UnimplementedPluginServiceServer::Receive(grpc::ServerContext*,
                                                       const v1::ReceiveRequest*,
                                                       grpc::ServerWriter<v1::BusMessage>*) {
  // Returning ends the stream. Since the writer was never used, the client reads no messages and
  // then gets the status.
  return UnimplementedStatus("Receive");
}
grpc::Status UnimplementedPluginServiceServer::RpcStream(
    grpc::ServerContext*, grpc::ServerReaderWriter<v1::RpcCall, v1::RpcCall>*) {
  // Returns without reading, so the call ends at once, even if the client is still sending or has
  // not half-closed its side.
  return UnimplementedStatus("RpcStream");
}
grpc::Status UnimplementedPluginServiceServer::RegisterRpcHandler(
    grpc::ServerContext*, const v1::RegisterRpcHandlerRequest*, v1::RegisterRpcHandlerResponse*) {
  return UnimplementedStatus("RegisterRpcHandler");
}
grpc::Status UnimplementedPluginServiceServer::NotifyReady(grpc::ServerContext*,
                                                           const v1::NotifyReadyRequest*,
                                                           v1::NotifyReadyResponse*) {
  return UnimplementedStatus("NotifyReady");
}
grpc::Status UnimplementedPluginServiceServer::NotifyStartFailed(
    grpc::ServerContext*, const v1::NotifyStartFailedRequest*, v1::NotifyStartFailedResponse*) {
  return UnimplementedStatus("NotifyStartFailed");
}
grpc::Status UnimplementedPluginServiceServer::BeginDrain(grpc::ServerContext*,
                                                          const v1::BeginDrainRequest*,
                                                          v1::BeginDrainResponse*) {
  return UnimplementedStatus("BeginDrain");
}
grpc::Status UnimplementedPluginServiceServer::ReportWorkloadState(
    grpc::ServerContext*, const v1::ReportWorkloadStateRequest*, v1::ReportWorkloadStateResponse*) {
  return UnimplementedStatus("ReportWorkloadState");
}
grpc::Status UnimplementedPluginServiceServer::CreateStream(grpc::ServerContext*,
                                                            const v1::CreateStreamRequest*,
                                                            v1::CreateStreamResponse*) {
  return UnimplementedStatus("CreateStream");
}
grpc::Status UnimplementedPluginServiceServer::ConnectParticipant(
    grpc::ServerContext*, const v1::ConnectParticipantRequest*, v1::ConnectParticipantResponse*) {
  return UnimplementedStatus("ConnectParticipant");
}
grpc::Status UnimplementedPluginServiceServer::DeleteStream(grpc::ServerContext*,
                                                            const v1::DeleteStreamRequest*,
                                                            google::protobuf::Empty*) {
  return UnimplementedStatus("DeleteStream");
}
grpc::Status UnimplementedPluginServiceServer::StreamBridge(
    grpc::ServerContext*, grpc::ServerReaderWriter<v1::StreamData, v1::StreamData>*) {
  // Neither the stream nor the request headers are looked at, so the answer is the same whether or
  // not the call names a stream.
  return UnimplementedStatus("StreamBridge");
}

// Callback API.

grpc::ServerUnaryReactor* UnimplementedPluginServiceCallbackServer::Register(
    grpc::CallbackServerContext* context, const v1::RegisterRequest*, v1::RegisterResponse*) {
  // The context is passed on because FinishUnary takes the reactor from it; the request and
  // response are not needed.
  return FinishUnary(context, "Register");
}
grpc::ServerUnaryReactor* UnimplementedPluginServiceCallbackServer::Publish(
    grpc::CallbackServerContext* context, const v1::PublishRequest*, google::protobuf::Empty*) {
  return FinishUnary(context, "Publish");
}
grpc::ServerUnaryReactor* UnimplementedPluginServiceCallbackServer::Subscribe(
    grpc::CallbackServerContext* context, const v1::SubscribeRequest*, v1::SubscribeResponse*) {
  return FinishUnary(context, "Subscribe");
}
grpc::ServerUnaryReactor* UnimplementedPluginServiceCallbackServer::Unsubscribe(
    grpc::CallbackServerContext* context, const v1::UnsubscribeRequest*, v1::UnsubscribeResponse*) {
  return FinishUnary(context, "Unsubscribe");
}
grpc::ServerWriteReactor<v1::BusMessage>* UnimplementedPluginServiceCallbackServer::Receive(
    grpc::CallbackServerContext*, const v1::ReceiveRequest*) {
  // The template argument must be the exact reactor type of the return value, since
  // FinishedReactor converts to the returned pointer only by deriving from it. gRPC drives the
  // object from here on, and OnDone frees it.
  return new FinishedReactor<grpc::ServerWriteReactor<v1::BusMessage>>(
      UnimplementedStatus("Receive"));
}
grpc::ServerBidiReactor<v1::RpcCall, v1::RpcCall>*
UnimplementedPluginServiceCallbackServer::RpcStream(grpc::CallbackServerContext*) {
  // No read or write is started before the Finish, so no other operation is pending and OnDone can
  // follow as soon as the status is sent.
  return new FinishedReactor<grpc::ServerBidiReactor<v1::RpcCall, v1::RpcCall>>(
      UnimplementedStatus("RpcStream"));
}
grpc::ServerUnaryReactor* UnimplementedPluginServiceCallbackServer::RegisterRpcHandler(
    grpc::CallbackServerContext* context, const v1::RegisterRpcHandlerRequest*,
    v1::RegisterRpcHandlerResponse*) {
  return FinishUnary(context, "RegisterRpcHandler");
}
grpc::ServerUnaryReactor* UnimplementedPluginServiceCallbackServer::NotifyReady(
    grpc::CallbackServerContext* context, const v1::NotifyReadyRequest*, v1::NotifyReadyResponse*) {
  return FinishUnary(context, "NotifyReady");
}
grpc::ServerUnaryReactor* UnimplementedPluginServiceCallbackServer::NotifyStartFailed(
    grpc::CallbackServerContext* context, const v1::NotifyStartFailedRequest*,
    v1::NotifyStartFailedResponse*) {
  return FinishUnary(context, "NotifyStartFailed");
}
grpc::ServerUnaryReactor* UnimplementedPluginServiceCallbackServer::BeginDrain(
    grpc::CallbackServerContext* context, const v1::BeginDrainRequest*, v1::BeginDrainResponse*) {
  return FinishUnary(context, "BeginDrain");
}
grpc::ServerUnaryReactor* UnimplementedPluginServiceCallbackServer::ReportWorkloadState(
    grpc::CallbackServerContext* context, const v1::ReportWorkloadStateRequest*,
    v1::ReportWorkloadStateResponse*) {
  return FinishUnary(context, "ReportWorkloadState");
}
grpc::ServerUnaryReactor* UnimplementedPluginServiceCallbackServer::CreateStream(
    grpc::CallbackServerContext* context, const v1::CreateStreamRequest*,
    v1::CreateStreamResponse*) {
  return FinishUnary(context, "CreateStream");
}
grpc::ServerUnaryReactor* UnimplementedPluginServiceCallbackServer::ConnectParticipant(
    grpc::CallbackServerContext* context, const v1::ConnectParticipantRequest*,
    v1::ConnectParticipantResponse*) {
  return FinishUnary(context, "ConnectParticipant");
}
grpc::ServerUnaryReactor* UnimplementedPluginServiceCallbackServer::DeleteStream(
    grpc::CallbackServerContext* context, const v1::DeleteStreamRequest*,
    google::protobuf::Empty*) {
  return FinishUnary(context, "DeleteStream");
}
grpc::ServerBidiReactor<v1::StreamData, v1::StreamData>*
UnimplementedPluginServiceCallbackServer::StreamBridge(grpc::CallbackServerContext*) {
  // Same pattern as RpcStream with the message type of this stream; each call gets its own
  // reactor, so concurrent calls do not share one.
  return new FinishedReactor<grpc::ServerBidiReactor<v1::StreamData, v1::StreamData>>(
      UnimplementedStatus("StreamBridge"));
}

}  // namespace kelmoria::plugin
