// The on-demand dispatcher on a real bus, with the runtime behind hooks:
// frames it refuses, a never-ready plugin beside a ready one, the bounds
// on what waits, the not-ready stop, and an instance another start left
// behind.
#include "modules/plugin_runtime/ondemand_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus/testing/bus_test_support.h"
#include "bus/v1/bus.h"
#include "bus/v1/envelope.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;

// Plugins "demo", "lazy" and "slow" serve their control exchanges. A start
// announces readiness before it returns, as a quick plugin does; a plugin
// in `held_` is held in its start until `release_start_` closes, and one in
// `never_ready_` registers but never announces readiness. The readiness
// bound runs on `clock_`, which only the test moves.
class OnDemandDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus::v1::Bus::Options options;
    options.address_prefix = bus::testing::UniquePrefix();
    bus_ = *bus::v1::Bus::NewBus(&config_, options);
    for (const char* plugin : {"demo", "lazy", "slow"}) {
      ASSERT_FALSE(
          bus_->Serve(std::string(plugin) + ".v1.control", [this](const core::RpcRequest& r) {
            std::lock_guard lock(mu_);
            forwarded_.push_back(r);
            forwards_.Add();
            return core::RpcResult::Ok("");
          }));
    }
    hooks_.routable = [this](const std::string& name) {
      std::lock_guard lock(mu_);
      return running_.count(name) > 0;
    };
    hooks_.start = [this](const std::string& name) -> core::Result<std::string> {
      {
        std::lock_guard lock(mu_);
        started_.push_back(name);
      }
      starts_.Add();
      if (held_.count(name)) release_start_.Wait();
      const std::string id = name + ".Ab12Cd34";
      if (never_ready_.count(name)) return id;
      MarkRunning(name);
      EXPECT_FALSE(bus_->Publish("plugin.v1.event", "ready." + id, id, {}, ""));
      return id;
    };
    hooks_.stop = [this](const std::string& id, const std::string& reason) {
      {
        std::lock_guard lock(mu_);
        stops_.emplace_back(id, reason);
      }
      stopped_.Add();
      return core::Error();
    };
  }
  void TearDown() override {
    release_start_.Close();
    stop_.Close();
    tasks_.JoinAll();
    dispatcher_.reset();
    (void)bus_->Close();
  }
  void StartDispatcher(OnDemandDispatcher::Options o = {}) {
    o.clock = &clock_;
    dispatcher_ = std::make_unique<OnDemandDispatcher>(bus_, core::Context(), stop_, hooks_,
                                                       logging::NewModuleLogger("test"), o);
    dispatcher_->Start(tasks_);
  }
  void Publish(const std::string& topic, const std::string& payload = "payload") {
    ASSERT_FALSE(bus_->Publish(kOnDemandExchange, topic, "test", {}, payload));
  }
  void MarkRunning(const std::string& name) {
    std::lock_guard lock(mu_);
    running_.insert(name);
  }
  int StartsOf(const std::string& name) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(started_.begin(), started_.end(), name));
  }
  // The payloads forwarded to the plugin, in the order they arrived.
  std::vector<std::string> ForwardedTo(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : forwarded_) {
      if (r.exchange == name + ".v1.control") out.push_back(r.payload);
    }
    return out;
  }

  bus::testing::ScopedLogCapture logs_;
  bus::testing::StaticConfig config_;
  std::shared_ptr<bus::v1::Bus> bus_;
  core::FakeClock clock_;
  OnDemandDispatcher::Hooks hooks_;
  std::set<std::string> held_;         // set before the dispatcher starts
  std::set<std::string> never_ready_;  // likewise
  bus::testing::Counter starts_;
  bus::testing::Counter forwards_;
  bus::testing::Counter stopped_;
  core::Signal release_start_;
  core::Signal stop_;
  std::mutex mu_;  // guards running_, started_, stops_ and forwarded_
  std::set<std::string> running_;
  std::vector<std::string> started_;
  std::vector<std::pair<std::string, std::string>> stops_;  // instance id, reason
  std::vector<core::RpcRequest> forwarded_;
  core::TaskGroup tasks_;
  std::unique_ptr<OnDemandDispatcher> dispatcher_;
};

