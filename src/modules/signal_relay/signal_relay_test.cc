/*
 * Runs the signal relay module on a bus with a recording backend and checks its limits on rate,
 * size, distinct sources and forwards in flight. Harness publishes signals; the relay logs what it
 * does with them and forwards accepted ones to Backend, which stores what arrives. The tests
 * therefore read two ends: log lines for the relay's decisions and stored requests for the result.
 * The relay is given a FakeClock that tests move by hand, while the tests' own waits use real
 * time.
 */
#include "modules/signal_relay/signal_relay.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "bus/testing/bus_test_support.h"
#include "bus/v1/bus.h"
#include "signal_relay/signal.pb.h"

namespace kelmoria::modules::signal_relay {
namespace {

using namespace std::chrono_literals;
using bus::testing::CapturedRecord;

// The "api.v1.rpc" server: records every relayed signal; while held it
// keeps each request waiting until released.
class Backend {
 public:
  // Several calls can sit in here at once, since waiting on cv_ gives up mu_. The peak is taken
  // before the wait, so a held backend shows how many forwards overlap. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  core::RpcResult Handle(const core::RpcRequest& request) {
    ::kelmoria::v1::SignalRelayRequest signal;
    EXPECT_EQ(request.method, kRelayMethod);
    EXPECT_EQ(request.source, kModuleName);
    EXPECT_TRUE(signal.ParseFromString(request.payload));
    std::unique_lock lock(mu_);
    received_.push_back(signal);
    ++in_handler_;
    max_in_handler_ = std::max(max_in_handler_, in_handler_);
    // Wakes WaitReceived before this call blocks. Without it a test that holds the backend would
    // not be told that the request has arrived.
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    --in_handler_;
    cv_.notify_all();
    return core::RpcResult::Ok("");
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // True once at least n requests have come in since construction, those sent by Barrier included;
  // false when the timeout passes first.
  bool WaitReceived(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  }
  std::vector<::kelmoria::v1::SignalRelayRequest> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  size_t CountFrom(const std::string& source) {
    std::lock_guard lock(mu_);
    return std::count_if(received_.begin(), received_.end(),
                         [&](const auto& s) { return s.source() == source; });
  }
  // Idle means that no call is inside Handle. The relay may still be taking in the replies at that
  // moment.
  bool WaitIdle() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return in_handler_ == 0; });
  }
  int MaxInHandler() {
    std::lock_guard lock(mu_);
    return max_in_handler_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<::kelmoria::v1::SignalRelayRequest> received_;
  int in_handler_ = 0;
  int max_in_handler_ = 0;
  bool hold_ = false;
};

// One test's bus, backend and relay, ready to use once constructed. The fields are public so that
// a test can advance the clock, hold the backend or stop the relay itself.
class Harness {
 public:
  // A clock passed in settings is replaced by clock_. The backend is served before the relay
  // starts, so the first forward already finds it. A core::Error converts to true when it holds an
  // error, so EXPECT_FALSE checks for success.
  explicit Harness(Settings settings = {}, bool serve_backend = true) : config_(10) {
    settings.clock = &clock_;
    bus::v1::Bus::Options options;
    options.address_prefix = bus::testing::UniquePrefix();
    bus_ = *bus::v1::Bus::NewBus(&config_, options);
    if (serve_backend) {
      EXPECT_FALSE(bus_->Serve(kBackendExchange,
                               [this](const core::RpcRequest& r) { return backend_.Handle(r); }));
    }
    relay_ = std::make_shared<SignalRelayModule>(settings);
    EXPECT_FALSE(relay_->Start(core::Context::Background(), kModuleName, bus_, nullptr, nullptr));
  }
  ~Harness() {
    // Forwards still waiting end with the relay's Stop; a handler still
    // held answers only once the bus is closed, so no reply races the close.
    (void)relay_->Stop();
    (void)bus_->Close();
    backend_.Release();
    // backend_ is declared after bus_ and so is destroyed before it. Dropping the harness's
    // reference here avoids keeping the bus, whose handler uses backend_, beyond that point.
    bus_.reset();
  }

