#include "platform/pipe_end.h"

#include <windows.h>

#include <limits>

#include "platform/windows/win_util.h"

namespace kelmoria::platform {

core::Result<size_t> ReadPipe(PipeEnd end, void* buf, size_t size) {
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, std::numeric_limits<DWORD>::max()));
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(end, buf, want, &got, nullptr)) {
      const DWORD err = ::GetLastError();
      // The writer closed its end: the end of the stream, as on POSIX.
      if (err == ERROR_BROKEN_PIPE) return size_t{0};
      return core::Unexpected(win::CallError("read pipe", err));
    }
    // A zero-byte write on the other side is no end of stream.
    if (got > 0 || want == 0) return static_cast<size_t>(got);
  }
}

core::Error WritePipe(PipeEnd end, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD done = 0;
    if (!::WriteFile(end, p, chunk, &done, nullptr))
      return win::CallError("write pipe", ::GetLastError());
    p += done;
    size -= done;
  }
  return core::Error();
}

void ClosePipe(PipeEnd end) {
  if (end != nullptr && end != INVALID_HANDLE_VALUE) ::CloseHandle(end);
}

}  // namespace kelmoria::platform
