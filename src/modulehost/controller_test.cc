/*
 * Checks the controller's start, rollback and stop against the exact sequence of calls, and the
 * registry's refusals. Within a test, the fake modules and the recording RPC manager write to the
 * same Journal, so module calls and handler registrations form a single ordered list that can be
 * compared whole. The fakes ignore the bus and the config, which lets the tests pass null for
 * both. An Error counts as true when it holds a failure, so ASSERT_FALSE on one means success.
 */
#include "modulehost/controller.h"

#include <gtest/gtest.h>

#include <mutex>

#include "modulehost/config_module.h"

namespace kelmoria::modulehost {
namespace {

// What happened, in order, across modules and the handler registry.
struct Journal {
  // Taken by Add alone; the tests read and clear the events directly, once the call under test has
  // returned.
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

// The controller's cast to RpcHandlerProvider succeeds for every instance, so handlers_ decides by
// an empty or filled table whether anything gets registered.
class FakeModule : public core::Module, public core::RpcHandlerProvider {
 public:
  FakeModule(std::string name, Journal& j, bool fail_start = false, bool handlers = false)
      : name_(std::move(name)), j_(j), fail_start_(fail_start), handlers_(handlers) {}
  std::string Name() const override { return name_; }
  core::Error Start(const core::Context&, const std::string& name,
                    std::shared_ptr<core::MessageBus>,
                    std::shared_ptr<const core::AgentConfigInterface>,
                    std::shared_ptr<core::RpcManagerInterface>) override {
    // Journaled before the result is chosen, so a failing start still leaves its "start" entry.
    j_.Add("start " + name);
    return fail_start_ ? core::Error("boom") : core::Error();
  }
  core::Error Stop() override {
    j_.Add("stop " + name_);
    return core::Error();
  }
  core::RpcHandlerTable GetRpcHandlers() override {
    if (!handlers_) return {};
    // Null handlers are enough, because RecordingRpc ignores the handler argument and nothing here
    // invokes one.
    return {{"actions.v1.core", {{"m1", nullptr}, {"m2", nullptr}}}};
  }

 private:
  std::string name_;
  Journal& j_;
  bool fail_start_;
  bool handlers_;
};

// Contains two core::Module bases, one through each parent, since neither inherits it virtually.
// The forwarding overrides make both behave alike, and a conversion to core::Module has to name
// the parent it goes through.
class FakeConfigModule : public FakeModule, public ConfigModule {
 public:
  using FakeModule::FakeModule;
  std::string Name() const override { return FakeModule::Name(); }
  core::Error Start(const core::Context& c, const std::string& n,
                    std::shared_ptr<core::MessageBus> b,
                    std::shared_ptr<const core::AgentConfigInterface> a,
                    std::shared_ptr<core::RpcManagerInterface> r) override {
    return FakeModule::Start(c, n, b, a, r);
  }
  core::Error Stop() override { return FakeModule::Stop(); }
  core::Error SetPluginVersion(const std::string&, const std::string&) override {
    return core::Error();
  }
  core::Error StartWithVersion(const core::Context& c, const std::string& n,
                               std::shared_ptr<core::MessageBus> b,
                               std::shared_ptr<const core::AgentConfigInterface> a,
                               std::shared_ptr<core::RpcManagerInterface> r,
                               const std::string& v) override {
    // Set nowhere else, so the stored value shows that the controller came through this entry
    // point and not through Start.
    version = v;
    return FakeModule::Start(c, n, b, a, r);
  }
  std::string version;
};

// Records handler registrations; fails the registration of one method.
class RecordingRpc : public core::RpcManagerInterface {
 public:
  RecordingRpc(Journal& j, std::string fail_method = "") : j_(j), fail_(std::move(fail_method)) {}
  core::RpcResult HandleBusRequest(const core::RpcRequest&) override { return {}; }
  void HandlePluginResponse(const std::string&, const plugin::v1::RpcCall&) override {}
  core::Error RegisterModuleHandler(const std::string& id, const std::string& ex,
                                    const std::string& m, core::RpcHandlerFunc) override {
    // A refusal returns before journaling, so the refused method leaves no "register" entry.
    if (m == fail_) return core::Error("refused");
    j_.Add("register " + id + " " + ex + " " + m);
    return core::Error();
  }
  core::Error RegisterPluginHandler(const std::string&, const std::string&, const std::string&,
                                    bool) override {
    return core::Error();
  }
  core::PluginStreamHandlePtr RegisterPluginStream(
      const std::string&, std::shared_ptr<core::PluginRpcStream>) override {
    return nullptr;
  }
  void SetPluginStopReason(const std::string&, const std::string&) override {}
  core::Error UnregisterModuleHandler(const std::string& id, const std::string& ex,
                                      const std::string& m) override {
    // Accepts methods that were never registered, so a needless unregistration shows up in the
    // journal rather than as an error.
    j_.Add("unregister " + id + " " + ex + " " + m);
    return core::Error();
  }
  void UnregisterPluginHandler(const std::string&) override {}
  bool UnregisterPluginStream(const std::string&, uint64_t) override { return false; }