  // A failed ASSERT in here ends this helper, not the test that called it.
  void Signal(const std::string& source, const std::string& topic = "alert.disk",
              std::string_view payload = "p", const core::Metadata& metadata = {}) {
    ASSERT_FALSE(bus_->Publish(kSignalExchange, topic, source, metadata, payload));
  }
  // Returns once the relay loop has handled every signal published before.
  void Barrier() {
    // A new name for each barrier gives it a rate limit of its own and a log line that no earlier
    // barrier can have written. The barrier is an ordinary signal, though: it takes up a source
    // and reaches the backend, so tests add it to their counts.
    std::string source = "barrier-" + std::to_string(++barriers_);
    Signal(source, "barrier");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Lines("signal received for relay", source).empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "relay loop did not reach the barrier";
      std::this_thread::sleep_for(1ms);
    }
  }
  // An empty source matches records of all sources. Signals sent without a source are therefore
  // looked up as "unknown", the name the relay logs for them.
  std::vector<CapturedRecord> Lines(const std::string& message, const std::string& source = "") {
    std::vector<CapturedRecord> out;
    for (auto& r : capture_->Find(message)) {
      if (source.empty() || r.Text("source") == source) out.push_back(r);
    }
    return out;
  }
  // Waits for at least n matching lines, not exactly n, and leaves it to the caller to fail the
  // test on false.
  bool WaitLines(const std::string& message, size_t n, const std::string& source = "") {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Lines(message, source).size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Members are destroyed in reverse order, so capture_ still takes in lines logged during
  // teardown, and clock_ outlives the harness's hold on the relay that was given its address.
  bus::testing::ScopedLogCapture capture_;
  core::FakeClock clock_;
  bus::testing::StaticConfig config_;
  std::shared_ptr<bus::v1::Bus> bus_;
  Backend backend_;
  std::shared_ptr<SignalRelayModule> relay_;

 private:
  int barriers_ = 0;
};

TEST(SignalRelayTest, BurstOverTheRateLimitDropsTheExcess) {
  Harness h;
  // Taken from the real clock because the forwarded timestamp is compared with real time, not with
  // clock_.
  uint64_t before = bus::v1::UnixMillis(core::RealClock());
  for (int i = 0; i < 11; ++i) h.Signal("plugin-a.x1", "alert.disk", "burst");
  h.Barrier();
  EXPECT_EQ(h.Lines("signal received for relay", "plugin-a.x1").size(), 10u);
  auto limited = h.Lines("signal rate-limited");
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0].level, logging::kLevelTrace);
  EXPECT_EQ(limited[0].Text("source"), "plugin-a.x1");
  EXPECT_EQ(limited[0].Text("topic"), "alert.disk");
  ASSERT_TRUE(h.backend_.WaitReceived(11));  // ten signals and the barrier
  auto received = h.backend_.Received();
  // The barrier is among the stored requests too, so the signal is found by its source and not by
  // position.
  auto first = *std::find_if(received.begin(), received.end(),
                             [](const auto& s) { return s.source() == "plugin-a.x1"; });
  EXPECT_EQ(first.topic(), "alert.disk");
  EXPECT_EQ(first.payload(), "burst");
  EXPECT_GE(static_cast<uint64_t>(first.timestamp_ms()), before);
  EXPECT_LE(static_cast<uint64_t>(first.timestamp_ms()), bus::v1::UnixMillis(core::RealClock()));

  // One second refills ten tokens; the drop log stays quiet for 30 s.
  h.clock_.Advance(1s);
  for (int i = 0; i < 11; ++i) h.Signal("plugin-a.x1");
  h.Barrier();
  EXPECT_EQ(h.Lines("signal received for relay", "plugin-a.x1").size(), 20u);
  EXPECT_EQ(h.Lines("signal rate-limited").size(), 1u);

  // A long pause refills only up to the burst of ten, and logs again.
  h.clock_.Advance(30s);
  // Of twelve signals ten pass, which makes 30. The first of the two drops comes 31 s after the
  // last logged one and is logged; the second falls in the new quiet period, so the total is two
  // lines.
  for (int i = 0; i < 12; ++i) h.Signal("plugin-a.x1");
  h.Barrier();
  EXPECT_EQ(h.Lines("signal received for relay", "plugin-a.x1").size(), 30u);
  EXPECT_EQ(h.Lines("signal rate-limited").size(), 2u);
  // Thirty signals and three barriers.
  ASSERT_TRUE(h.backend_.WaitReceived(33));
  EXPECT_EQ(h.backend_.CountFrom("plugin-a.x1"), 30u);
}