TEST_F(OnDemandDispatchTest, RefusedFramesStartNothing) {
  release_start_.Close();
  StartDispatcher();
  auto frame = [](const std::string& topic, std::string_view envelope) {
    return topic + "\n" + std::string(envelope);
  };
  auto good_envelope = *bus::v1::CreateAndMarshalEnvelope("test", {}, "p");
  struct Case {
    std::string frame;
    const char* reason;
  } cases[] = {
      {"no separator at all", "message framing separator is missing"},
      {frame("collect_demo", "\xff\xff\xff"), "message envelope is invalid"},
      {frame("", good_envelope), "message topic is invalid"},
      {frame("collect", good_envelope), "message topic is invalid"},
      {frame("_demo", good_envelope), "message topic is invalid"},
      {frame("collect_", good_envelope), "message topic is invalid"},
      {frame("run_script_executor", good_envelope), "message topic is invalid"},
  };
  for (const auto& c : cases) {
    logs_->Take();
    dispatcher_->HandleMessage(c.frame);
    auto rejected = logs_->Find("on-demand message rejected");
    ASSERT_EQ(rejected.size(), 1u) << c.frame;
    EXPECT_EQ(rejected[0].Text("reason"), c.reason) << c.frame;
  }
  EXPECT_EQ(logs_->Find("on-demand message rejected")[0].Text("topic"), "run_script_executor");
  EXPECT_EQ(starts_.Get(), 0);
  EXPECT_EQ(forwards_.Get(), 0);
}

// A plugin that registers and never becomes ready keeps its commands in
// its readiness wait, and only them: a command for a ready plugin published
// behind twenty of them is delivered while the fake clock stands before the
// never-ready plugin's bound. At the bound the one start of the twenty is
// stopped, and all twenty share its failure.
TEST_F(OnDemandDispatchTest, ANeverReadyPluginHoldsUpOnlyItsOwnCommands) {
  never_ready_ = {"lazy"};
  const core::Clock::MonoTime t0 = clock_.SteadyNow();
  StartDispatcher();
  for (int i = 0; i < 20; ++i) Publish("collect_lazy", "lazy-" + std::to_string(i));
  // The never-ready plugin is in its readiness wait before the other's
  // command is sent.
  ASSERT_TRUE(clock_.WaitForSleeperUntil(t0 + 30s, 20s));
  Publish("collect_demo", "demo-0");

  ASSERT_TRUE(forwards_.WaitFor(1, 20s))
      << "the ready plugin's command waited for the other's bound";
  EXPECT_EQ(clock_.SteadyNow(), t0);
  EXPECT_EQ(ForwardedTo("demo"), std::vector<std::string>{"demo-0"});
  EXPECT_EQ(StartsOf("lazy"), 1);
  EXPECT_EQ(logs_->Count("failed to ensure plugin is running"), 0u);

  clock_.Advance(30s);
  ASSERT_TRUE(stopped_.WaitFor(1, 20s));
  stop_.Close();
  tasks_.JoinAll();
  EXPECT_EQ(stops_, (std::vector<std::pair<std::string, std::string>>{{"lazy.Ab12Cd34", "error"}}));
  EXPECT_EQ(StartsOf("lazy"), 1);
  auto failed = logs_->Find("failed to ensure plugin is running");
  EXPECT_EQ(failed.size(), 20u);
  for (const auto& r : failed) EXPECT_EQ(r.Text("plugin"), "lazy");
  EXPECT_TRUE(ForwardedTo("lazy").empty());
  EXPECT_EQ(dispatcher_->Counts().dropped, 0u);
}

// The bounds on what waits: with the held plugins' starts in flight, a
// flood beyond a bound is refused, counted and logged with its plugin and
// topic, and a last command is still taken. What was taken arrives, in
// order, once the starts end, each plugin started once.
struct BoundCase {
  const char* name;
  size_t plugin_queue_capacity;
  size_t max_busy_plugins;
  std::vector<std::string> held;  // each sent one command first
  std::string flood_topic;
  int flood;
  uint64_t refused;
  const char* reason;
  std::pair<const char*, const char*> bound;  // the refusal's bound attribute
  std::string last_topic;
  std::map<std::string, size_t> delivered;  // per plugin, after the release
};

class OnDemandBoundTest : public OnDemandDispatchTest,
                          public ::testing::WithParamInterface<BoundCase> {};

