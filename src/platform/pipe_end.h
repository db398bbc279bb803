// One end of an anonymous pipe as the platform hands it out (ChildProcess's
// *Pipe calls): a descriptor on POSIX systems, a HANDLE on Windows.
//
// PipeEnd is a plain alias, not a wrapper, so that code written for Linux
// that keeps the int it gets (poll, eventfd wake-ups, non-blocking reads)
// builds unchanged there. Code meant for both builds uses PipeEnd,
// kNoPipeEnd and the three calls below. Windows anonymous pipes have no
// overlapped or non-blocking mode: a reader owns a thread that blocks in
// ReadPipe and is woken by the other end closing (the child exiting closes
// its ends). Each call may be used from any thread on distinct ends; one
// end is read (or written) by one thread at a time, and closed once.
#ifndef KELMORIA_PLATFORM_PIPE_END_H_
#define KELMORIA_PLATFORM_PIPE_END_H_

#include <cstddef>

#include "core/error.h"

namespace kelmoria::platform {

#ifdef _WIN32
using PipeEnd = void*;  // HANDLE, without pulling <windows.h> into every caller
inline const PipeEnd kNoPipeEnd = nullptr;
#else
using PipeEnd = int;
inline constexpr PipeEnd kNoPipeEnd = -1;
#endif

// Blocks until some bytes arrive; 0 at the end of the stream (the writer
// closed its end), never 0 otherwise. "read pipe: <reason>" on failure.
core::Result<size_t> ReadPipe(PipeEnd end, void* buf, size_t size);
// Writes all of `data` or fails ("write pipe: <reason>"; a reader that has
// gone is a failure; on POSIX systems that holds once IgnoreSigpipe ran).
core::Error WritePipe(PipeEnd end, const void* data, size_t size);
// Closes `end`; kNoPipeEnd is ignored.
void ClosePipe(PipeEnd end);

}  // namespace kelmoria::platform

#endif  // KELMORIA_PLATFORM_PIPE_END_H_