TEST(SignalRelayTest, SizeLimitsAndTheEmptySourceAtTheirEdges) {
  Harness h;
  auto entries = [](int n) {
    core::Metadata m;
    for (int i = 0; i < n; ++i) m["k" + std::to_string(i)] = "v";
    return m;
  };
  struct Case {
    std::string source;
    size_t payload;
    int metadata;
    std::string drop;  // empty: forwarded
  };
  // Both limits are tried at the last accepted value and one above it. Each case has its own
  // source, so its log lines can be counted alone and the rate limit plays no part.
  for (const Case& c :
       {Case{"p-65536", 65536, 0, ""},
        Case{"p-65537", 65537, 0, "signal dropped: payload exceeds limit"}, Case{"m-32", 1, 32, ""},
        Case{"m-33", 1, 33, "signal dropped: too many metadata keys"}}) {
    SCOPED_TRACE(c.source);
    h.Signal(c.source, "edge", std::string(c.payload, 'x'), entries(c.metadata));
    h.Barrier();
    if (c.drop.empty()) {
      EXPECT_EQ(h.Lines("signal received for relay", c.source).size(), 1u);
      continue;
    }
    auto dropped = h.Lines(c.drop, c.source);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, logging::kLevelDebug);
    EXPECT_EQ(dropped[0].Text("topic"), "edge");
    // The payload case reports its size and the metadata case its number of keys, so the expected
    // fields differ.
    if (c.payload > kMaxPayloadBytes) {
      EXPECT_EQ(dropped[0].Text("size"), "65537");
      EXPECT_EQ(dropped[0].Text("max"), "65536");
    } else {
      EXPECT_EQ(dropped[0].Text("count"), "33");
      EXPECT_EQ(dropped[0].Text("max"), "32");
    }
    EXPECT_TRUE(h.Lines("signal received for relay", c.source).empty());
  }

  // No source: limited as "unknown", forwarded with the source left empty.
  for (int i = 0; i < 11; ++i) h.Signal("");
  h.Barrier();
  EXPECT_EQ(h.Lines("signal received for relay", "unknown").size(), 10u);
  EXPECT_EQ(h.Lines("signal rate-limited", "unknown").size(), 1u);
  ASSERT_TRUE(h.backend_.WaitReceived(2 + 5 + 10));  // 2 edges, 5 barriers, 10 anonymous
  EXPECT_EQ(h.backend_.CountFrom(""), 10u);
  for (const auto& s : h.backend_.Received()) {
    if (s.source() == "p-65536") {
      EXPECT_EQ(s.payload().size(), 65536u);
    }
    if (s.source() == "m-32") {
      EXPECT_EQ(s.metadata().size(), 32u);
    }
  }
}

TEST(SignalRelayTest, DistinctSourcesAreCappedUntilIdleOnesAreCleanedUp) {
  Harness h;
  // Waiting after every sixteen signals lets forwards finish, where 256 at once could be dropped
  // at capacity. No Barrier is used, because its source would take one of the 256 places.
  for (int batch = 0; batch < 16; ++batch) {
    for (int i = 0; i < 16; ++i) h.Signal("source-" + std::to_string(batch * 16 + i));
    ASSERT_TRUE(h.backend_.WaitReceived((batch + 1) * 16)) << "batch " << batch;
  }
  h.Signal("source-256");
  ASSERT_TRUE(h.WaitLines("signal dropped: too many distinct sources", 1, "source-256"));
  auto capped = h.Lines("signal dropped: too many distinct sources")[0];
  EXPECT_EQ(capped.Text("count"), "256");
  EXPECT_EQ(capped.Text("max"), "256");
  EXPECT_TRUE(h.Lines("signal rate-limited").empty()) << "cap drops are not rate-limit drops";

  // The first clean-up tick more than 300 s after their signals removes
  // every bucket; new sources are taken again.
  h.clock_.Advance(360s);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Clean-up runs on the relay's side at a moment the test cannot see, so new names are sent until
  // one gets through. While the table is full they are dropped and the count stays at 256; leaving
  // the loop is the proof.
  for (int n = 0; h.backend_.Received().size() == 256; ++n) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "idle buckets were never cleaned up";
    h.Signal("newcomer-" + std::to_string(n));
    h.backend_.WaitReceived(257, 20ms);
  }
}

