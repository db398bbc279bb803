// The host-actions messages the core decodes: the host-transition requests
// and the plugin update discovery request that a plugin sends, and a
// stored receipt. A receipt that decodes must encode deterministically:
// the same bytes again after a decode of its own encoding. The first byte
// picks the message.
#include "actionsproto/receipt.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace v1 = kelmoria::actions::v1;
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      v1::HostTransitionPreparationRequest m;
      if (m.ParseFromString(bytes)) (void)m.identity().transition_id();
      break;
    }
    case 1: {
      v1::HostTransitionQueryRequest m;
      if (m.ParseFromString(bytes)) (void)m.identity().transition_id();
      break;
    }
    case 2: {
      v1::HostTransitionRestorationRequest m;
      if (m.ParseFromString(bytes)) (void)m.expected_receipt_revision();
      break;
    }
    case 3: {
      v1::PluginUpdateDiscoveryRequest m;
      if (m.ParseFromString(bytes)) (void)m.action_execution_id();
      break;
    }
    default: {
      v1::HostTransitionReceipt receipt;
      if (!receipt.ParseFromString(bytes)) break;
      const std::string encoded = kelmoria::actionsproto::EncodeReceipt(receipt);
      v1::HostTransitionReceipt again;
      if (!again.ParseFromString(encoded))
        kelmoria::fuzz::Fail("an encoded receipt does not decode");
      if (kelmoria::actionsproto::EncodeReceipt(again) != encoded)
        kelmoria::fuzz::Fail("receipt encoding is not deterministic");
      break;
    }
  }
  return 0;
}
