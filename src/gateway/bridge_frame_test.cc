// The bridge frame: every kind byte, payload edge and refusal text.
#include "gateway/bridge_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace kelmoria::gateway {
namespace {

using namespace std::string_literals;

TEST(BridgeFrameTest, DecodesEveryKindRefusesTheRestAndRoundTrips) {
  struct Case {
    std::string frame;
    BridgeFrameKind kind;
    std::string payload;
    std::string error;  // empty: decodes
  };
  // One MiB of 0x01 bytes: a payload full of half-close kind bytes must still decode as data,
  // since only the first byte decides.
  const std::string big(1 << 20, '\x01');
  // The s suffix keeps the zero bytes. Without it, "\x00hello" would be read as a C string, end at
  // its first byte and test the empty frame instead.
  const Case cases[] = {
      {"\x00hello"s, BridgeFrameKind::kData, "hello", ""},
      {"\x00"s, BridgeFrameKind::kData, "", ""},
      {"\x00\x01"s, BridgeFrameKind::kData, "\x01", ""},
      {"\x00"s + big, BridgeFrameKind::kData, big, ""},
      {"\x01"s, BridgeFrameKind::kHalfClose, "", ""},
      {"", {}, "", "empty bridge frame"},
      {"\x01\x00"s, {}, "", "half-close bridge frame carries 1 unexpected payload bytes"},
      {"\x01xyz"s, {}, "", "half-close bridge frame carries 3 unexpected payload bytes"},
      {"\x02"s, {}, "", "unknown bridge frame type 0x02"},
      {"\xff\x00"s, {}, "", "unknown bridge frame type 0xff"},
      {"\x0a"s, {}, "", "unknown bridge frame type 0x0a"},
  };
  for (const auto& c : cases) {
    auto got = decodeBridgeFrame(c.frame);
    // Eight bytes are enough to name a case and keep a failure on the 1 MiB frame from printing
    // all of it.
    const std::string name = c.frame.substr(0, 8);
    if (!c.error.empty()) {
      // Stops the test on a frame that decoded, because the next line reads an error that such a
      // result does not hold.
      ASSERT_FALSE(got.has_value()) << name;
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->kind, c.kind) << name;
    EXPECT_EQ(got->payload, c.payload) << name;
    // Every frame that decodes comes back from its own encoding.
    EXPECT_EQ(
        c.kind == BridgeFrameKind::kData ? encodeBridgeData(got->payload) : encodeBridgeHalfClose(),
        c.frame);
  }
}

}  // namespace
}  // namespace kelmoria::gateway
