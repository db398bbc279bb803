// StreamControl: the CreateStream, ConnectParticipant and DeleteStream calls
// of one gateway, each one request to the streams controller with the
// plugin's instance id as source, turned into the protocol answer or a
// status; it keeps no state of its own.
//
// Threads: every method runs on the gRPC thread of its call, any number at
// once, and blocks it for at most the control request's bound.
//
// Ownership: the gateway owns one StreamControl; nothing a call makes
// outlives it. Gateway-internal: include only from gateway sources.
#ifndef KELMORIA_GATEWAY_STREAM_CONTROL_H_
#define KELMORIA_GATEWAY_STREAM_CONTROL_H_

#include <grpcpp/support/status.h>

#include "gateway/gateway_context.h"

namespace google::protobuf {
class Empty;
}  // namespace google::protobuf

namespace plugin::v1 {
class CreateStreamRequest;
class CreateStreamResponse;
class ConnectParticipantRequest;
class ConnectParticipantResponse;
class DeleteStreamRequest;
}  // namespace plugin::v1

namespace grpc {
class ServerContext;
}  // namespace grpc

namespace kelmoria::gateway {

class StreamControl {
 public:
  explicit StreamControl(GatewayContext gateway);
  StreamControl(const StreamControl&) = delete;
  StreamControl& operator=(const StreamControl&) = delete;

  grpc::Status CreateStream(grpc::ServerContext* context,
                            const ::plugin::v1::CreateStreamRequest* request,
                            ::plugin::v1::CreateStreamResponse* response) const;
  grpc::Status ConnectParticipant(grpc::ServerContext* context,
                                  const ::plugin::v1::ConnectParticipantRequest* request,
                                  ::plugin::v1::ConnectParticipantResponse* response) const;
  grpc::Status DeleteStream(grpc::ServerContext* context,
                            const ::plugin::v1::DeleteStreamRequest* request,
                            google::protobuf::Empty* response) const;

 private:
  const GatewayContext gw_;
};

}  // namespace kelmoria::gateway

#endif  // KELMORIA_GATEWAY_STREAM_CONTROL_H_
