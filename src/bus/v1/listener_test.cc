// The listener on real bus sockets: order, the task's life, stops against
// handlers and frames, and the error paths.
#include "bus/v1/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/testing/bus_test_support.h"
#include "bus/testing/forwarding_bus.h"
#include "bus/v1/bus.h"
#include "bus/v1/envelope.h"
#include "bus/v1/socket.h"
#include "core/thread_name.h"
#include "testsupport/latch.h"

namespace kelmoria::bus::v1 {
namespace {

using namespace std::chrono_literals;
using testing::Counter;
using testing::StaticConfig;

// Threads of this process that carry `name`; -1 where the system does not
// list them.
int ThreadsNamed(const std::string& name) {
#ifdef __linux__
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) ++n;
  }
  return n;
#else
  (void)name;
  return -1;
#endif
}

// Waits until no thread carries `name` (or the system cannot tell).
bool NoThreadNamedWithin(const std::string& name, std::chrono::seconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (ThreadsNamed(name) > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StaticConfig config(10);
    auto bus = Bus::NewBus(&config, {.address_prefix = testing::UniquePrefix()});
    ASSERT_TRUE(bus.has_value());
    bus_ = *bus;
  }
  void TearDown() override { (void)bus_->Close(); }

  core::BusSocketPtr Subscribe() {
    auto sub = bus_->Subscribe("test.v1.event", {"t"});
    EXPECT_TRUE(sub.has_value());
    return sub ? *sub : nullptr;
  }
  void Publish(const std::string& payload) {
    ASSERT_FALSE(bus_->Publish("test.v1.event", "t", "test", {}, payload));
  }
  static std::string PayloadOf(const std::string& frame) {
    auto parsed = ParseFrame(frame);
    return parsed ? parsed->envelope.payload : "<undecodable>";
  }

  std::shared_ptr<Bus> bus_;
};

// Frames reach the handler in the order they were published, on the named
// task, also while the handler holds up the queue past its limit; once all
// are handled the task is gone. A socket of another make (a test's
// stand-in) is served the same way by a receiving task.
TEST_F(ListenerTest, HandlesFramesInOrderOnANamedTaskThatLeavesWhenIdle) {
  // A held handler leaves room for the listener's queue and the socket's
  // own (which drops its oldest when full); a receiving task has only the
  // socket's.
  struct Case {
    const char* name;
    bool forwarded;
    int frames;
  };
  for (const Case& c :
       {Case{"lst-real", false, Listener::kMaxQueued + 100}, Case{"lst-forwarded", true, 100}}) {
    SCOPED_TRACE(c.name);
    const int kFrames = c.frames;
    std::mutex mu;
    std::vector<std::string> got;
    std::vector<std::string> names;
    Counter handled;
    testsupport::Latch release(1);
    core::BusSocketPtr sub = Subscribe();
    ASSERT_TRUE(sub);
    if (c.forwarded) sub = std::make_shared<testing::ForwardingSocket>(sub);
    Listener listener;
    ASSERT_FALSE(listener.Start(sub,
                                {.on_frame =
                                     [&](std::string frame) {
                                       if (handled.Get() == 0) release.Wait();
                                       {
                                         std::lock_guard lock(mu);
                                         got.push_back(PayloadOf(frame));
                                         names.push_back(core::CurrentThreadName());
                                       }
                                       handled.Add();
                                     }},
                                {.task_name = c.name}));
    for (int i = 0; i < kFrames; ++i) Publish(std::to_string(i));
    release.CountDown();
    ASSERT_TRUE(handled.WaitFor(kFrames));
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
      for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(got[i], std::to_string(i));
      }
      if (!names[0].empty()) {
        EXPECT_EQ(names[0], c.name);
      }
    }
    if (!c.forwarded) {
      EXPECT_TRUE(NoThreadNamedWithin(c.name));
    }
    // A frame after the quiet spell starts a task again.
    Publish("again");
    ASSERT_TRUE(handled.WaitFor(kFrames + 1));
    listener.Stop();
    std::lock_guard lock(mu);
    EXPECT_EQ(got.back(), "again");
  }
}

