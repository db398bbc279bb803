#include "platform/std_streams.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace kelmoria::platform {

// A service starts without standard handles. The C runtime's descriptors
// 0-2 are then unattached, and a descriptor opened later could take one of
// their numbers; both the system handles and the descriptors get NUL.
void EnsureStandardStreams() {
  constexpr DWORD kWhich[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd <= 2; ++fd) {
    HANDLE h = ::GetStdHandle(kWhich[fd]);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
      HANDLE nul =
          ::CreateFileW(L"NUL", fd == 0 ? GENERIC_READ : GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
      if (nul == INVALID_HANDLE_VALUE) return;
      ::SetStdHandle(kWhich[fd], nul);
    }
    if (::_get_osfhandle(fd) == -1 || ::_get_osfhandle(fd) == -2) {
      const int nul_fd = ::_open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
      if (nul_fd < 0) return;
      if (nul_fd != fd) {
        ::_dup2(nul_fd, fd);
        ::_close(nul_fd);
      }
    }
  }
}

}  // namespace kelmoria::platform
