// The database-ready listener on a real bus: only the "database" plugin's
// own readiness reaches the callback.
#include "modules/common/database_ready.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/testing/bus_test_support.h"
#include "bus/v1/bus.h"
#include "bus/v1/envelope.h"
#include "testsupport/log_capture.h"

namespace kelmoria::modules {
namespace {

using namespace std::chrono_literals;

TEST(DatabaseReadyListenerTest, OnlyTheDatabasePluginsOwnReadinessReachesTheCallback) {
  bus::testing::StaticConfig settings(10);
  auto made = bus::v1::Bus::NewBus(&settings, {.address_prefix = bus::testing::UniquePrefix()});
  ASSERT_TRUE(made);
  std::shared_ptr<core::MessageBus> bus = *made;

  std::mutex mu;  // guards topics
  std::condition_variable cv;
  std::vector<std::string> topics;
  DatabaseReadyListener listener(logging::Logger(std::make_shared<testsupport::LogRecorder<>>()));
  ASSERT_FALSE(listener.Start(core::Context(), *bus, [&](const std::string& frame) {
    auto parts = bus::v1::SplitFrame(frame);
    std::lock_guard lock(mu);
    topics.push_back(parts ? std::string(parts->topic) : "<no topic>");
    cv.notify_all();
  }));

  // Plugins whose names only begin with "database" say ready first.
  for (const char* source :
       {"database-tools.Ab12cd34", "databases.Cd34ef56", "database_x.Ef56ab12"}) {
    ASSERT_FALSE(bus->Publish("plugin.v1.event", std::string("ready.") + source, source, {}, ""));
  }
  ASSERT_FALSE(
      bus->Publish("plugin.v1.event", "ready.database.Db12cd34", "database.Db12cd34", {}, ""));
  {
    // One subscription delivers in order: once the database's frame is in,
    // every earlier frame was handed over or dropped.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !topics.empty(); }));
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return topics.back() == "ready.database.Db12cd34"; }))
        << ::testing::PrintToString(topics);
    EXPECT_EQ(topics, std::vector<std::string>{"ready.database.Db12cd34"});
  }
  listener.Stop();
  bus->Close();
}

}  // namespace
}  // namespace kelmoria::modules
