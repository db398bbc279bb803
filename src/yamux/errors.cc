/*
 * Defines each yamux error as a function returning a reference to one shared object, built on the
 * first call, so callers in different files compare against the same value.
 */
#include "yamux/errors.h"

namespace kelmoria::yamux {

// The object is allocated once and never deleted, so the reference stays valid even while static
// destructors run at exit. A function-local static also makes concurrent first calls safe.
#define KELMORIA_YAMUX_SENTINEL(name, text)              \
  const core::Error& name() {                            \
    static const core::Error* e = new core::Error(text); \
    return *e;                                           \
  }

KELMORIA_YAMUX_SENTINEL(ErrSessionShutdown, "session shutdown")
KELMORIA_YAMUX_SENTINEL(ErrStreamClosed, "stream closed")
KELMORIA_YAMUX_SENTINEL(ErrStreamReset, "connection reset")
KELMORIA_YAMUX_SENTINEL(ErrTimeout, "i/o deadline reached")
KELMORIA_YAMUX_SENTINEL(ErrRemoteGoAway, "remote end is not accepting connections")
KELMORIA_YAMUX_SENTINEL(ErrLocalGoAway, "session is going away")
KELMORIA_YAMUX_SENTINEL(ErrConnectionWriteTimeout, "connection write timeout")
KELMORIA_YAMUX_SENTINEL(ErrKeepAliveTimeout, "keepalive timeout")
KELMORIA_YAMUX_SENTINEL(ErrStreamOpenTimeout, "stream open timed out")
KELMORIA_YAMUX_SENTINEL(ErrStreamsExhausted, "streams exhausted")
KELMORIA_YAMUX_SENTINEL(ErrPeerClosed, "connection closed by peer")
KELMORIA_YAMUX_SENTINEL(ErrProtocol, "protocol error")
KELMORIA_YAMUX_SENTINEL(ErrWouldBlock, "would block")

#undef KELMORIA_YAMUX_SENTINEL

}  // namespace kelmoria::yamux