 private:
  Journal& j_;
  std::string fail_;
};

// Names(2) yields "agent-core:m1" and "agent-core:m2", in ascending order.
std::vector<std::string> Names(int n) {
  std::vector<std::string> v;
  for (int i = 1; i <= n; ++i) v.push_back("agent-core:m" + std::to_string(i));
  return v;
}

TEST(ControllerTest, FailedFourthModuleRollsBackInReverseAndIsNotStopped) {
  Journal j;
  Registry reg;
  for (int i = 1; i <= 5; ++i) {
    ASSERT_FALSE(
        reg.Register(std::make_shared<FakeModule>("agent-core:m" + std::to_string(i), j, i == 4)));
  }
  // The stop order is ascending as well, so a descending sequence in the journal can only come
  // from the rollback walking the start order backwards.
  Controller c(nullptr, std::make_shared<RecordingRpc>(j), nullptr, "1.0", reg, Names(5), Names(5));
  core::Error err = c.StartModules(core::Context());
  EXPECT_EQ(err.Message(), "failed to start module agent-core:m4: boom");
  // m4 has a start entry but no stop, because its Start failed; m5 is never reached. The three
  // modules before m4 are stopped from the last to the first.
  EXPECT_EQ(j.events, (std::vector<std::string>{"start agent-core:m1", "start agent-core:m2",
                                                "start agent-core:m3", "start agent-core:m4",
                                                "stop agent-core:m3", "stop agent-core:m2",
                                                "stop agent-core:m1"}));
  j.events.clear();
  c.StopModules();  // the roll-back emptied the active set
  EXPECT_TRUE(j.events.empty());
}

// Here m2 starts successfully and fails only when its second handler is refused, so unlike a
// module whose Start failed it must be stopped itself, ahead of m1.
TEST(ControllerTest, HandlerRegistrationFailureStopsTheModuleToo) {
  Journal j;
  Registry reg;
  ASSERT_FALSE(reg.Register(std::make_shared<FakeModule>("agent-core:m1", j)));
  ASSERT_FALSE(reg.Register(std::make_shared<FakeModule>("agent-core:m2", j, false, true)));
  Controller c(nullptr, std::make_shared<RecordingRpc>(j, "m2"), nullptr, "1.0", reg, Names(2),
               Names(2));
  core::Error err = c.StartModules(core::Context());
  EXPECT_EQ(err.Message(),
            "failed to register RPC handler for module='agent-core:m2' exchange='actions.v1.core' "
            "method='m2': "
            "refused");
  // Method m1 is registered and m2 refused, yet both are unregistered, since the cleanup walks the
  // full table. Only then does module m2 stop, followed by the rollback of module m1.
  EXPECT_EQ(j.events,
            (std::vector<std::string>{"start agent-core:m1", "start agent-core:m2",
                                      "register module.agent-core:m2 actions.v1.core m1",
                                      "unregister module.agent-core:m2 actions.v1.core m1",
                                      "unregister module.agent-core:m2 actions.v1.core m2",
                                      "stop agent-core:m2", "stop agent-core:m1"}));
}

TEST(ControllerTest, StopFollowsStopOrderAndUnregistersFirst) {
  Journal j;
  Registry reg;
  ASSERT_FALSE(reg.Register(std::make_shared<FakeModule>("agent-core:m1", j)));
  ASSERT_FALSE(reg.Register(std::make_shared<FakeModule>("agent-core:m2", j, false, true)));
  ASSERT_FALSE(reg.Register(std::make_shared<FakeModule>("agent-core:m3", j)));
  // Start m1, m2, m3 (m1 listed twice); stop m2 first, then m3; m1 is not in
  // the stop order and stays untouched.
  Controller c(nullptr, std::make_shared<RecordingRpc>(j), nullptr, "1.0", reg,
               {"agent-core:m1", "agent-core:m2", "agent-core:m1", "agent-core:m3"},
               {"agent-core:m2", "agent-core:m3"});
  // Succeeds although m1 is listed twice: the repeat is skipped with a warning and the loop goes
  // on to m3.
  ASSERT_FALSE(c.StartModules(core::Context()));
  j.events.clear();
  c.StopModules();
  // Both handlers of m2 are withdrawn before it stops. m3 offers an empty table, so it goes
  // straight to its stop.
  EXPECT_EQ(j.events,
            (std::vector<std::string>{"unregister module.agent-core:m2 actions.v1.core m1",
                                      "unregister module.agent-core:m2 actions.v1.core m2",
                                      "stop agent-core:m2", "stop agent-core:m3"}));
}

TEST(ControllerTest, ConfigModuleStartsWithVersionOnly) {
  Journal j;
  Registry reg;
  auto cfg = std::make_shared<FakeConfigModule>("agent-core:config-module", j);
  // The cast picks the core::Module base inside ConfigModule; passing cfg directly would be
  // ambiguous between the two bases.
  ASSERT_FALSE(reg.Register(std::static_pointer_cast<ConfigModule>(cfg)));
  Controller c(nullptr, std::make_shared<RecordingRpc>(j), nullptr, "2.5.1", reg,
               {"agent-core:config-module"}, {"agent-core:config-module"});
  ASSERT_FALSE(c.StartModules(core::Context()));
  EXPECT_EQ(cfg->version, "2.5.1");

  Registry reg2;
  // A plain FakeModule under the reserved name: the controller selects the versioned start by
  // name, so the cast to ConfigModule fails and Start is not tried instead.
  ASSERT_FALSE(reg2.Register(std::make_shared<FakeModule>("agent-core:config-module", j)));
  Controller c2(nullptr, std::make_shared<RecordingRpc>(j), nullptr, "2.5.1", reg2,
                {"agent-core:config-module"}, {"agent-core:config-module"});
  // The inner error about the missing method passes through the ordinary start failure path, which
  // adds the "failed to start module" prefix.
  EXPECT_EQ(c2.StartModules(core::Context()).Message(),
            "failed to start module agent-core:config-module: module 'agent-core:config-module' "
            "does not implement "
            "required StartWithVersion method");
}

// Names are looked up one by one as the start proceeds, not checked beforehand, so m1 is already
// running when m2 turns out to be unregistered and has to be stopped again.
TEST(ControllerTest, MissingModuleFailsAndRollsBack) {
  Journal j;
  Registry reg;
  ASSERT_FALSE(reg.Register(std::make_shared<FakeModule>("agent-core:m1", j)));
  Controller c(nullptr, std::make_shared<RecordingRpc>(j), nullptr, "1", reg, Names(2), Names(2));
  EXPECT_EQ(c.StartModules(core::Context()).Message(),
            "required module 'agent-core:m2' not registered");
  EXPECT_EQ(j.events, (std::vector<std::string>{"start agent-core:m1", "stop agent-core:m1"}));
}

TEST(RegistryTest, RejectsEmptyAndDuplicateNames) {
  Journal j;
  Registry reg;
  EXPECT_EQ(reg.Register(std::make_shared<FakeModule>("", j)).Message(),
            "module name cannot be empty");
  EXPECT_FALSE(reg.Register(std::make_shared<FakeModule>("agent-core:x", j)));
  // A second, distinct object under the same name is refused; the name alone decides, and the
  // first module stays registered.
  EXPECT_EQ(reg.Register(std::make_shared<FakeModule>("agent-core:x", j)).Message(),
            "module already registered: agent-core:x");
  EXPECT_NE(reg.Get("agent-core:x"), nullptr);
  EXPECT_EQ(reg.Get("agent-core:y"), nullptr);
}

TEST(OrdersTest, StopOrderIsNotReversedStartOrder) {
  const auto& stop = DefaultStopOrder();
  // Gives the index of a name in the stop order; a name that is not listed would give the list's
  // size, 10.
  auto pos = [&](const char* n) { return std::find(stop.begin(), stop.end(), n) - stop.begin(); };
  // The start order also has plugin-runtime before signal-relay, so a plain reversal would put
  // them the other way round and fail here.
  EXPECT_LT(pos("agent-core:plugin-runtime"), pos("agent-core:signal-relay"));
  // The two sizes must move together: a module listed only for starting would be left running by
  // StopModules.
  EXPECT_EQ(DefaultStartOrder().size(), 10u);
  EXPECT_EQ(stop.size(), 10u);
}

}  // namespace
}  // namespace kelmoria::modulehost
