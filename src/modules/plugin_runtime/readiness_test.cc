// The readiness wait on a real bus: the pre-subscription, exact topic
// matching, the announced start failure, and the four ways a wait ends
// early (its bound on a fake clock, the module's stop, the module's
// context, a closed socket).
#include "modules/plugin_runtime/readiness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "bus/testing/bus_test_support.h"
#include "bus/v1/bus.h"
#include "bus/v1/envelope.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;

// The near-miss topic "startfailed.database.Ab12Cd34x" in the first test has this id as its
// prefix, so a prefix match would take it for this instance.
constexpr char kId[] = "database.Ab12Cd34";

class ReadinessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus::v1::Bus::Options options;
    options.address_prefix = bus::testing::UniquePrefix();
    bus_ = *bus::v1::Bus::NewBus(&config_, options);
    NewWaiter();
  }
  // A waiter of a fresh module: its own context and stop signal.
  void NewWaiter() {
    // The old waiter goes first because its destructor joins its tasks. Assigning the new one
    // directly would build it while the old bound timer might still sleep on the shared clock.
    waiter_.reset();
    stop_ = core::Signal();
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    ReadinessWaiter::Options o;
    // The 30 s bound passes only when a test advances this clock, so a slow machine cannot time a
    // wait out.
    o.clock = &clock_;
    waiter_ =
        std::make_unique<ReadinessWaiter>(bus_, ctx_, stop_, logging::NewModuleLogger("test"), o);
  }
  void TearDown() override {
    // Destroying the waiter joins its tasks, among them a close started by CloseSocketNonBlocking,
    // while the bus is still open.
    waiter_.reset();
    (void)bus_->Close();
  }
  void Announce(const std::string& topic, const std::string& payload = "",
                const core::Metadata& meta = {}) {
    // kId is passed even when the topic names another instance, so a wait must turn those
    // announcements down by topic. The assertion is false-on-success because an Error tests true
    // when it holds one.
    ASSERT_FALSE(bus_->Publish("plugin.v1.event", topic, kId, meta, payload));
  }
  // The wait's outcome, run on a task of its own so the test can act on it.
  std::future<core::Error> WaitAsync(core::BusSocketPtr socket) {
    // The launch policy forces a separate thread; a deferred call would not start until the future
    // is waited on. The socket is captured by value so that the wait holds its own reference.
    return std::async(std::launch::async,
                      [this, socket] { return waiter_->WaitOnSocket(socket, kId); });
  }
  static core::Error Get(std::future<core::Error>& f) {
    // These 20 s are real time, unrelated to the fake clock.
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  }

  bus::testing::StaticConfig config_;
  std::shared_ptr<bus::v1::Bus> bus_;
  // Declared before waiter_ because the waiter keeps a pointer to it and members are destroyed in
  // reverse order.
  core::FakeClock clock_;
  core::Signal stop_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::unique_ptr<ReadinessWaiter> waiter_;
};

// Three announcements queue up in the subscription before the wait starts. The wait must pass over
// the first two, one for another id and one for a longer id, and succeed on the third.
TEST_F(ReadinessTest, AnnouncementsMadeDuringTheStartAreCaughtAndMatchedExactly) {
  bus::testing::ScopedLogCapture logs;
  auto socket = waiter_->PreSubscribe();
  ASSERT_TRUE(socket);
  // Published before the wait begins, as a plugin may while its start runs.
  Announce("ready.database.Old00000");
  Announce("startfailed.database.Ab12Cd34x");
  Announce(
      std::string("ready.") + kId,
      R"({"plugin_instance_id":"database.Ab12Cd34","plugin_name":"database","topic_interests":[)"
      R"({"exchange":"inventory.v1.event","topic":"scan","mode":"subscribe"}]})");
  EXPECT_FALSE(waiter_->WaitOnSocket(*socket, kId));
  auto info = logs->Find("plugin registered message handlers");
  ASSERT_EQ(info.size(), 1u);
  // One entry in the payload's topic_interests gives a count of 1, logged next to one "topic
  // interest" line.
  EXPECT_EQ(info[0].Text("handler_count"), "1");
  EXPECT_EQ(logs->Find("topic interest").at(0).Text("exchange"), "inventory.v1.event");
  waiter_->CloseSocketNonBlocking(*socket);
}

