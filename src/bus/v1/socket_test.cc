#include "bus/v1/socket.h"

#include <gtest/gtest.h>
#include <nng/protocol/pair1/pair.h>
#include <nng/protocol/pubsub0/sub.h>
#include <nng/protocol/reqrep0/req.h>

#include <chrono>
#include <thread>

#include "bus/testing/bus_test_support.h"

namespace kelmoria::bus::v1 {
namespace {

using namespace std::chrono_literals;

TEST(NngMappingTest, ErrorCodesMapOnceByOperation) {
  struct Case {
    int rv;
    NngOp op;
    const core::Error* want;  // identity, or nullptr for nng's own text
    std::string text;
  };
  const std::vector<Case> cases = {
      {NNG_ETIMEDOUT, NngOp::kRecv, &core::ErrRecvTimeout(), "receive time out"},
      {NNG_ETIMEDOUT, NngOp::kSend, &core::ErrSendTimeout(), "send time out"},
      {NNG_ECLOSED, NngOp::kRecv, &core::ErrSocketClosed(), "object closed"},
      {NNG_ECLOSED, NngOp::kSend, &core::ErrSocketClosed(), "object closed"},
      {NNG_ECLOSED, NngOp::kOther, &core::ErrSocketClosed(), "object closed"},
      {NNG_ETIMEDOUT, NngOp::kOther, nullptr, "Timed out"},
      {NNG_ECONNREFUSED, NngOp::kOther, nullptr, "Connection refused"},
      {NNG_ENOENT, NngOp::kOther, nullptr, "Entry not found"},
      {NNG_EADDRINUSE, NngOp::kOther, nullptr, "Address in use"},
  };
  EXPECT_FALSE(FromNng(0, NngOp::kRecv));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    core::Error got = FromNng(c.rv, c.op);
    EXPECT_EQ(got.Message(), c.text);
    if (c.want != nullptr) {
      EXPECT_TRUE(got.SameAs(*c.want));
    } else {
      // Generic errors keep one identity per code and match no sentinel.
      EXPECT_TRUE(got.SameAs(FromNng(c.rv, c.op)));
      EXPECT_TRUE(got.SameAs(NngError(c.rv)));
      EXPECT_FALSE(got.Is(core::ErrRecvTimeout()) || got.Is(core::ErrSendTimeout()) ||
                   got.Is(core::ErrSocketClosed()));
    }
  }
}

TEST(NngMappingTest, ZeroMeansNoDeadlineAndSubMillisecondRoundsUp) {
  struct Case {
    std::chrono::nanoseconds in;
    nng_duration want;
  };
  const std::vector<Case> cases = {
      {0ns, NNG_DURATION_INFINITE},
      {-1ns, NNG_DURATION_INFINITE},
      {-5s, NNG_DURATION_INFINITE},
      {1ns, 1},
      {999us, 1},
      {1ms, 1},
      {1500us, 2},
      {10s, 10000},
      {3620s, 3620000},
      {std::chrono::hours(24 * 365 * 100), INT32_MAX},
  };
  nng_socket raw;
  ASSERT_EQ(nng_sub0_open(&raw), 0);
  NngSocket socket(raw);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.count());
    EXPECT_EQ(ToNngDuration(c.in), c.want);
    // And nng holds exactly that after our setters.
    ASSERT_FALSE(socket.SetRecvDeadline(c.in));
    ASSERT_FALSE(socket.SetSendDeadline(c.in));
    nng_duration recv = -7, send = -7;
    ASSERT_EQ(nng_socket_get_ms(raw, NNG_OPT_RECVTIMEO, &recv), 0);
    ASSERT_EQ(nng_socket_get_ms(raw, NNG_OPT_SENDTIMEO, &send), 0);
    EXPECT_EQ(recv, c.want);
    EXPECT_EQ(send, c.want);
  }
}

