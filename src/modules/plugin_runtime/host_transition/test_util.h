// Shared pieces of the host-transition tests: identities, receipts and the
// check of a receipt's plugin outcomes.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_HOST_TRANSITION_TEST_UTIL_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_HOST_TRANSITION_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "actions.pb.h"
#include "actionsproto/receipt.h"
#include "modules/plugin_runtime/host_transition/receipt_store.h"

namespace kelmoria::modules::plugin_runtime::host_transition {

// Builds fixed identities and checks receipts row by row for tests. TestIdentity varies only the
// transition id, so two calls with the same id give equal fields. ExpectPlugins compares by
// position: row 0 must match plugins(0), and a reordered receipt fails even with the same plugins.
// A size mismatch ends the helper before any indexing, but ASSERT_EQ returns only from this
// function, so the calling test goes on; later mismatches are all reported. The name check is
// labelled with the index, the others with the expected name. A null failure_code needs its own
// branch because a string cannot be compared with a null pointer; other codes compare by text.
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

// One plugin's expected outcomes, in receipt order.
struct PluginRow {
  const char* name;
  actions::PluginPreparationOutcome preparation;
  actions::PluginRestorationOutcome restoration;
  uint32_t preparation_order, restoration_order;
  // The failure's stable code; none expects the outcome to carry no failure.
  const char* failure_code = nullptr;
};

inline void ExpectPlugins(const actions::HostTransitionReceipt& r,
                          const std::vector<PluginRow>& rows) {
  ASSERT_EQ(r.plugins_size(), static_cast<int>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& o = r.plugins(static_cast<int>(i));
    EXPECT_EQ(o.plugin_name(), rows[i].name) << i;
    EXPECT_EQ(o.preparation(), rows[i].preparation) << rows[i].name;
    EXPECT_EQ(o.restoration(), rows[i].restoration) << rows[i].name;
    EXPECT_EQ(o.preparation_order(), rows[i].preparation_order) << rows[i].name;
    EXPECT_EQ(o.restoration_order(), rows[i].restoration_order) << rows[i].name;
    if (rows[i].failure_code == nullptr) {
      EXPECT_FALSE(o.has_failure()) << rows[i].name;
    } else {
      EXPECT_EQ(o.failure().stable_code(), rows[i].failure_code) << rows[i].name;
    }
  }
}

}  // namespace kelmoria::modules::plugin_runtime::host_transition

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_HOST_TRANSITION_TEST_UTIL_H_
