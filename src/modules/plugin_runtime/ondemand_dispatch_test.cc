// The on-demand dispatcher on a real bus, with the runtime behind hooks:
// frames it refuses, the bounded worker pool under a flood, the not-ready
// stop, and an instance another start left behind.
#include "modules/plugin_runtime/ondemand_dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/testing/bus_test_support.h"
#include "bus/v1/bus.h"
#include "bus/v1/envelope.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;

class OnDemandDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus::v1::Bus::Options options;
    options.address_prefix = bus::testing::UniquePrefix();
    bus_ = *bus::v1::Bus::NewBus(&config_, options);
    ASSERT_FALSE(bus_->Serve("demo.v1.control", [this](const core::RpcRequest& r) {
      std::lock_guard lock(mu_);
      forwarded_.push_back(r);
      forwards_.Add();
      return core::RpcResult::Ok("");
    }));
    hooks_.routable = [this](const std::string&) { return running_.load(); };
    hooks_.start = [this](const std::string& name) -> core::Result<std::string> {
      starts_.Add();
      release_start_.Wait();
      running_ = true;
      // Announced before the start returns, as a quick plugin does.
      EXPECT_FALSE(bus_->Publish("plugin.v1.event", "ready." + name + ".Ab12Cd34",
                                 name + ".Ab12Cd34", {}, ""));
      return name + ".Ab12Cd34";
    };
    hooks_.stop = [](const std::string&, const std::string&) { return core::Error(); };
  }
  void TearDown() override {
    stop_.Close();
    tasks_.JoinAll();
    dispatcher_.reset();
    bus_->Close();
  }
  void StartDispatcher(OnDemandDispatcher::Options o = {}) {
    dispatcher_ = std::make_unique<OnDemandDispatcher>(
        bus_, core::Context(), stop_, hooks_, logging::NewModuleLogger("test"), o);
    dispatcher_->Start(tasks_);
    ASSERT_TRUE(logs_->WaitFor("on-demand handler ready"));
  }
  void Publish(const std::string& topic) {
    ASSERT_FALSE(bus_->Publish(kOnDemandExchange, topic, "test", {}, "payload"));
  }

  bus::testing::ScopedLogCapture logs_;
  bus::testing::StaticConfig config_;
  std::shared_ptr<bus::v1::Bus> bus_;
  OnDemandDispatcher::Hooks hooks_;
  std::atomic<bool> running_{false};
  bus::testing::Counter starts_;
  bus::testing::Counter forwards_;
  core::Signal release_start_;
  core::Signal stop_;
  std::mutex mu_;  // guards forwarded_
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

// Two workers and a queue of two: with both workers held by a start, two
// more frames wait and the rest are dropped and counted; what was taken is
// delivered once the start ends.
TEST_F(OnDemandDispatchTest, AFloodBeyondThePoolIsDroppedAndCounted) {
  OnDemandDispatcher::Options o;
  o.workers = 2;
  o.queue_capacity = 2;
  StartDispatcher(o);
  Publish("collect_demo");
  Publish("collect_demo");
  ASSERT_TRUE(starts_.WaitFor(1, 20s));
  // The second worker waits on the first one's start.
  auto waiting = [&] {
    return logs_->Count("plugin start in progress, waiting for ready") +
           logs_->Count("plugin is already being started, waiting");
  };
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       waiting() < 1 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(waiting(), 1u);
  for (int i = 0; i < 8; ++i) Publish("collect_demo");
  ASSERT_TRUE(logs_->WaitFor("on-demand message dropped", 6, 20s));
  EXPECT_EQ(dispatcher_->Dropped(), 6u);
  EXPECT_EQ(logs_->Find("on-demand message dropped").back().Text("dropped_total"), "6");
  release_start_.Close();
  ASSERT_TRUE(forwards_.WaitFor(4, 20s));
  EXPECT_EQ(starts_.Get(), 1);
  EXPECT_EQ(dispatcher_->Dropped(), 6u);
}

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
    running_ = true;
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
