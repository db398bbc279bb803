/*
 * Checks both sides of the guarded receive: thrown faults become the sentinel error with one log
 * record and one pause, while ordinary results pass through untouched. Faults come from a fake
 * socket or a throwing callable, ordinary results from a real pair of nng sockets and a plain
 * callable. Each test installs its log capture and recording clock before it receives, then reads
 * both to see what the guard did; the clock only notes the pause, so no test waits for it.
 */
#include "bus/saferecv/saferecv.h"

#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "bus/testing/bus_test_support.h"
#include "bus/v1/socket.h"

namespace kelmoria::saferecv {
namespace {

using bus::testing::RecordingClock;
using bus::testing::ScopedLogCapture;

// A socket whose receive throws; the real sockets cannot be made to.
class ThrowingSocket : public core::BusSocket {
 public:
  explicit ThrowingSocket(std::function<void()> thrower) : thrower_(std::move(thrower)) {}
  core::Result<std::string> Recv() override {
    // Throws in each case of the test below, so the return after it only satisfies the signature.
    thrower_();
    return std::string("unreachable");
  }
  core::Error Send(std::string_view) override { return core::Error(); }
  core::Error SetRecvDeadline(std::chrono::nanoseconds) override { return core::Error(); }
  core::Error SetSendDeadline(std::chrono::nanoseconds) override { return core::Error(); }
  core::Error Close() override { return core::Error(); }

 private:
  std::function<void()> thrower_;
};

TEST(SafeRecvTest, FaultInsideReceiveBecomesTheSentinelAfterLogAndPause) {
  struct Case {
    std::string name;
    std::function<void()> thrower;
    std::string fault_text;
  };
  // Each case lands in a different catch clause of CurrentExceptionText; the int 42 matches no
  // typed clause and falls to the last one.
  const std::vector<Case> cases = {
      {"std exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"thrown string", [] { throw std::string("text fault"); }, "text fault"},
      {"thrown literal", [] { throw "literal fault"; }, "literal fault"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capture and clock are new for each case, so the counts below start from zero every time.
    ScopedLogCapture logs;
    RecordingClock clock;
    ThrowingSocket socket(c.thrower);

    auto got = Recv(socket, clock);

    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrRecvPanic()));
    EXPECT_EQ(got.error().Message(), ErrRecvPanic().Message() + ": " + c.fault_text);
    auto lines = logs->Find("communication handler recovered from error");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::kLevelError);
    EXPECT_EQ(lines[0].Text("panic"), c.fault_text);
    EXPECT_FALSE(lines[0].Text("stack").empty());
    EXPECT_LE(lines[0].Text("stack").size(), kMaxStackBytes);
    // The default logger adds no component of its own.
    EXPECT_FALSE(lines[0].Has("component"));
    // Comparing the whole list proves both the length of the pause and that there was exactly one.
    EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1)});
  }
}

TEST(SafeRecvTest, ContextReceiveIsGuardedTheSameWay) {
  ScopedLogCapture logs;
  RecordingClock clock;
  // The return type must be spelled out: a body that only throws would be deduced as void and
  // would not fit the expected function type.
  auto got = RecvContext([]() -> core::Result<std::string> { throw std::logic_error("ctx fault"); },
                         clock);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrRecvPanic()));
  EXPECT_EQ(logs->Find("communication handler recovered from error").size(), 1u);

  auto ok =
      RecvContext([]() -> core::Result<std::string> { return std::string("request"); }, clock);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "request");
  // Still the one pause from the fault above; the successful receive added none.
  EXPECT_EQ(clock.Sleeps().size(), 1u);
}

TEST(SafeRecvTest, SocketResultsPassThroughUnchangedWithoutLogOrPause) {
  ScopedLogCapture logs;
  RecordingClock clock;
  nng_socket a, b;
  ASSERT_EQ(nng_pair1_open(&a), 0);
  ASSERT_EQ(nng_pair1_open(&b), 0);
  bus::v1::NngSocket left(a), right(b);
  const std::string address = bus::testing::UniquePrefix() + "pair";
  // Listening comes first: with no flags nng_dial connects before it returns, and it fails if
  // nobody listens at the address.
  ASSERT_EQ(nng_listen(a, address.c_str(), nullptr, 0), 0);
  ASSERT_EQ(nng_dial(b, address.c_str(), nullptr, 0), 0);

  // A message with newlines and a zero byte arrives byte for byte.
  const std::string message("one\ntwo\0three", 13);
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the send succeeded.
  ASSERT_FALSE(right.Send(message));
  auto got = Recv(left, clock);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The message was built with its length, 13, because a plain literal would end at the zero byte
  // after "two". The comparison covers all 13 bytes.
  EXPECT_EQ(*got, message);

  // The time-out is the sentinel itself, not wrapped.
  ASSERT_FALSE(left.SetRecvDeadline(std::chrono::milliseconds(5)));
  // Nothing more was sent, so this receive can only run into the 5 ms deadline set above.
  auto timed_out = Recv(left, clock);
  ASSERT_FALSE(timed_out.has_value());
  // SameAs is used here where the fault tests use Is, since the guard must hand back the socket's
  // own error without a wrapper.
  EXPECT_TRUE(timed_out.error().SameAs(core::ErrRecvTimeout()));

  ASSERT_FALSE(left.Close());
  auto closed = Recv(left, clock);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().SameAs(core::ErrSocketClosed()));

  // Checked last so that it covers all three receives: the message, the time-out and the closed
  // socket.
  EXPECT_EQ(logs->Count(), 0u);
  EXPECT_TRUE(clock.Sleeps().empty());
}

}  // namespace
}  // namespace kelmoria::saferecv
