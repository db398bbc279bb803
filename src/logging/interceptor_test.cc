/*
 * Runs a LogInterceptor over a real handler chain, with an in-memory sink at the bottom and a
 * recording forwarder in the slot, and checks what reaches each side. Batches come from the sender
 * thread, so a test waits for a number of them before it reads them, then parses their JSON to
 * compare messages and source. Where something must not be sent, some tests stop the sender or log
 * a marker first, so that its absence can be relied on. The default logger and the global
 * interceptor are process-wide, so tests that replace them reset them before they end.
 */
#include "logging/interceptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <latch>
#include <nlohmann/json.hpp>
#include <semaphore>
#include <thread>

#include "logging/component_filter.h"
#include "logging/json_handler.h"
#include "logging/logger.h"
#include "logging/testing/test_util.h"
#include "logging/text_handler.h"

namespace kelmoria::logging {
namespace {

using namespace std::chrono_literals;
using testing::FixedTime;
using testing::MakeRecord;
using testing::MemoryWriter;
using testing::RecordingForwarder;
using testing::ScopedTimeZone;
using Json = nlohmann::ordered_json;

// Keeps the order of the batch, which the flush tests need to tell newest from oldest. Text that
// is not JSON makes the parse throw, which fails the test.
std::vector<std::string> Messages(const std::string& batch) {
  std::vector<std::string> out;
  Json j = Json::parse(batch);
  for (const auto& e : j["logs"]) out.push_back(e["message"]);
  return out;
}

std::string SourceOf(const std::string& batch) { return Json::parse(batch)["source"]; }

// A real chain below the interceptor: the component filter at INFO over a
// text output into memory. Flushes pause on the real clock unless the
// test passes `clock` in the options.
struct Chain {
  // The member initialisers have run by now, so slot and sink exist. The slot is filled before the
  // interceptor is built; a test that needs it empty clears it afterwards.
  explicit Chain(bool enable_forwarding = true, InterceptorOptions opts = {}) {
    slot->Set(forwarder);
    filter = std::make_shared<ComponentFilterHandler>(
        NewSimpleTextHandler(sink, {kLevelTrace, false}), kLevelInfo, ComponentLevels{});
    interceptor = std::make_shared<LogInterceptor>(filter, slot, enable_forwarding, opts);
  }
  // Calls Handle directly, without asking Enabled, so a record below the filter's level still gets
  // to the interceptor. A failed assertion ends only this function, not the calling test.
  void Log(const std::string& msg, Level level = kLevelInfo) {
    ASSERT_FALSE(interceptor->Handle(MakeRecord(level, msg)));
  }

