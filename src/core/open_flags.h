// The flags every file descriptor the agent opens carries.
#ifndef KELMORIA_CORE_OPEN_FLAGS_H_
#define KELMORIA_CORE_OPEN_FLAGS_H_

#include <fcntl.h>

namespace kelmoria::core {

// Not inherited by child processes; on Windows also binary, so that bytes are
// written as given instead of newlines becoming CR LF.
#ifdef _WIN32
inline constexpr int kOpenPrivate = _O_NOINHERIT | _O_BINARY;
#else
inline constexpr int kOpenPrivate = O_CLOEXEC;
#endif

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_OPEN_FLAGS_H_