TEST_F(ReadinessTest, AnnouncedStartFailure) {
  auto socket = *waiter_->PreSubscribe();
  Announce(std::string("startfailed.") + kId, "", {{"error", "no database file"}});
  core::Error err = waiter_->WaitOnSocket(socket, kId);
  // The message names only the instance; the "error" metadata text does not appear in it.
  EXPECT_EQ(err.Message(), "plugin database.Ab12Cd34 failed to start");
  // The message differs from the sentinel's own text, so callers have to use Is rather than
  // compare strings.
  EXPECT_TRUE(err.Is(ErrPluginSignaledStartFailure()));
  (void)socket->Close();
}

// Each case acts on a wait running on another thread. The clock and socket cases first wait for
// the bound's timer to sleep. The context and stop cases need no such step, since a cancelled
// context and a closed signal stay that way even if the wait starts later.
TEST_F(ReadinessTest, WaysAWaitEndsEarly) {
  struct Case {
    const char* what;
    std::function<void(const core::BusSocketPtr&)> act;
    const char* error;
  } cases[] = {
      {"the bound passes on the clock",
       [&](const core::BusSocketPtr&) {
         // Advancing before the timer sleeps could let the wait take its bound from the already
         // advanced clock, at 60 s instead of 30 s, and it would then not end.
         ASSERT_TRUE(clock_.WaitForSleepers(1));
         clock_.Advance(30s);
       },
       "timeout waiting for plugin database.Ab12Cd34 to become ready"},
      {"the socket is closed",
       [&](const core::BusSocketPtr& s) {
         // The bound's timer sleeps once the wait has set up its socket.
         ASSERT_TRUE(clock_.WaitForSleepers(1));
         (void)s->Close();
       },
       "interrupted while waiting for plugin ready"},
      {"the module context ends", [&](const core::BusSocketPtr&) { cancel_(); },
       "timeout waiting for plugin database.Ab12Cd34 to become ready"},
      {"the module stops", [&](const core::BusSocketPtr&) { stop_.Close(); }, "module stopping"},
  };
  for (const auto& c : cases) {
    NewWaiter();  // joins the previous waiter's tasks, its bound timer included
    // A leftover sleeper would satisfy WaitForSleepers(1) before the new wait had set its own
    // timer.
    ASSERT_EQ(clock_.Sleepers(), 0) << c.what;
    auto socket = *waiter_->PreSubscribe();
    auto outcome = WaitAsync(socket);
    c.act(socket);
    core::Error err = Get(outcome);
    EXPECT_EQ(err.Message(), c.error) << c.what;
    (void)socket->Close();
  }
  // With both the stop and the context ended, the stop must win: the result is the "module
  // stopping" sentinel, not the timeout text.
  stop_.Close();
  cancel_();
  EXPECT_TRUE(waiter_->WaitForPluginReady(kId).SameAs(ErrModuleStopping()))
      << "a stopped module waits no more";
}

// The clock is not advanced here, so the bound cannot end the wait; an announcement has to. One
// published before the subscription exists is lost, hence the repeats, with wait_for pausing 20 ms
// between them.
TEST_F(ReadinessTest, OwnSubscription) {
  auto outcome = std::async(std::launch::async, [&] { return waiter_->WaitForPluginReady(kId); });
  // The wait subscribes on its own; announce until it has heard.
  while (outcome.wait_for(20ms) != std::future_status::ready) Announce(std::string("ready.") + kId);
  EXPECT_FALSE(outcome.get());
}

