// The bridge frame: the one wire format on a brokered stream's socket, as
// both ends of every stream are stream bridges. One whole socket message:
// a kind byte, 0x00 followed by the data (possibly empty) or 0x01 alone
// for a half-close (the sender will send no more data). The socket keeps
// message boundaries, so there is no length, sequence number or checksum.
// Pure functions; thread-safe.
#ifndef KELMORIA_GATEWAY_BRIDGE_FRAME_H_
#define KELMORIA_GATEWAY_BRIDGE_FRAME_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kelmoria::gateway {

enum class BridgeFrameKind : uint8_t { kData = 0x00, kHalfClose = 0x01 };

struct BridgeFrame {
  BridgeFrameKind kind = BridgeFrameKind::kData;
  std::string payload;  // empty for a half-close
};

// 0x00 followed by `payload`.
std::string encodeBridgeData(std::string_view payload);
// The single byte 0x01.
std::string encodeBridgeHalfClose();

// Errors: "empty bridge frame"; "half-close bridge frame carries %d
// unexpected payload bytes"; "unknown bridge frame type 0x%02x".
core::Result<BridgeFrame> decodeBridgeFrame(std::string_view frame);

}  // namespace kelmoria::gateway

#endif  // KELMORIA_GATEWAY_BRIDGE_FRAME_H_
