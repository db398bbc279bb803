#include "platform/process_memory.h"

// <cstdlib> brings the C library's feature header, which is what defines
// __GLIBC__; without a C library header first the test below is false even
// on the GNU C library.
#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kelmoria::platform {

void LimitAllocatorArenas() {
#ifdef __GLIBC__
  // Two, not one: the threads that do carry the load (a busy plugin's
  // relay and gateway calls beside the bus's) need not all queue on one
  // arena's lock. A failure leaves the default, which works.
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace kelmoria::platform
