#include "gateway/raw_message.h"

#include <fmt/format.h>
#include <google/protobuf/message_lite.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

namespace kelmoria::gateway {

bool DecodeRaw(grpc::ByteBuffer& raw, google::protobuf::MessageLite* out) {
  return grpc::GenericDeserialize<grpc::ProtoBufferReader, google::protobuf::MessageLite>(&raw, out)
      .ok();
}

grpc::ByteBuffer EncodeRaw(const google::protobuf::MessageLite& message) {
  grpc::ByteBuffer out;
  bool own_buffer = false;
  // Fails only for a message over 2 GiB, which the callers' size checks
  // keep from coming here.
  (void)grpc::GenericSerialize<grpc::ProtoBufferWriter, google::protobuf::MessageLite>(
      message, &out, &own_buffer);
  return out;
}

std::string UndecodableMessageText(std::string_view type, size_t bytes) {
  return fmt::format("undecodable {} message ({} bytes)", type, bytes);
}

}  // namespace kelmoria::gateway
