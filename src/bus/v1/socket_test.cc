#include "bus/v1/socket.h"

#include <gtest/gtest.h>
#include <nng/protocol/pair1/pair.h>
#include <nng/protocol/pubsub0/sub.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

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

TEST(NngSocketTest, DeadlinesFallingAsAnotherThreadClosesTheSocketEndCleanly) {
  // Each round closes the socket while a short receive deadline falls, at a
  // moment that moves across the deadline: the receive loop must end with
  // "object closed" and the process must go on (nng's own deadline handling
  // aborted the process here within a few dozen rounds).
  struct Case {
    std::string name;
    // Opens the socket and returns one receive with a 1 ms deadline.
    std::function<std::function<int()>(std::shared_ptr<NngSocket>&)> open;
    // How the receive may end once the socket closes.
    std::set<int> ends;
  };
  const std::string rep_address = testing::UniquePrefix() + "silent";
  nng_socket silent;
  ASSERT_EQ(nng_rep0_open(&silent), 0);
  NngSocket rep(silent);
  ASSERT_EQ(nng_listen(silent, rep_address.c_str(), nullptr, 0), 0);
  const std::vector<Case> cases = {
      {"subscription receive",
       [](std::shared_ptr<NngSocket>& socket) -> std::function<int()> {
         nng_socket raw;
         EXPECT_EQ(nng_sub0_open(&raw), 0);
         socket = std::make_shared<NngSocket>(raw);
         EXPECT_FALSE(socket->Subscribe(""));
         EXPECT_FALSE(socket->SetRecvDeadline(1ms));
         return [s = socket.get()]() -> int {
           auto got = s->Recv();
           if (got) return 0;
           return got.error().SameAs(core::ErrSocketClosed()) ? NNG_ECLOSED : NNG_ETIMEDOUT;
         };
       },
       {NNG_ECLOSED}},
      {"request context receive",
       [&](std::shared_ptr<NngSocket>& socket) -> std::function<int()> {
         auto req = OpenRequestSocket(0ns);
         EXPECT_TRUE(req.has_value());
         socket = std::move(*req);
         EXPECT_FALSE(socket->Dial(rep_address));
         nng_ctx ctx;
         EXPECT_EQ(nng_ctx_open(&ctx, socket->raw()), 0);
         // A request whose answer timed out is gone: each receive has its
         // own.
         return [s = socket.get(), ctx]() -> int {
           nng_msg* msg = nullptr;
           if (nng_msg_alloc(&msg, 0) != 0) return NNG_ENOMEM;
           int rv = CtxSendMsg(*s, ctx, msg, 1000);
           if (rv != 0) return rv;
           nng_msg* got = nullptr;
           rv = CtxRecvMsg(*s, ctx, &got, 1);
           if (rv == 0) nng_msg_free(got);
           return rv;
         };
       },
       // The close also resets the pipe under a waiting request.
       {NNG_ECLOSED, NNG_ECONNRESET}},
  };
  constexpr int kRounds = 200;
  std::mt19937 gen(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      std::shared_ptr<NngSocket> socket;
      std::function<int()> receive = c.open(socket);
      ASSERT_TRUE(socket);
      testing::Counter deadlines;
      std::atomic<int> last = -1;
      std::jthread receiver([&] {
        int rv;
        while ((rv = receive()) == NNG_ETIMEDOUT) deadlines.Add();
        last = rv;
      });
      // Close somewhere between just before and just after a deadline.
      ASSERT_TRUE(deadlines.WaitFor(1));
      const auto offset =
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1500)(gen));
      const auto at = std::chrono::steady_clock::now() + offset;
      while (std::chrono::steady_clock::now() < at) {
      }
      EXPECT_FALSE(socket->Close());
      receiver.join();
      ASSERT_TRUE(c.ends.contains(last.load()))
          << "round " << round << ": " << nng_strerror(last.load());
    }
  }
}

TEST(NngSocketTest, ThreadsThatComeAndGoSendAndReceiveWithoutHarm) {
  // Each round's threads send and receive once and end, several at a time;
  // the sockets must keep working for the threads after them. The aios
  // these operations use outlive no thread's storage (a thread's own,
  // freed at its end, once took others' aios with it).
  PairFixture p;
  ASSERT_FALSE(p.left->SetRecvDeadline(10s));
  ASSERT_FALSE(p.right->SetRecvDeadline(10s));
  constexpr int kRounds = 20;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> received = 0;
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          if (p.right->Send("to left")) return;
          if (p.left->Recv()) ++received;
          if (p.left->Send("to right")) return;
          if (p.right->Recv()) ++received;
        });
      }
    }
    ASSERT_EQ(received.load(), 2 * kThreads) << "round " << round;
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
