/*
 * Runs the notifier's sends against a served exchange on an in-process bus, so encoding, error
 * wrapping and retries are checked without a real gateway plugin. A test sets how many requests
 * fail with FailFirst, sends through a notifier from Notifier(), then reads what the handler
 * recorded through Requests(). The handler and the test body share requests_ and failures_ under
 * mu_. Pauses go to a clock that only records them or to a fake one, so a full back-off of
 * 2+4+8+16 = 30 s costs no real time.
 */
#include "modules/power_events/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "bus/v1/bus.h"
#include "testsupport/log_capture.h"
#include "testsupport/static_agent_config.h"

namespace kelmoria::modules::power_events {
namespace {

using namespace std::chrono_literals;

// Wall time fixed by the test; SleepFor records the pause and returns at
// once unless stopped.
class PauseRecordingClock : public core::Clock {
 public:
  // The non-zero 123 ms show that the sub-second part survives encoding: the message must carry
  // 1700000000 s and 123000000 ns.
  WallTime Now() const override { return WallTime(std::chrono::milliseconds(1700000000123)); }
  MonoTime SteadyNow() const override { return core::RealClock().SteadyNow(); }
  // The pause is recorded even when a stop is already requested; the result, false on a stop,
  // tells the caller whether to go on.
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::lock_guard lock(mu_);
    pauses_.push_back(d);
    return !stop.stop_requested();
  }
  std::vector<std::chrono::nanoseconds> Pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }

 private:
  mutable std::mutex mu_;  // guards pauses_
  std::vector<std::chrono::nanoseconds> pauses_;
};

// A real bus whose "api.v1.rpc" stands in for the gateway plugin: it fails
// the first `failures` requests and records what arrived.
class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus::v1::Bus::Options options;
    options.address_prefix = "inproc://power-notifier-test/";
    bus_ = *bus::v1::Bus::NewBus(&config_, options);
    ASSERT_FALSE(bus_->Serve(kNotifyExchange, [this](const core::RpcRequest& r) {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      // The current request is already in requests_ here: with failures_ = 2, requests 1 and 2
      // fail and the third, 3 <= 2 being false, succeeds.
      if (static_cast<int>(requests_.size()) <= failures_)
        return core::RpcResult::Fail(core::Error("backend down"));
      return core::RpcResult::Ok("ignored reply");
    }));
  }
  // The handler captures `this`, and bus_, declared before mu_ and requests_, is destroyed after
  // them, so the bus is closed while they still exist.
  void TearDown() override { (void)bus_->Close(); }

  std::vector<core::RpcRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The count runs over all requests of the test, not from this call on: after one success,
  // FailFirst(10) fails the next nine.
  void FailFirst(int n) {
    std::lock_guard lock(mu_);
    failures_ = n;
  }
  BackendNotifier Notifier(core::Clock& clock, std::stop_token stop = {}) {
    return BackendNotifier(bus_, logging::Logger(std::make_shared<testsupport::LogRecorder<>>()),
                           clock, stop);
  }

  // Declared before bus_, which holds a pointer to it, and so destroyed after it.
  testsupport::StaticAgentConfig config_;
  std::shared_ptr<bus::v1::Bus> bus_;
  std::mutex mu_;  // guards requests_ and failures_
  std::vector<core::RpcRequest> requests_;
  int failures_ = 0;
};

TEST_F(NotifierTest, OneAttemptCarriesTheEncodedNotification) {
  PauseRecordingClock clock;
  ASSERT_FALSE(Notifier(clock).SendBackendNotification(1s, Notification::SCREEN_ON));
  std::vector<core::RpcRequest> got = Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, kNotifyMethod);
  EXPECT_EQ(got[0].source, "agent-core:power-events");
  Notification n;
  ASSERT_TRUE(n.ParseFromString(got[0].payload));
  EXPECT_EQ(n.event_type(), Notification::SCREEN_ON);
  EXPECT_EQ(n.event_timestamp().seconds(), 1700000000);
  EXPECT_EQ(n.event_timestamp().nanos(), 123000000);

  FailFirst(10);
  core::Error err = Notifier(clock).SendBackendNotification(1s, Notification::SUSPEND);
  // The text has two layers: the bus names the exchange and method, and the notifier puts its own
  // prefix before that.
  EXPECT_EQ(err.Message(),
            "api-gateway RPC proxy failed: RPC error from exchange='api.v1.rpc' "
            "method='/kelmoria.v1.AgentService/NotifyPowerEvent': backend down");
}

