/*
 * Does blocking reads and writes on a descriptor, repeating those a signal interrupts instead of
 * reporting them, and closes it.
 */
#include "platform/pipe_end.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelmoria::platform {

core::Result<size_t> ReadPipe(PipeEnd end, void* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::read(end, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR)
      return core::Unexpected(core::Errorf("read pipe: {}", std::strerror(errno)));
  }
}

core::Error WritePipe(PipeEnd end, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(end, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Errorf("write pipe: {}", std::strerror(errno));
    }
    // write() may take only part: with 10 bytes and n = 4, the next round sends the 6 that are
    // left.
    p += n;
    size -= static_cast<size_t>(n);
  }
  return core::Error();
}

void ClosePipe(PipeEnd end) {
  if (end >= 0) ::close(end);
}

}  // namespace kelmoria::platform