TEST_P(OnDemandBoundTest, CommandsBeyondTheBoundAreRefusedAndLoggedWithPluginAndTopic) {
  const BoundCase& c = GetParam();
  held_ = std::set<std::string>(c.held.begin(), c.held.end());
  OnDemandDispatcher::Options o;
  o.plugin_queue_capacity = c.plugin_queue_capacity;
  o.max_busy_plugins = c.max_busy_plugins;
  StartDispatcher(o);

  int sent = 0;
  auto send = [&](const std::string& topic) {
    Publish(topic, topic + "-" + std::to_string(sent++));
  };
  for (size_t i = 0; i < c.held.size(); ++i) {
    send("collect_" + c.held[i]);
    ASSERT_TRUE(starts_.WaitFor(static_cast<int>(i) + 1, 20s));  // its task holds it
  }
  for (int i = 0; i < c.flood; ++i) send(c.flood_topic);
  // Every frame of the flood has been looked at while the held starts still
  // hold their plugins; only then may the starts end and make room.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       dispatcher_->Counts().dropped < c.refused && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(dispatcher_->Counts().dropped, c.refused);
  send(c.last_topic);
  release_start_.Close();
  size_t total = 0;
  for (const auto& [plugin, n] : c.delivered) total += n;
  ASSERT_TRUE(forwards_.WaitFor(static_cast<int>(total), 20s));

  EXPECT_EQ(dispatcher_->Counts().dropped, c.refused);
  auto refused = logs_->Find("on-demand message dropped");
  ASSERT_EQ(refused.size(), c.refused);
  for (const auto& r : refused) {
    EXPECT_EQ(r.Text("reason"), c.reason);
    EXPECT_EQ(r.Text("topic"), c.flood_topic);
    EXPECT_EQ(r.Text("plugin"), ParseTopic(c.flood_topic)->plugin_name);
    EXPECT_EQ(r.Text(c.bound.first), c.bound.second);
  }
  auto number = [](const std::string& p) { return std::stoi(p.substr(p.rfind('-') + 1)); };
  for (const auto& [plugin, n] : c.delivered) {
    auto payloads = ForwardedTo(plugin);
    EXPECT_EQ(payloads.size(), n) << plugin;
    for (size_t i = 1; i < payloads.size(); ++i) {
      EXPECT_LT(number(payloads[i - 1]), number(payloads[i])) << plugin << ": out of order";
    }
    EXPECT_EQ(StartsOf(plugin), 1) << plugin;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, OnDemandBoundTest,
    ::testing::Values(BoundCase{"PluginQueue",
                                4,
                                32,
                                {"lazy"},
                                "collect_lazy",
                                9,
                                5,
                                "the plugin's on-demand queue is full",
                                {"queue_capacity", "4"},
                                "collect_demo",
                                {{"lazy", 5}, {"demo", 1}}},
                      BoundCase{"BusyPlugins",
                                128,
                                2,
                                {"lazy", "slow"},
                                "collect_demo",
                                3,
                                3,
                                "too many plugins have on-demand commands waiting",
                                {"plugin_limit", "2"},
                                "collect_lazy",
                                {{"lazy", 2}, {"slow", 1}}}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

TEST_F(OnDemandDispatchTest, AnAnnouncedStartFailureStopsTheInstanceWithReasonError) {
  std::vector<std::pair<std::string, std::string>> stops;
  hooks_.stop = [&](const std::string& id, const std::string& reason) {
    stops.emplace_back(id, reason);
    return core::Error("process would not end");
  };
  hooks_.start = [this](const std::string& name) -> core::Result<std::string> {
    starts_.Add();
    // Announced before the start returns: the wait must still see it.
    EXPECT_FALSE(bus_->Publish("plugin.v1.event", "startfailed." + name + ".Ab12Cd34",
                               name + ".Ab12Cd34", {}, ""));
    return name + ".Ab12Cd34";
  };
  StartDispatcher();
  core::Error err = dispatcher_->EnsurePluginRunning("demo");
  EXPECT_TRUE(err.Is(ErrPluginSignaledStartFailure())) << err.Message();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0], (std::pair<std::string, std::string>{"demo.Ab12Cd34", "error"}));
  EXPECT_EQ(logs_->Count("plugin registered but failed to become ready, stopping instance"), 1u);
  auto cleanup = logs_->Find("not-ready plugin cleanup incomplete");
  ASSERT_EQ(cleanup.size(), 1u);
  EXPECT_EQ(cleanup[0].Text("instance_id"), "demo.Ab12Cd34");
  EXPECT_EQ(forwards_.Get(), 0);
}

// Another start of the name ran first and left a routable instance: the
// start reports it with an empty id, and the command goes to that instance
// without a readiness wait (its readiness was announced before we looked).
TEST_F(OnDemandDispatchTest, AnInstanceLeftByAnotherStartIsUsedWithoutAReadinessWait) {
  hooks_.start = [this](const std::string&) -> core::Result<std::string> {
    starts_.Add();
    MarkRunning("demo");
    return std::string();
  };
  std::atomic<bool> stopped{false};
  hooks_.stop = [&](const std::string&, const std::string&) {
    stopped = true;
    return core::Error();
  };
  OnDemandDispatcher::Options o;
  o.ready_timeout = std::chrono::hours(1);
  StartDispatcher(o);
  Publish("collect_demo");
  ASSERT_TRUE(forwards_.WaitFor(1, 20s));
  EXPECT_EQ(starts_.Get(), 1);
  EXPECT_FALSE(stopped);
  EXPECT_EQ(logs_->Count("failed to ensure plugin is running"), 0u);
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
