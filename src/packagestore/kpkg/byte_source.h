// A pull stream of bytes, as the archive reader consumes one.
#ifndef KELMORIA_PACKAGESTORE_KPKG_BYTE_SOURCE_H_
#define KELMORIA_PACKAGESTORE_KPKG_BYTE_SOURCE_H_

#include <cstddef>

#include "core/error.h"

namespace kelmoria::packagestore {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `n` bytes into `buf`; 0 only at the end of the stream.
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
};

}  // namespace kelmoria::packagestore

#endif  // KELMORIA_PACKAGESTORE_KPKG_BYTE_SOURCE_H_
