// Encoding of host-transition receipts. A receipt is stored and returned in
// deterministic form, so equal contents always give equal bytes and a stored
// receipt can be compared with a fresh one byte for byte. Pure functions;
// safe from any thread.
#ifndef KELMORIA_ACTIONSPROTO_RECEIPT_H_
#define KELMORIA_ACTIONSPROTO_RECEIPT_H_

#include <string>

#include "actions.pb.h"

namespace kelmoria::actionsproto {

namespace v1 = ::kelmoria::actions::v1;

// The deterministic wire form of `receipt`: fields in number order, unknown
// fields kept as decoded.
std::string EncodeReceipt(const v1::HostTransitionReceipt& receipt);

}  // namespace kelmoria::actionsproto

#endif  // KELMORIA_ACTIONSPROTO_RECEIPT_H_
