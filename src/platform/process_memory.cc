#include "platform/process_memory.h"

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
