// The 12-byte frame header: decoding never fails and encodes back to the
// same bytes.
#include <cstring>

#include "fuzz/fuzz_util.h"
#include "yamux/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelmoria::yamux;
  while (size >= kHeaderSize) {
    Header h = DecodeHeader(data);
    HeaderBytes again = EncodeHeader(h);
    if (std::memcmp(again.data(), data, kHeaderSize) != 0)
      kelmoria::fuzz::Fail("header round trip");
    if (DecodeHeader(again.data()) != h) kelmoria::fuzz::Fail("header decode of encode");
    data += kHeaderSize;
    size -= kHeaderSize;
  }
  return 0;
}
