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
#include "core/thread_name.h"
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
  (void)bus->Close();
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

// A quiet listener holds no thread; a frame is handled on the named task,
// which leaves again. Once the context has ended no frame reaches the
// callback: a second listener that lives on sees the later frame, and by
// then the first would have had it too.
TEST(DatabaseReadyListenerTest, HoldsNoThreadWhileQuietAndEndsWithItsContext) {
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
    std::mutex mu;
    std::vector<std::string> threads;  // guarded by mu
    bus::testing::Counter handled;
    bus::testing::Counter control_handled;
    auto logger = logging::Logger(std::make_shared<testsupport::LogRecorder<>>());
    DatabaseReadyListener listener(logger);
    ASSERT_FALSE(listener.Start(
        ctx, *bus,
        [&](const std::string&) {
          {
            std::lock_guard lock(mu);
            threads.push_back(core::CurrentThreadName());
          }
          handled.Add();
        },
        c.name));
    DatabaseReadyListener control(logger);
    ASSERT_FALSE(control.Start(
        core::Context(), *bus, [&](const std::string&) { control_handled.Add(); }, "dbr-control"));
    int published = 0;
    if (!c.cancel_before_start) {
      EXPECT_FALSE(ThreadRuns(c.name));
      ASSERT_FALSE(
          bus->Publish("plugin.v1.event", "ready.database.Db12cd34", "database.Db12cd34", {}, ""));
      ++published;
      ASSERT_TRUE(handled.WaitFor(1));
      {
        std::lock_guard lock(mu);
        EXPECT_EQ(threads, std::vector<std::string>{c.name});
      }
      cancel();
    }
    ASSERT_FALSE(
        bus->Publish("plugin.v1.event", "ready.database.Ef56ab12", "database.Ef56ab12", {}, ""));
    ++published;
    ASSERT_TRUE(control_handled.WaitFor(published));
    EXPECT_TRUE(WaitUntil([&] { return !ThreadRuns(c.name); }));
    listener.Stop();
    EXPECT_EQ(handled.Get(), c.cancel_before_start ? 0 : 1);
  }
  (void)bus->Close();
}
#endif

}  // namespace
}  // namespace kelmoria::modules
