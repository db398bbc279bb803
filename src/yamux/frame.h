// The yamux wire format: a 12-byte big-endian header in front of every
// frame; only data frames carry a payload, whose size is the header's length.
// Pure functions, safe from any thread.
#ifndef KELMORIA_YAMUX_FRAME_H_
#define KELMORIA_YAMUX_FRAME_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelmoria::yamux {

inline constexpr uint8_t kProtocolVersion = 0;
inline constexpr size_t kHeaderSize = 12;
// Every stream starts with this receive window on both sides.
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

enum class FrameType : uint8_t {
  kData = 0,
  kWindowUpdate = 1,
  kPing = 2,
  kGoAway = 3,
};

inline constexpr uint16_t kFlagSyn = 0x1;
inline constexpr uint16_t kFlagAck = 0x2;
inline constexpr uint16_t kFlagFin = 0x4;
inline constexpr uint16_t kFlagRst = 0x8;

// The length of a go-away frame.
enum class GoAwayCode : uint32_t {
  kNormal = 0,
  kProtocolError = 1,
  kInternalError = 2,
};

struct Header {
  uint8_t version = kProtocolVersion;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  // Payload size (data), window increment (window update), opaque value
  // (ping) or error code (go away).
  uint32_t length = 0;

  bool operator==(const Header&) const = default;
};

using HeaderBytes = std::array<unsigned char, kHeaderSize>;

HeaderBytes EncodeHeader(const Header& h);
void EncodeHeader(const Header& h, unsigned char* out);
// `in` holds at least kHeaderSize bytes. Decoding never fails; the session
// checks version and type.
Header DecodeHeader(const unsigned char* in);

}  // namespace kelmoria::yamux

#endif  // KELMORIA_YAMUX_FRAME_H_
