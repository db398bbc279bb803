// The handlers when the configuration store refuses writes: this binary
// never loads the store, so every Set fails.
#include <gtest/gtest.h>

#include <string>

#include "modules/agent_config/lifecycle_handler.h"
#include "modules/agent_config/plugins_handler.h"
#include "modules/agent_config/power_events_handler.h"
#include "modules/agent_config/runtime_handler.h"

namespace kelmoria::modules::agent_config {
namespace {

// Runs four configuration handlers against a store that was never loaded and checks that Apply
// reports the refused write. Each case pairs a handler with a document it accepts and the start of
// the expected message. The plugins handler also carries a callback, which must not fire when its
// write failed.
TEST(StoreFailureTest, ApplyNamesTheKeyThatCouldNotBeWritten) {
  PluginsHandler plugins;
  bool notified = false;
  plugins.OnApplied = [&] { notified = true; };
  RuntimeHandler runtime;
  PowerEventsHandler power;
  LifecycleHandler lifecycle;
  const std::string not_loaded = ": config not loaded - call Load() first";
  struct Case {
    configsync::Handler* handler;
    std::string doc;
    std::string prefix;  // the key may be any of the type's keys
  };
  const Case cases[] = {
      {&plugins, R"({"autostart":["database"]})", "overlay agent.plugins"},
      {&runtime,
       R"({"heartbeat_interval_seconds":30,"plugin_start_timeout_seconds":60,"rpc_default_timeout_seconds":10,)"
       R"("manifest_interval_seconds":330,"manifest_connect_jitter_seconds":60})",
       "overlay agent."},
      {&power,
       R"({"sleep":{},"suspend":{},"hibernate":{},"resume":{},"screen_off":{},"screen_on":{}})",
       "overlay power_events."},
      {&lifecycle,
       R"({"interactive-session":{"deferral_cap_seconds":0,"stop_grace_seconds":60},)"
       R"("job":{"deferral_cap_seconds":900,"stop_grace_seconds":60},)"
       R"("critical-job":{"deferral_cap_seconds":14400,"stop_grace_seconds":60}})",
       "overlay plugin_lifecycle."},
  };
  for (const auto& c : cases) {
    // The document must pass first, so that the failure below can come from the store and not from
    // the input.
    ASSERT_FALSE(c.handler->Validate(c.doc)) << c.handler->Type();
    std::string msg = c.handler->Apply(c.doc).Message();
    // Checking both ends leaves the key open: "overlay agent.heartbeat_interval_seconds: config
    // not loaded - call Load() first" passes for the runtime handler.
    EXPECT_TRUE(msg.starts_with(c.prefix) && msg.ends_with(not_loaded))
        << c.handler->Type() << " -> " << msg;
  }
  EXPECT_FALSE(notified);
}

}  // namespace
}  // namespace kelmoria::modules::agent_config
