// The plugin manager's autostart and roster reconciliation against the real
// plugin runtime and real plugin processes.
#include "modules/plugin_manager/plugin_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "actions.pb.h"
#include "bus/testing/bus_test_support.h"
#include "bus/testing/forwarding_bus.h"
#include "config/testing/testing_util.h"
#include "modules/plugin_runtime/testing/testing_util.h"
#include "plugincontrol/names.h"

namespace kelmoria::modules::plugin_manager {
namespace {

using namespace std::chrono_literals;
using plugin_runtime::testing::Harness;
using plugin_runtime::testing::PluginPackage;
using plugin_runtime::testing::RegisteringBehaviour;

// No repository is reachable and no checker runs: what happens is the
// autostart and the reconciliation alone.
const char kQuietSettings[] =
    "agent.plugin_manifest_url = https://127.0.0.1:1/plugins/kelmoria-repo-index.yaml\n"
    "agent.plugin_upgrade_before_start = skip\n"
    "agent.plugin_check_interval = skip\n"
    "agent.plugin_upgrade_after_start = skip\n";

// A test plugin providing `provides` and requiring `requires_list`.
PluginPackage Plugin(const std::string& name, const std::string& requires_list = "[]",
                     const std::string& provides = "") {
  return PluginPackage(name)
      .WithBehaviour(RegisteringBehaviour(name))
      .WithManifest("schema_version: 2\nplugin_name: " + name +
                    "\nplugin_version: 1.0.0\nplatform: " + std::string(buildinfo::PlatformKey()) +
                    "\nstart_mode: autostart\nentrypoint: plugin\nprovides: [" +
                    (provides.empty() ? name : provides) + "]\nrequires: " + requires_list +
                    "\nfiles:\n  - {name: plugin, role: entrypoint}\n");
}

// The plugin names of the runtime's "starting." events, in order.
std::vector<std::string> Starts(Harness& h) {
  std::vector<std::string> out;
  for (const auto& t : h.events().Topics()) {
    if (t.rfind("starting.", 0) == 0) out.push_back(t.substr(9, t.find('.', 9) - 9));
  }
  return out;
}

// The plugin manager's bus, counting the ordered starts it sends.
class OrderedStartsBus : public bus::testing::ForwardingBus {
 public:
  using ForwardingBus::ForwardingBus;
  core::RpcResult Request(const std::string& e, const std::string& m, const std::string& s,
                          core::Metadata md, std::string_view p,
                          std::chrono::nanoseconds t) override {
    if (e == plugincontrol::kExchange && m == plugincontrol::kMethodStartAllOrdered) sent.Add();
    return ForwardingBus::Request(e, m, s, std::move(md), p, t);
  }
  bus::testing::Counter sent;
};

bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<std::string> Plugins(::kelmoria::config::testing::LogCapture& logs,
                                 const std::string& message) {
  std::vector<std::string> out;
  for (const auto& r : logs->Find(message)) out.push_back(r.Attr("plugin"));
  return out;
}

// Every "autostart.begin" starts the resolvable roster plugins in capability
// order with one request; every plugin left out is reported by its reason.
TEST(PluginManagerTest, AutostartStartsTheRosterInCapabilityOrder) {
  ::kelmoria::config::testing::LogCapture logs;
  Harness h({}, kQuietSettings);
  ASSERT_FALSE(h.StartRuntime());
  h.Install(Plugin("web", "[storage]"));
  h.Install(Plugin("db", "[]", "storage"));
  h.Install(Plugin("orphan", "[ledger]"));
  h.Install(Plugin("ping", "[pong]"));
  h.Install(Plugin("pong", "[ping]"));
  h.Install(Plugin("halfway").Incomplete());

  auto settings = std::make_shared<::kelmoria::config::AgentConfig>(*h.settings());
  settings->plugins = {"web", "orphan", "missing", "ping", "db", "halfway", "pong", "../x"};
  auto bus = std::make_shared<OrderedStartsBus>(h.shared_bus());
  PluginManagerModule manager;
  ASSERT_FALSE(manager.Start(core::Context(), manager.Name(), bus, settings, nullptr));

  ASSERT_FALSE(
      h.bus().Publish("plugin.v1.event", "autostart.begin", "core", {}, "all_modules_ready"));
  // web is the last of the order; what is logged of the selection came
  // before the request.
  ASSERT_TRUE(h.events().WaitForPrefix("ready.web."));
  // The plugin's event and the runtime's travel apart.
  ASSERT_TRUE(h.events().WaitForPrefix("starting.web."));
  EXPECT_EQ(Starts(h), (std::vector<std::string>{"db", "web"}));
  EXPECT_EQ(Plugins(logs, "plugin not selected for startup"),
            (std::vector<std::string>{"../x", "halfway", "missing"}));
  EXPECT_EQ(Plugins(logs, "plugin not started because dependency is unavailable"),
            (std::vector<std::string>{"orphan", "ping", "pong"}));
  EXPECT_EQ(logs->Count("circular dependency detected"), 1u);

  // A second sequence (after a resume, say) asks for the same order; the
  // runtime finds both running and starts nothing.
  ASSERT_FALSE(h.bus().Publish("plugin.v1.event", "autostart.begin", "agent-core:power-events", {},
                               "power_resume"));
  // The sequence sends its request under the reconcile lock and logs its
  // outcome before it lets go of it.
  ASSERT_TRUE(bus->sent.WaitFor(2, 30s));
  { core::MutexLock done(manager.reconcile_mu()); }
  EXPECT_EQ(logs->Count("autostart complete"), 2u);
  EXPECT_EQ(Starts(h), (std::vector<std::string>{"db", "web"}));
  EXPECT_EQ(h.runtime().RunningInstances().size(), 2u);
  EXPECT_EQ(logs->Count("autostart sequence failed"), 0u);
  (void)manager.Stop();
}

// A roster change reaches the running plugins through the reconcile pass:
// a plugin taken off the roster is stopped, one put on it is started.
TEST(PluginManagerTest, RosterChangesStartAndStopPlugins) {
  ::kelmoria::config::testing::LogCapture logs;
  Harness h({}, kQuietSettings);
  ASSERT_FALSE(h.StartRuntime());
  for (const char* name : {"alpha", "beta", "gamma"}) h.Install(Plugin(name));

  auto settings = std::make_shared<::kelmoria::config::AgentConfig>(*h.settings());
  settings->plugins = {"alpha", "beta"};
  std::mutex mu;  // guards live
  std::vector<std::string> live = settings->plugins;
  PluginManagerModule manager;
  manager.SetRosterSource([&] {
    std::lock_guard lock(mu);
    return live;
  });
  ASSERT_FALSE(manager.Start(core::Context(), manager.Name(), h.shared_bus(), settings, nullptr));
  ASSERT_FALSE(h.bus().Publish("plugin.v1.event", "autostart.begin", "core", {}, ""));
  ASSERT_TRUE(h.events().WaitForPrefix("ready.alpha."));
  ASSERT_TRUE(h.events().WaitForPrefix("ready.beta."));

  {
    std::lock_guard lock(mu);
    live = {"alpha", "gamma"};
  }
  ASSERT_FALSE(
      h.bus().Publish("plugin.v1.event", "autostart.changed", "agent-core:agent-config", {}, ""));
  EXPECT_TRUE(h.events().WaitForPrefix("ready.gamma."));
  // Logged before the stop it asks for.
  ASSERT_TRUE(h.events().WaitForPrefix("stopped.beta."));
  EXPECT_EQ(Plugins(logs, "stopping delisted autostart plugin"), std::vector<std::string>{"beta"});
  EXPECT_EQ(Plugins(logs, "starting missing autostart plugins").size(), 1u);
  // The pass goes on although no repository answered.
  EXPECT_EQ(logs->Count("plugin upgrade check failed"), 1u);
  std::vector<std::string> running;
  for (const auto& i : h.runtime().RunningInstances()) running.push_back(i.plugin_name);
  std::sort(running.begin(), running.end());
  EXPECT_EQ(running, (std::vector<std::string>{"alpha", "gamma"}));
  // beta is forgotten once its stop has returned.
  const std::set<std::string> tracked = {"alpha", "gamma"};
  EXPECT_TRUE(WaitUntil([&] { return manager.reconciler()->Tracked() == tracked; }));
  (void)manager.Stop();
}

// The module serves "discover_plugin_updates" for the actions plugin only;
// with its repository out of reach the answer is a result naming that.
TEST(PluginManagerTest, UpdateDiscoveryIsServedToTheActionsPluginOnly) {
  Harness h({}, kQuietSettings);
  auto settings = std::make_shared<::kelmoria::config::AgentConfig>(*h.settings());
  settings->plugins = {"alpha"};
  // A key of its own, so the fetch is tried whatever key the build carries.
  PluginManagerOptions options;
  options.public_key = std::string(32, 'k');
  PluginManagerModule manager(options);
  ASSERT_FALSE(manager.Start(core::Context(), manager.Name(), h.shared_bus(), settings, nullptr));
  auto table = manager.GetRpcHandlers();
  ASSERT_TRUE(table.contains("actions.v1.core"));
  ASSERT_TRUE(table["actions.v1.core"].contains("discover_plugin_updates"));
  auto& handler = table["actions.v1.core"]["discover_plugin_updates"];

  actions::v1::PluginUpdateDiscoveryRequest req;
  req.set_protocol_version("v1");
  req.set_action_execution_id("exec-7");
  core::RpcResult refused = handler(core::RpcRequest{
      "actions.v1.core", "discover_plugin_updates", "alpha.Ab12Cd34", {}, req.SerializeAsString()});
  EXPECT_EQ(refused.error.Message(),
            R"(unauthorized plugin update discovery caller "alpha.Ab12Cd34")");

  core::RpcResult served = handler(core::RpcRequest{"actions.v1.core",
                                                    "discover_plugin_updates",
                                                    "actions.Ab12Cd34",
                                                    {},
                                                    req.SerializeAsString()});
  ASSERT_FALSE(served.error) << served.error.Message();
  actions::v1::PluginUpdateDiscoveryResult result;
  ASSERT_TRUE(result.ParseFromString(served.payload));
  EXPECT_EQ(result.action_execution_id(), "exec-7");
  EXPECT_EQ(result.failure().stable_code(), "repository_catalog_unavailable");
  EXPECT_EQ(result.plugins_size(), 0);
  (void)manager.Stop();
}

}  // namespace
}  // namespace kelmoria::modules::plugin_manager
