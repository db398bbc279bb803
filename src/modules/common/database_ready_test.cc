// The database-ready listener on a real bus: only the "database" plugin's
// own readiness reaches the callback.
#include "modules/common/database_ready.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

#ifdef __linux__
// Whether a thread of this process carries `name`, as a process list shows.
bool ThreadRuns(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) return true;
  }
  return false;
}

bool WaitUntil(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The receive waits with no deadline, so only the context's end can reach
// it: the listener's task must end with the context, before any Stop.
TEST(DatabaseReadyListenerTest, TheTaskEndsWithItsContext) {
  bus::testing::StaticConfig settings(10);
  auto made = bus::v1::Bus::NewBus(&settings, {.address_prefix = bus::testing::UniquePrefix()});
  ASSERT_TRUE(made);
  std::shared_ptr<core::MessageBus> bus = *made;
  struct Case {
    const char* name;
    bool cancel_before_start;
  } cases[] = {{"dbr-cancel-late", false}, {"dbr-cancel-soon", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = core::WithCancel(core::Context());
    if (c.cancel_before_start) cancel();
    DatabaseReadyListener listener(logging::Logger(std::make_shared<testsupport::LogRecorder<>>()));
    ASSERT_FALSE(listener.Start(
        ctx, *bus, [](const std::string&) {}, c.name));
    if (!c.cancel_before_start) {
      ASSERT_TRUE(WaitUntil([&] { return ThreadRuns(c.name); }));
      cancel();
    }
    EXPECT_TRUE(WaitUntil([&] { return !ThreadRuns(c.name); }));
  }
  bus->Close();
}
#endif

}  // namespace
}  // namespace kelmoria::modules
