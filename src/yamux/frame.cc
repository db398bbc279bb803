/*
 * Converts between a Header and its wire bytes by shifting, so the result does not depend on the
 * machine's byte order.
 */
#include "yamux/frame.h"

namespace kelmoria::yamux {

void EncodeHeader(const Header& h, unsigned char* out) {
  out[0] = h.version;
  out[1] = h.type;
  out[2] = static_cast<unsigned char>(h.flags >> 8);
  out[3] = static_cast<unsigned char>(h.flags);
  // Highest byte first: a length of 262144 (0x00040000) becomes 0, 4, 0, 0 in bytes 8 to 11.
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<unsigned char>(h.stream_id >> (24 - 8 * i));
    out[8 + i] = static_cast<unsigned char>(h.length >> (24 - 8 * i));
  }
}

HeaderBytes EncodeHeader(const Header& h) {
  HeaderBytes out;
  EncodeHeader(h, out.data());
  return out;
}

Header DecodeHeader(const unsigned char* in) {
  auto be32 = [](const unsigned char* p) {
    // Widened before shifting: a byte of 0x80 or more would not fit a signed int once moved up 24
    // bits.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  };
  Header h;
  h.version = in[0];
  h.type = in[1];
  h.flags = static_cast<uint16_t>((uint16_t{in[2]} << 8) | in[3]);
  h.stream_id = be32(in + 4);
  h.length = be32(in + 8);
  return h;
}

}  // namespace kelmoria::yamux
