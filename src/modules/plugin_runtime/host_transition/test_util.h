// Shared pieces of the host-transition tests: identities and receipts.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_HOST_TRANSITION_TEST_UTIL_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_HOST_TRANSITION_TEST_UTIL_H_

#include <string>

#include "actions.pb.h"
#include "actionsproto/receipt.h"

namespace kelmoria::modules::plugin_runtime::host_transition {

inline actions::HostTransitionIdentity TestIdentity(const std::string& transition_id = "t-1") {
  actions::HostTransitionIdentity id;
  id.set_protocol_version("v1");
  id.set_transition_id(transition_id);
  id.set_action_execution_id("exec-1");
  id.set_action_type(actions::ACTION_TYPE_SYSTEM_REBOOT);
  id.set_canonical_intent_hash(std::string(32, '\x5a'));
  return id;
}

inline std::string Bytes(const actions::HostTransitionReceipt& r) {
  return actionsproto::EncodeReceipt(r);
}

}  // namespace kelmoria::modules::plugin_runtime::host_transition

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_HOST_TRANSITION_TEST_UTIL_H_
