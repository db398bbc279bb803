/*
 * Builds and parses the whole socket messages of a brokered stream: the encoders put the kind byte
 * in front, and the decoder switches on that byte and copies what follows.
 */
#include "gateway/bridge_frame.h"

namespace kelmoria::gateway {

std::string encodeBridgeData(std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 1);
  frame.push_back(static_cast<char>(BridgeFrameKind::kData));
  frame.append(payload);
  return frame;
}

std::string encodeBridgeHalfClose() {
  return std::string(1, static_cast<char>(BridgeFrameKind::kHalfClose));
}

core::Result<BridgeFrame> decodeBridgeFrame(std::string_view frame) {
  if (frame.empty()) return core::Unexpected(core::Error("empty bridge frame"));
  // Read as unsigned, so that a byte such as 0xff shows as 0xff in the error text even where char
  // is signed.
  const auto kind = static_cast<uint8_t>(frame[0]);
  // The frame has at least one byte here, so a lone 0x00 leaves an empty rest and decodes as data
  // without a payload.
  std::string_view rest = frame.substr(1);
  switch (kind) {
    case static_cast<uint8_t>(BridgeFrameKind::kData):
      return BridgeFrame{BridgeFrameKind::kData, std::string(rest)};
    case static_cast<uint8_t>(BridgeFrameKind::kHalfClose):
      if (!rest.empty()) {
        return core::Unexpected(core::Errorf(
            "half-close bridge frame carries {} unexpected payload bytes", rest.size()));
      }
      return BridgeFrame{BridgeFrameKind::kHalfClose, {}};
    default:
      return core::Unexpected(core::Errorf("unknown bridge frame type 0x{:02x}", kind));
  }
}

}  // namespace kelmoria::gateway