// Frames and errors handed out in order; then receive time-outs.
class ScriptedSocket : public core::BusSocket {
 public:
  explicit ScriptedSocket(std::deque<core::Result<std::string>> script)
      : script_(std::move(script)) {}
  // Never blocks: once the script runs out, each call reports a receive time-out at once, so no
  // Close is needed to release a receive.
  core::Result<std::string> Recv() override {
    // The waiter receives on tasks of its own group, not on the test's thread, so the script is
    // locked.
    std::lock_guard lock(mu_);
    if (script_.empty()) return core::Unexpected(core::ErrRecvTimeout());
    auto r = std::move(script_.front());
    script_.pop_front();
    return r;
  }
  core::Error Send(std::string_view) override { return core::Error(); }
  core::Error SetRecvDeadline(std::chrono::nanoseconds) override { return core::Error(); }
  core::Error SetSendDeadline(std::chrono::nanoseconds) override { return core::Error(); }
  core::Error Close() override { return core::Error(); }

 private:
  std::mutex mu_;
  std::deque<core::Result<std::string>> script_;
};

// The wait must survive a receive error, a time-out and a frame without a newline after the topic.
// The last frame has the right topic but an envelope that does not decode, and it still counts as
// ready.
TEST_F(ReadinessTest, ReceiveErrorsAndAnUndecodableReadyEnvelope) {
  bus::testing::ScopedLogCapture logs;
  auto socket = std::make_shared<ScriptedSocket>(std::deque<core::Result<std::string>>{
      core::Unexpected(core::Error("connection reset")),
      core::Unexpected(core::ErrRecvTimeout()),
      std::string("no separator at all"),
      std::string("ready.") + kId + "\n\xff\xff\xff",
  });
  EXPECT_FALSE(waiter_->WaitOnSocket(socket, kId));
  // Two receives fail but one line is expected: the connection error is logged, the plain time-out
  // is not.
  EXPECT_EQ(logs->Count("error receiving plugin event"), 1u);
  EXPECT_EQ(logs->Count("plugin readiness details unavailable"), 1u);
  EXPECT_EQ(logs->Count("ready event has no payload"), 1u);
}

TEST(TopicInterestLogTest, PayloadForms) {
  // Nesting this deep would exhaust the stack of a parser that recurses per level; the payload
  // must be refused like any other text that is not JSON.
  const size_t levels = 200'000;
  const std::string deep =
      R"({"topic_interests":[)" + std::string(levels, '[') + std::string(levels, ']') + "]}";
  struct Case {
    std::string payload;
    const char* message;
  } cases[] = {
      {"", "ready event has no payload"},
      {"plain text", "ready payload is not json, skipping topic interest parsing"},
      {R"({"topic_interests":"all"})",
       "ready payload is not json, skipping topic interest parsing"},
      {R"({"plugin_name":"database"})", "plugin registered no topic interests"},
      {R"({"topic_interests":[{"exchange":"a.v1.b","topic":"t","mode":"m"},{"exchange":"c.v1.d"}]})",
       "plugin registered message handlers"},
      {deep, "ready payload is not json, skipping topic interest parsing"},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters because the deeply nested payload runs to over 400,000.
    SCOPED_TRACE(c.payload.substr(0, 60));
    bus::testing::ScopedLogCapture logs;
    LogTopicInterests(logging::DefaultLogger(), kId, c.payload);
    ASSERT_FALSE(logs->Entries().empty());
    // The summary must be the first entry; lines for single interests may only follow it.
    EXPECT_EQ(logs->Entries().front().message, c.message);
  }
  bus::testing::ScopedLogCapture logs;
  LogTopicInterests(
      logging::DefaultLogger(), kId,
      R"({"topic_interests":[{"exchange":"a.v1.b","topic":"t","mode":"m"},{"exchange":"c.v1.d"}]})");
  auto lines = logs->Find("topic interest");
  ASSERT_EQ(lines.size(), 2u);
  // The index counts from 0, so the second interest is 1. Its missing "topic" is logged as empty
  // text instead of dropping the entry.
  EXPECT_EQ(lines[1].Text("index"), "1");
  EXPECT_EQ(lines[1].Text("exchange"), "c.v1.d");
  EXPECT_EQ(lines[1].Text("topic"), "");
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