  std::shared_ptr<MemoryWriter> sink = std::make_shared<MemoryWriter>();
  std::shared_ptr<RecordingForwarder> forwarder = std::make_shared<RecordingForwarder>();
  std::shared_ptr<ForwarderSlot> slot = std::make_shared<ForwarderSlot>();
  std::shared_ptr<ComponentFilterHandler> filter;
  // Declared last and so released first, while the filter, slot and sink are still held here.
  std::shared_ptr<LogInterceptor> interceptor;
};

// Restores the process default logger when the test ends.
struct DefaultLoggerGuard {
  // Copied when the guard is built, so the guard has to stand before the SetDefaultLogger call it
  // undoes.
  Logger saved = DefaultLogger();
  ~DefaultLoggerGuard() { SetDefaultLogger(saved); }
};

TEST(LogEntryTest, EntriesAndBatchesEncodeExactly) {
  ScopedTimeZone tz("UTC0");
  struct Case {
    const char* name;
    Record record;
    const char* want;
  };
  // 1740820530 is 2025-03-01 09:15:30 UTC, the same second as in "at", where the 250 shows as .25.
  // In the last case the error and the values inside the group encode as empty objects: the text
  // "secret detail" does not reach the batch, although JsonHandler would write an error's message.
  const Case cases[] = {
      {"text plugin becomes the source, later keys win, keys sorted",
       MakeRecord(kLevelInfo, "m", {{"plugin", "database"}, {"b", 1}, {"a", "x"}, {"b", 2}}),
       R"({"timestamp":1740820530,"level":"INFO","message":"m","source":"database","context":{"a":"x","b":2}})"},
      {"non-text plugin stays in the context", MakeRecord(kLevelTrace, "t", {{"plugin", 7}}),
       R"({"timestamp":1740820530,"level":"DEBUG-4","message":"t","source":"","context":{"plugin":7}})"},
      {"no attributes, no context", MakeRecord(kLevelWarn, "w"),
       R"({"timestamp":1740820530,"level":"WARN","message":"w","source":""})"},
      {"only a text plugin, no context", MakeRecord(kLevelError, "e", {{"plugin", "db"}}),
       R"({"timestamp":1740820530,"level":"ERROR","message":"e","source":"db"})"},
      {"value kinds",
       MakeRecord(2, "k",
                  {{"error", core::Error("secret detail")},
                   GroupAttr("g", {{"x", 1}, {"y", "z"}}),
                   {"d", 1500ms},
                   {"at", FixedTime(250)},
                   {"l", Value::List({1, "a", true})},
                   {"mp", Value::Map({{"z", 1}, {"a", Value::Nil()}})},
                   {"f", 0.5},
                   {"u", uint64_t{18446744073709551615u}},
                   {"any", AnyText{"thing"}}}),
       R"({"timestamp":1740820530,"level":"INFO+2","message":"k","source":"","context":{"any":"thing",)"
       R"("at":"2025-03-01T09:15:30.25Z","d":1500000000,"error":{},"f":0.5,)"
       R"("g":[{"Key":"x","Value":{}},{"Key":"y","Value":{}}],"l":[1,"a",true],"mp":{"a":null,"z":1},)"
       R"("u":18446744073709551615}})"},
  };
  for (const auto& c : cases) {
    auto got = EncodeLogBatch({MakeLogEntry(c.record)}, "realtime");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, std::string(R"({"logs":[)") + c.want + R"(],"source":"realtime"})") << c.name;
  }
  // Two entries show that the encoder keeps the order it is given; newest first is the buffer's
  // doing.
  auto two = EncodeLogBatch(
      {MakeLogEntry(MakeRecord(kLevelInfo, "1")), MakeLogEntry(MakeRecord(kLevelInfo, "2"))},
      "buffered");
  ASSERT_TRUE(two);
  EXPECT_EQ(Messages(*two), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(SourceOf(*two), "buffered");

  // The same value that JsonHandler writes as the text "NaN" makes a batch fail.
  EXPECT_FALSE(EncodeLogBatch({MakeLogEntry(MakeRecord(kLevelInfo, "n", {{"x", std::nan("")}}))},
                              "realtime"));
  // 0xff cannot occur in UTF-8. It becomes U+FFFD, the bytes EF BF BD, and the batch still goes
  // out.
  auto bad_utf8 = EncodeLogBatch({MakeLogEntry(MakeRecord(kLevelInfo, "bad \xff"))}, "realtime");
  ASSERT_TRUE(bad_utf8);
  EXPECT_EQ(Messages(*bad_utf8)[0], "bad \xEF\xBF\xBD");
}

TEST(LogInterceptorTest, BufferKeepsTheNewest500AndFlushesNewestFirst) {
  // Declared before the chain, so it outlives the interceptor, which is given only a raw pointer
  // to it.
  core::FakeClock clock;
  Chain c(true, InterceptorOptions{.clock = &clock});
  // 501 records, one more than the default capacity, so m0 is pushed out.
  for (int i = 0; i <= 500; ++i) c.Log("m" + std::to_string(i));
  EXPECT_EQ(c.interceptor->BufferedCount(), 500u);
  EXPECT_TRUE(c.forwarder->Batches().empty());
  c.interceptor->EnableForwarding();
  ASSERT_TRUE(c.forwarder->WaitFor(1));
  auto first = c.forwarder->Batches()[0];
  EXPECT_EQ(SourceOf(first), "buffered");
  // m500 down to m401 is the first hundred. The fake clock is never advanced, which holds the
  // sender in the pause after this batch, so no second one follows.
  auto msgs = Messages(first);
  ASSERT_EQ(msgs.size(), 100u);
  EXPECT_EQ(msgs.front(), "m500");
  EXPECT_EQ(msgs.back(), "m401");
  // Already 0 with 400 entries unsent: the flush takes the whole buffer at once, not batch by
  // batch.
  EXPECT_EQ(c.interceptor->BufferedCount(), 0u);
  // Every record went down the chain whatever forwarding did.
  EXPECT_EQ(c.sink->Writes().size(), 501u);
}

TEST(LogInterceptorTest, FlushSendsBatchesOf100PacedBy20ms) {
  core::FakeClock clock;
  Chain c(true, InterceptorOptions{.clock = &clock});
  for (int i = 0; i < 250; ++i) c.Log("m" + std::to_string(i));
  c.interceptor->EnableForwarding();
  for (size_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(c.forwarder->WaitFor(k));
    // The sender must be asleep before time moves. If the clock advanced first, the pause would
    // start from the later time and 20ms would no longer end it.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(c.forwarder->Batches().size(), k);
    // 19ms leaves the sender asleep and the batch count unchanged; the last 1ms completes the
    // pause. The third round shows that a pause follows the final batch too.
    clock.Advance(19ms);
    EXPECT_EQ(clock.Sleepers(), 1);
    EXPECT_EQ(c.forwarder->Batches().size(), k);
    clock.Advance(1ms);
  }
  auto batches = c.forwarder->Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(Messages(batches[0]).size(), 100u);
  EXPECT_EQ(Messages(batches[1]).size(), 100u);
  // 250 entries split as m249 to m150, m149 to m50 and m49 to m0, so the last batch is short.
  EXPECT_EQ(Messages(batches[2]).size(), 50u);
  EXPECT_EQ(Messages(batches[1]).front(), "m149");
  EXPECT_EQ(Messages(batches[2]).back(), "m0");
}

TEST(LogInterceptorTest, ForwardingSendsEachRecordAsItComesWhateverItsLevel) {
  Chain c;
  c.interceptor->EnableForwarding();
  c.Log("hidden from outputs", kLevelTrace);
  ASSERT_TRUE(c.forwarder->WaitFor(1));
  auto batch = Json::parse(c.forwarder->Batches()[0]);
  EXPECT_EQ(batch["source"], "realtime");
  ASSERT_EQ(batch["logs"].size(), 1u);
  EXPECT_EQ(batch["logs"][0]["level"], "DEBUG-4");
  // The filter at INFO kept the trace record from the sink without returning an error, so it was
  // still forwarded.
  EXPECT_TRUE(c.sink->Writes().empty());
}

TEST(LogInterceptorTest, ChainErrorIsReturnedAndTheRecordNotForwarded) {
#ifdef _WIN32
  // Windows has no full device; a descriptor open for reading fails writes too.
  int fd = ::open("NUL", O_RDONLY);
#else
  // Opening this device succeeds and writes to it fail for lack of space, so the chain returns a
  // real write error.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
#endif
  ASSERT_GE(fd, 0);
  auto slot = std::make_shared<ForwarderSlot>();
  LogInterceptor i(NewSimpleTextHandler(std::make_shared<FdWriter>(fd)), slot, true);
  EXPECT_TRUE(i.Handle(MakeRecord(kLevelInfo, "lost")));
  // Handle returns on the chain's error before it gets to the buffering step.
  EXPECT_EQ(i.BufferedCount(), 0u);
  i.Stop();
  ::close(fd);
}

TEST(LogInterceptorTest, ConfigurationFlagOffOnlyPassesRecordsDown) {
  Chain c(/*enable_forwarding=*/false);
  c.Log("a");
  c.interceptor->EnableForwarding();
  c.Log("b");
  EXPECT_EQ(c.interceptor->BufferedCount(), 0u);
  EXPECT_EQ(c.sink->Writes().size(), 2u);
  // Joining the sender makes the check below final: no batch can still be on its way.
  c.interceptor->Stop();
  EXPECT_TRUE(c.forwarder->Batches().empty());
}

TEST(LogInterceptorTest, ShutdownDropsUntilResumeAndResumeFlushesWhatWasBuffered) {
  Chain c;
  SetGlobalLogInterceptor(c.interceptor);
  c.Log("kept");
  ShutdownLogForwarding();
  c.Log("lost");
  // "kept" stays in the buffer during shutdown, while "lost" is dropped instead of joining it.
  EXPECT_EQ(c.interceptor->BufferedCount(), 1u);
  ResumeLogForwarding();
  c.Log("live");
  ASSERT_TRUE(c.forwarder->WaitFor(2));
  // Indexed by source, so the test does not depend on whether the flush or the live record arrives
  // first.
  std::map<std::string, std::vector<std::string>> by_source;
  for (const auto& b : c.forwarder->Batches()) by_source[SourceOf(b)] = Messages(b);
  EXPECT_EQ(by_source["buffered"], std::vector<std::string>{"kept"});
  EXPECT_EQ(by_source["realtime"], std::vector<std::string>{"live"});

  // Suspended while forwarding: nothing is sent until resumed, then live again.
  ShutdownLogForwarding();
  c.Log("lost too");
  ResumeLogForwarding();
  c.Log("live again");
  ASSERT_TRUE(c.forwarder->WaitFor(3));
  auto batches = c.forwarder->Batches();
  // The third batch is "live again", so "lost too" was not held back and sent on resume.
  EXPECT_EQ(Messages(batches[2]), std::vector<std::string>{"live again"});
  SetGlobalLogInterceptor(nullptr);
  EXPECT_EQ(GlobalLogInterceptor(), nullptr);
}

TEST(LogInterceptorTest, DisableLogsOnlyWhenForwardingWasOn) {
  Chain c(/*enable_forwarding=*/false);
  DefaultLoggerGuard guard;
  auto lines = std::make_shared<MemoryWriter>();
  SetDefaultLogger(Logger(NewSimpleTextHandler(lines)));
  c.interceptor->DisableForwarding();
  EXPECT_TRUE(lines->Writes().empty());
  // Of these four calls only the first Disable finds the flag on, hence one line. The run-time
  // flag switches even though forwarding is off in the configuration.
  c.interceptor->EnableForwarding();
  c.interceptor->EnableForwarding();
  c.interceptor->DisableForwarding();
  c.interceptor->DisableForwarding();
  ASSERT_EQ(lines->Writes().size(), 1u);
  EXPECT_NE(lines->Writes()[0].find("[INFO] log forwarding disabled, resuming log buffering "
                                    "component=agent-core:log-interceptor\n"),
            std::string::npos);
}

TEST(LogInterceptorTest, DerivedInterceptorsShareBufferFlagsAndSender) {
  Chain c;
  auto derived = c.interceptor->WithAttrs({{"a", 1}})->WithGroup("g");
  ASSERT_FALSE(derived->Handle(MakeRecord(kLevelInfo, "from derived")));
  EXPECT_EQ(c.interceptor->BufferedCount(), 1u);
  c.interceptor->Shutdown();
  ASSERT_FALSE(derived->Handle(MakeRecord(kLevelInfo, "suspended")));
  EXPECT_EQ(c.interceptor->BufferedCount(), 1u);
  c.interceptor->ClearShutdown();
  c.interceptor->EnableForwarding();
  ASSERT_TRUE(c.forwarder->WaitFor(1));
  EXPECT_EQ(Messages(c.forwarder->Batches()[0]), std::vector<std::string>{"from derived"});
  // The attributes went down to the wrapped chain as well, so the text output shows them.
  EXPECT_NE(c.sink->Writes()[0].find("a=1"), std::string::npos);
}

TEST(LogInterceptorTest, ASlotFilledLaterIsUsedFromThenOn) {
  Chain c;
  // Undoes the fill in Chain's constructor.
  c.slot->Set(nullptr);
  c.interceptor->EnableForwarding();
  c.Log("no forwarder yet");
  c.slot->Set(c.forwarder);
  c.Log("sent");
  ASSERT_TRUE(c.forwarder->WaitFor(1));
  // "sent" is in the first batch to arrive, so the record logged with an empty slot was not queued
  // to wait for a forwarder.
  EXPECT_EQ(Messages(c.forwarder->Batches()[0]), std::vector<std::string>{"sent"});
}

// The forwarder logs through the very chain it serves, once on its own
// thread and once on a helper thread that marks itself as carrying the
// batch (as the bus does). Either way its records reach the outputs but
// are not forwarded again, so one record gives one batch.
TEST(LogInterceptorTest, ForwardingDoesNotFeedOnItsOwnRecords) {
  for (bool on_helper_thread : {false, true}) {
    Chain c;
    DefaultLoggerGuard guard;  // restores the default before the chain goes
    SetDefaultLogger(Logger(c.interceptor));
    Logger carrier = NewModuleLogger("agent-core:message-bus");
    c.forwarder->on_forward = [&](const std::string&) {
      if (!on_helper_thread) {
        carrier.Info("routing log batch");
        return;
      }
      // The jthread joins at the end of the lambda, so its record is logged before the forward
      // call returns.
      std::jthread helper([&] {
        // Suppression counts per thread: the sender's own does not cover this helper.
        ForwardingSuppression carrying;
        carrier.Info("routing log batch");
      });
    };
    c.interceptor->EnableForwarding();
    c.Log("first");
    ASSERT_TRUE(c.forwarder->WaitFor(1));
    // If "routing log batch" were fed back, it would show up as a batch besides "first" and
    // "marker".
    c.Log("marker");
    ASSERT_TRUE(c.forwarder->WaitFor(2));
    auto batches = c.forwarder->Batches();
    ASSERT_EQ(batches.size(), 2u) << on_helper_thread;
    EXPECT_EQ(Messages(batches[0]), std::vector<std::string>{"first"});
    EXPECT_EQ(Messages(batches[1]), std::vector<std::string>{"marker"});
    EXPECT_NE(c.sink->All().find("routing log batch component=agent-core:message-bus"),
              std::string::npos);
    // Joins the sender while `carrier`, captured by reference in on_forward, is still alive, and
    // makes the count below final.
    c.interceptor->Stop();
    EXPECT_EQ(c.forwarder->Batches().size(), 2u);
  }
}

TEST(LogInterceptorTest, TheSenderQueueIsBounded) {
  Chain c(true, InterceptorOptions{.queue_capacity = 4});
  std::binary_semaphore entered(0), release(0);
  bool first = true;
  c.forwarder->on_forward = [&](const std::string&) {
    // Only the first batch blocks; later ones pass straight through.
    if (!std::exchange(first, false)) return;
    entered.release();
    release.acquire();
  };
  c.interceptor->EnableForwarding();
  c.Log("e0");
  // Waits until e0 has left the queue. Otherwise it could still hold one of the four places, and 7
  // entries might be dropped instead of 6.
  entered.acquire();
  // With the sender held, e1 to e4 fill the queue and e5 to e10 are dropped: the newest go, not
  // those already waiting.
  for (int i = 1; i <= 10; ++i) c.Log("e" + std::to_string(i));
  EXPECT_EQ(c.interceptor->DroppedCount(), 6u);
  release.release();
  ASSERT_TRUE(c.forwarder->WaitFor(5));
  // Five batches mean the queue has drained, so the marker finds room; it shows that the queue
  // accepts entries again after an overflow.
  c.Log("marker");
  ASSERT_TRUE(c.forwarder->WaitFor(6));
  std::vector<std::string> got;
  for (const auto& b : c.forwarder->Batches()) got.push_back(Messages(b)[0]);
  EXPECT_EQ(got, (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "marker"}));
}

TEST(LogInterceptorTest, SwitchesWithoutConfigurationDoNothing) {
  SetGlobalLogInterceptor(nullptr);
  EnableLogForwarding();
  DisableLogForwarding();
  ShutdownLogForwarding();
  ResumeLogForwarding();
  EXPECT_EQ(GlobalLogInterceptor(), nullptr);
}

}  // namespace
}  // namespace kelmoria::logging
