// Error values of the yamux session, matched by identity with Is().
#ifndef KELMORIA_YAMUX_ERRORS_H_
#define KELMORIA_YAMUX_ERRORS_H_

#include "core/error.h"

namespace kelmoria::yamux {

const core::Error& ErrSessionShutdown();         // "session shutdown"
const core::Error& ErrStreamClosed();            // "stream closed"
const core::Error& ErrStreamReset();             // "connection reset"
const core::Error& ErrTimeout();                 // "i/o deadline reached"
const core::Error& ErrRemoteGoAway();            // "remote end is not accepting connections"
const core::Error& ErrLocalGoAway();             // "session is going away"
const core::Error& ErrConnectionWriteTimeout();  // "connection write timeout"
const core::Error& ErrKeepAliveTimeout();        // "keepalive timeout"
const core::Error& ErrStreamOpenTimeout();       // "stream open timed out"
const core::Error& ErrStreamsExhausted();        // "streams exhausted"
const core::Error& ErrPeerClosed();              // "connection closed by peer"
// A non-blocking call found nothing to do.
const core::Error& ErrWouldBlock();  // "would block"
// Every violation of the wire protocol by the peer matches this one; the
// text names the violation ("invalid protocol version", ...).
const core::Error& ErrProtocol();  // "protocol error"

}  // namespace kelmoria::yamux

#endif  // KELMORIA_YAMUX_ERRORS_H_