struct PairFixture {
  PairFixture() {
    nng_socket a, b;
    EXPECT_EQ(nng_pair1_open(&a), 0);
    EXPECT_EQ(nng_pair1_open(&b), 0);
    left = std::make_unique<NngSocket>(a);
    right = std::make_unique<NngSocket>(b);
    std::string address = testing::UniquePrefix() + "pair";
    EXPECT_EQ(nng_listen(a, address.c_str(), nullptr, 0), 0);
    EXPECT_EQ(nng_dial(b, address.c_str(), nullptr, 0), 0);
  }
  std::unique_ptr<NngSocket> left, right;
};

TEST(NngSocketTest, ZeroDeadlineWaitsForTheMessageInsteadOfTimingOutAtOnce) {
  PairFixture p, other;
  ASSERT_FALSE(p.left->SetRecvDeadline(0ns));
  ASSERT_FALSE(other.left->SetRecvDeadline(1ms));
  testing::Counter entering;
  core::Result<std::string> got = core::Unexpected(core::Error("not received"));
  core::Result<std::string> short_wait = std::string();
  std::jthread receiver([&] {
    // The same thread first waits on a socket with a deadline: it must not
    // carry over to the next receive.
    short_wait = other.left->Recv();
    entering.Add();
    got = p.left->Recv();
  });
  ASSERT_TRUE(entering.WaitFor(1));
  ASSERT_FALSE(p.right->Send("late"));
  receiver.join();
  ASSERT_FALSE(short_wait.has_value());
  EXPECT_TRUE(short_wait.error().SameAs(core::ErrRecvTimeout()));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "late");
}

TEST(NngSocketTest, DeadlinesAndCloseGiveTheirSentinels) {
  {
    PairFixture p;
    ASSERT_FALSE(p.left->SetRecvDeadline(1ns));  // rounds up to 1 ms
    auto got = p.left->Recv();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().SameAs(core::ErrRecvTimeout()));
  }
  {
    // No peer and no queue: the send waits, then times out.
    nng_socket raw;
    ASSERT_EQ(nng_pair1_open(&raw), 0);
    NngSocket lonely(raw);
    ASSERT_FALSE(lonely.SetSendDeadline(5ms));
    EXPECT_TRUE(lonely.Send("x").SameAs(core::ErrSendTimeout()));
  }
  {
    // Close from another thread ends a receive that has no deadline.
    PairFixture p;
    core::Result<std::string> got = std::string("unset");
    testing::Counter entering;
    std::jthread receiver([&] {
      entering.Add();
      got = p.left->Recv();
    });
    ASSERT_TRUE(entering.WaitFor(1));
    EXPECT_FALSE(p.left->Close());
    receiver.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().SameAs(core::ErrSocketClosed()));
    EXPECT_FALSE(p.left->Close());  // idempotent
    EXPECT_TRUE(p.left->Send("x").SameAs(core::ErrSocketClosed()));
    EXPECT_FALSE(p.left->Start([](nng_socket) { ADD_FAILURE() << "started on a closed socket"; }));
  }
}

TEST(NngSocketTest, RequestSocketNeverResends) {
  auto socket = OpenRequestSocket(3s);
  ASSERT_TRUE(socket.has_value()) << socket.error().Message();
  nng_duration resend = 0, recv = 0, send = 0;
  ASSERT_EQ(nng_socket_get_ms((*socket)->raw(), NNG_OPT_REQ_RESENDTIME, &resend), 0);
  ASSERT_EQ(nng_socket_get_ms((*socket)->raw(), NNG_OPT_RECVTIMEO, &recv), 0);
  ASSERT_EQ(nng_socket_get_ms((*socket)->raw(), NNG_OPT_SENDTIMEO, &send), 0);
  EXPECT_EQ(resend, NNG_DURATION_INFINITE);
  EXPECT_EQ(recv, 3000);
  EXPECT_EQ(send, 3000);
}

}  // namespace
}  // namespace kelmoria::bus::v1