TEST(SignalRelayTest, SilentBackendIsBoundedByTheForwardsInFlight) {
  // No forward may time out and free its place while the burst arrives.
  Settings settings;
  settings.forward_timeout = 120s;
  Harness h(settings);
  h.backend_.Hold();
  // Ten signals from each of four sources stay within the burst of ten, so of the 40 none is
  // rate-limited: 32 are forwarded and 8 find no free place.
  for (int s = 0; s < 4; ++s) {
    for (int i = 0; i < 10; ++i) h.Signal("burst-" + std::to_string(s));
  }
  ASSERT_TRUE(h.backend_.WaitReceived(32));
  ASSERT_TRUE(h.WaitLines("signal dropped: relay at capacity", 8));
  // A signal dropped at capacity has already been logged as received, hence 40 lines and not 32.
  EXPECT_EQ(h.Lines("signal received for relay").size(), 40u);
  EXPECT_EQ(h.backend_.MaxInHandler(), kMaxInFlight);

  h.backend_.Release();
  ASSERT_TRUE(h.backend_.WaitIdle());
  // Slots come back as the forwards end, and take new signals again.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (int n = 0; h.backend_.Received().size() == 32; ++n) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    // Counted before sending, so a rise can be put down to this signal.
    const size_t dropped = h.Lines("signal dropped: relay at capacity").size();
    h.Signal("after-" + std::to_string(n));
    // Each signal is either forwarded or dropped at capacity: wait for
    // which, so that no second signal is sent while the first is on its way.
    while (h.backend_.Received().size() == 32 &&
           h.Lines("signal dropped: relay at capacity").size() == dropped) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(1ms);
    }
  }
  // Exactly one more than the 32 held before, since the loop sends nothing further once a signal
  // has got through.
  EXPECT_EQ(h.backend_.Received().size(), 33u);
  EXPECT_LE(h.backend_.MaxInHandler(), kMaxInFlight);
}

TEST(SignalRelayTest, StopWaitsForForwardsThatTimeOut) {
  Settings settings;
  settings.forward_timeout = 300ms;
  Harness h(settings);
  h.backend_.Hold();  // never answers while the relay stops
  for (int i = 0; i < 5; ++i) h.Signal("plugin-b.y2", "state.change");
  ASSERT_TRUE(h.backend_.WaitReceived(5));

  EXPECT_FALSE(h.relay_->Stop());
  // Every forward ended, with its failure logged, before Stop returned:
  // the first failure warns, the rest within 30 s are traced.
  auto warned = h.Lines("signal delivery degraded");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::kLevelWarn);
  EXPECT_EQ(warned[0].Text("reason"), "backend relay is unavailable or slow");
  EXPECT_EQ(warned[0].Text("action"), "verify api gateway and backend connectivity");
  EXPECT_EQ(warned[0].Text("topic"), "state.change");
  EXPECT_EQ(warned[0].Text("source"), "plugin-b.y2");
  // Five failures give one warning and four trace lines. The one that warns also writes a debug
  // line with the error itself.
  size_t traced = 0, detail = 0;
  for (const auto& r : h.Lines("signal relay forward failed")) {
    if (r.level == logging::kLevelTrace) ++traced;
    if (r.level == logging::kLevelDebug && r.Has("error")) ++detail;
  }
  EXPECT_EQ(traced, 4u);
  EXPECT_EQ(detail, 1u);
  EXPECT_EQ(h.Lines("signal relay stopped").size(), 1u);
}

}  // namespace
}  // namespace kelmoria::modules::signal_relay
