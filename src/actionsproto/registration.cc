// Registers "actions.proto" with the protocol-buffer runtime when the
// program starts, before any handler of the host-actions exchanges names
// one of its messages: asking for a descriptor links the file in and builds
// it in the generated pool.
#include "actions.pb.h"

namespace {

const bool kActionsSchemaRegistered = [] {
  kelmoria::actions::v1::HostTransitionReceipt::descriptor();
  return true;
}();

}  // namespace
