// How the process's memory allocator is set up, once, at the start.
//
// Thread-unsafe: call first in main, before any thread starts (an allocator
// setting made later reaches only part of the process).
#ifndef KELMORIA_PLATFORM_PROCESS_MEMORY_H_
#define KELMORIA_PLATFORM_PROCESS_MEMORY_H_

namespace kelmoria::platform {

// The agent runs many threads (its own, gRPC's and nng's) that mostly
// wait. The GNU C library gives threads that allocate arenas of their own,
// up to eight per core, and each arena keeps what it once held; so the
// threads share two. Elsewhere (Windows' process heap) nothing is changed.
void LimitAllocatorArenas();

}  // namespace kelmoria::platform

#endif  // KELMORIA_PLATFORM_PROCESS_MEMORY_H_