// Stop waits for the running handler, and no handler runs once it has
// returned; from inside a handler Stop does not wait for itself, and the
// frames behind that handler are never handled.
TEST_F(ListenerTest, StopWaitsForTheRunningHandlerAndDropsTheRest) {
  for (bool from_handler : {false, true}) {
    SCOPED_TRACE(from_handler ? "from the handler" : "from another task");
    std::atomic<int> handled{0};
    std::atomic<bool> finished{false};
    testsupport::Latch entered(1);
    testsupport::Latch release(1);
    auto listener = std::make_unique<Listener>();
    Listener* self = listener.get();
    ASSERT_FALSE(listener->Start(Subscribe(),
                                 {.on_frame =
                                      [&](std::string) {
                                        ++handled;
                                        if (from_handler) self->Stop();
                                        entered.CountDown();
                                        release.Wait();
                                        finished = true;
                                      }},
                                 {.task_name = "lst-stop"}));
    for (int i = 0; i < 5; ++i) Publish(std::to_string(i));
    entered.Wait();
    bool finished_at_stop = false;
    int handled_at_stop = 0;
    std::jthread stopper([&] {
      listener->Stop();
      finished_at_stop = finished;
      handled_at_stop = handled;
    });
    release.CountDown();
    stopper.join();
    EXPECT_TRUE(finished_at_stop);
    listener.reset();  // joins a task stopped from inside
    EXPECT_TRUE(finished);
    EXPECT_EQ(handled, handled_at_stop);
    if (from_handler) {
      EXPECT_EQ(handled, 1);
    }
  }
}

// A stop that meets a frame arriving, in every interleaving the scheduler
// gives: no hang, no handler after Stop returned, at most the one frame.
TEST_F(ListenerTest, StopRacingAFrameNeverHandlesAfterItReturns) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> handled{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> late{false};
    Listener listener;
    ASSERT_FALSE(listener.Start(Subscribe(),
                                {.on_frame =
                                     [&](std::string) {
                                       if (stopped) late = true;
                                       ++handled;
                                     }},
                                {.task_name = "lst-race"}));
    Publish("x");
    if (round % 2 == 1) std::this_thread::yield();
    listener.Stop();
    stopped = true;
    ASSERT_LE(handled, 1);
    ASSERT_FALSE(late);
  }
}

// A receive that fails goes to on_error and is tried again after the
// pause, on the listener's clock; a stop ends a pause at once. A close by
// anyone but Stop ends the listening with on_closed, after the frames
// that came before it.
TEST_F(ListenerTest, ReceiveErrorsPauseAndRetryAndAForeignCloseEndsTheListening) {
  {
    // A request socket that sent no request refuses every receive.
    auto req = OpenRequestSocket(0s);
    ASSERT_TRUE(req.has_value());
    testing::RecordingClock clock;
    Counter errors;
    std::mutex mu;
    std::vector<std::string> texts;
    Listener listener;
    ASSERT_FALSE(listener.Start(std::shared_ptr<NngSocket>(std::move(*req)),
                                {.on_frame = [](std::string) { ADD_FAILURE() << "a frame"; },
                                 .on_error =
                                     [&](const core::Error& err) {
                                       {
                                         std::lock_guard lock(mu);
                                         texts.push_back(err.Message());
                                       }
                                       errors.Add();
                                     }},
                                {.task_name = "lst-error", .clock = &clock}));
    ASSERT_TRUE(errors.WaitFor(3));
    listener.Stop();
    std::lock_guard lock(mu);
    EXPECT_EQ(texts[0], FromNng(NNG_ESTATE, NngOp::kRecv).Message());
    auto sleeps = clock.Sleeps();
    ASSERT_GE(sleeps.size(), 2u);
    for (auto d : sleeps) EXPECT_EQ(d, std::chrono::nanoseconds(1s));
  }
  {
    auto req = OpenRequestSocket(0s);
    ASSERT_TRUE(req.has_value());
    testsupport::Latch failed(1);
    Listener listener;
    ASSERT_FALSE(listener.Start(std::shared_ptr<NngSocket>(std::move(*req)),
                                {.on_frame = [](std::string) {},
                                 .on_error = [&](const core::Error&) { failed.CountDown(); }},
                                {.task_name = "lst-pause", .error_pause = 24h}));
    failed.Wait();
    listener.Stop();  // would wait the whole pause otherwise
  }
  {
    std::stop_source end;
    Counter handled;
    Counter closed;
    Listener listener;
    ASSERT_FALSE(listener.Start(
        Subscribe(),
        {.on_frame = [&](std::string) { handled.Add(); }, .on_closed = [&] { closed.Add(); }},
        {.task_name = "lst-closed", .also_stop = end.get_token()}));
    Publish("1");
    ASSERT_TRUE(handled.WaitFor(1));
    end.request_stop();
    ASSERT_TRUE(closed.WaitFor(1));
    EXPECT_TRUE(NoThreadNamedWithin("lst-closed"));
    listener.Stop();
    EXPECT_EQ(closed.Get(), 1);
    EXPECT_EQ(handled.Get(), 1);
  }
}

TEST_F(ListenerTest, StartTwiceIsRefused) {
  Listener listener;
  ASSERT_FALSE(listener.Start(Subscribe(), {.on_frame = [](std::string) {}}, {}));
  core::BusSocketPtr other = Subscribe();
  core::Error err = listener.Start(other, {.on_frame = [](std::string) {}}, {});
  EXPECT_EQ(err.Message(), "listener already started");
}

}  // namespace
}  // namespace kelmoria::bus::v1
