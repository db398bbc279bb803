// The gateway's streaming calls read and write raw bytes and do the
// protocol encoding themselves: gRPC's own decoding reports a message that
// does not decode as a failed read, which a reactor cannot tell apart from
// the end of the plugin's sending. Pure functions, callable from any thread.
#ifndef KELMORIA_GATEWAY_RAW_MESSAGE_H_
#define KELMORIA_GATEWAY_RAW_MESSAGE_H_

#include <grpcpp/support/byte_buffer.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace kelmoria::gateway {

// Decodes `raw` into `out` and empties `raw`; false when the bytes are not
// one well-formed message of `out`'s type.
bool DecodeRaw(grpc::ByteBuffer& raw, google::protobuf::MessageLite* out);

// The encoding of `message`, for a raw write.
grpc::ByteBuffer EncodeRaw(const google::protobuf::MessageLite& message);

// "undecodable <type> message (<bytes> bytes)".
std::string UndecodableMessageText(std::string_view type, size_t bytes);

}  // namespace kelmoria::gateway

#endif  // KELMORIA_GATEWAY_RAW_MESSAGE_H_