TEST_F(NotifierTest, RetriesWithDoublingPausesUntilOneAttemptSucceeds) {
  PauseRecordingClock clock;
  FailFirst(2);
  ASSERT_FALSE(Notifier(clock).SendBackendNotificationWithRetry(Notification::RESUME));
  EXPECT_EQ(Requests().size(), 3u);
  // Pauses lie only between attempts, so three attempts give two of them and the success adds
  // none.
  EXPECT_EQ(clock.Pauses(), (std::vector<std::chrono::nanoseconds>{2s, 4s}));
}

TEST_F(NotifierTest, FiveFailedAttemptsEndWithTheAttemptCount) {
  PauseRecordingClock clock;
  FailFirst(100);
  // The resume notification takes the retrying send, so it shows both the attempt limit and the
  // event type carried by each retry.
  core::Error err = Notifier(clock).SendResumeNotification();
  EXPECT_EQ(err.Message(), "failed to send backend notification after 5 attempts");
  std::vector<core::RpcRequest> got = Requests();
  ASSERT_EQ(got.size(), 5u);
  for (const auto& r : got) {
    Notification n;
    ASSERT_TRUE(n.ParseFromString(r.payload));
    EXPECT_EQ(n.event_type(), Notification::RESUME);
  }
  EXPECT_EQ(clock.Pauses(), (std::vector<std::chrono::nanoseconds>{2s, 4s, 8s, 16s}));
}

TEST_F(NotifierTest, StopEndsAPauseAndNoFurtherAttemptIsMade) {
  // Unlike PauseRecordingClock, this clock keeps the sender waiting in its pause, which gives the
  // test time to request the stop.
  core::FakeClock clock;
  FailFirst(100);
  std::stop_source stop;
  BackendNotifier notifier = Notifier(clock, stop.get_token());
  core::Error err;
  std::thread sender(
      [&] { err = notifier.SendBackendNotificationWithRetry(Notification::RESUME); });
  // Waiting for the sleeper puts the stop inside the first pause, after exactly one request. `err`
  // is read only after the join, since the sender thread writes it.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.request_stop();
  sender.join();
  EXPECT_TRUE(err.Is(core::ErrCanceled())) << err.Message();
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(NotifierTest, PowerActionsMapToEventTypesByTheFirstMatchingWord) {
  struct Case {
    const char* action;
    EventType want;
    bool warns;
  };
  // Two texts hold two words each and pin the order of the tests: "SleepThenHibernate" is a
  // hibernate, "ShutdownReset Sleep" a suspend.
  const std::vector<Case> cases = {
      {"Hibernate", Notification::HIBERNATE, false},
      {"SleepThenHibernate", Notification::HIBERNATE, false},
      {"SleepButton", Notification::SUSPEND, false},
      {"Shutdown", Notification::SHUTDOWN, false},
      {"ShutdownReset Sleep", Notification::SUSPEND, false},
      {"sleep", Notification::SUSPEND, true},
      {"", Notification::SUSPEND, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    auto recorder = std::make_shared<testsupport::LogRecorder<>>();
    EXPECT_EQ(PowerActionEventType(logging::Logger(recorder), c.action), c.want);
    // A real "Sleep" and an unknown text both give SUSPEND; only the warning tells them apart.
    EXPECT_EQ(recorder->Count("power action treated as suspend"), c.warns ? 1u : 0u);
  }
  PauseRecordingClock clock;
  ASSERT_FALSE(Notifier(clock).SendPowerActionNotification("PowerActionHibernate"));
  ASSERT_EQ(Requests().size(), 1u);
  Notification n;
  ASSERT_TRUE(n.ParseFromString(Requests()[0].payload));
  EXPECT_EQ(n.event_type(), Notification::HIBERNATE);
  EXPECT_TRUE(clock.Pauses().empty());
}

}  // namespace
}  // namespace kelmoria::modules::power_events
