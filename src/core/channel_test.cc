#include "core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

namespace kelmoria::core {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, BoundedSendAndDrainAfterClose) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), ChanStatus::kOk);
  EXPECT_EQ(ch.TrySend(2), ChanStatus::kOk);
  EXPECT_EQ(ch.TrySend(3), ChanStatus::kTimeout);
  EXPECT_EQ(ch.SendFor(3, 5ms), ChanStatus::kTimeout);
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_EQ(ch.TrySend(4), ChanStatus::kClosed);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(ChannelTest, BlockedSenderWakesOnRecvAndStop) {
  Channel<int> ch(1);
  ch.TrySend(1);
  std::jthread sender([&] { EXPECT_EQ(ch.Send(2), ChanStatus::kOk); });
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  std::stop_source stop;
  ch.TrySend(3);
  std::jthread stopper([&] {
    std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  EXPECT_EQ(ch.Send(4, stop.get_token()), ChanStatus::kStopped);
  ChanStatus st;
  ch.TryRecv();
  EXPECT_EQ(ch.RecvFor(2ms, {}, &st), std::nullopt);
  EXPECT_EQ(st, ChanStatus::kTimeout);
}

// Pools on both ends of a small channel: every value sent is received once,
// each value waking one receiver and each receive one blocked sender, also
// when some receivers keep giving up on short deadlines.
TEST(ChannelTest, PoolsOfSendersAndReceiversLoseNothing) {
  Channel<int64_t> ch(2);
  constexpr int kSenders = 4, kReceivers = 8, kEach = 2000;
  std::atomic<int64_t> sum{0}, count{0};
  std::vector<std::jthread> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&, r] {
      while (true) {
        std::optional<int64_t> v;
        if (r % 4 == 0) {
          // Some wait with short deadlines, then come back.
          ChanStatus st;
          v = ch.RecvFor(1ms, {}, &st);
          if (!v && st != ChanStatus::kClosed) continue;
        } else {
          v = ch.Recv();
        }
        if (!v) return;
        sum += *v;
        ++count;
      }
    });
  }
  std::vector<std::future<void>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(std::async(std::launch::async, [&, s] {
      for (int i = 1; i <= kEach; ++i) ASSERT_EQ(ch.Send(int64_t{s} * kEach + i), ChanStatus::kOk);
    }));
  }
  bool done = true;
  for (auto& f : senders) done = done && f.wait_for(30s) == std::future_status::ready;
  ch.Close();  // also frees a pool that lost a wake-up, so the test ends either way
  receivers.clear();
  ASSERT_TRUE(done) << "senders stuck: a wake-up was lost";
  constexpr int64_t kTotal = int64_t{kSenders} * kEach;
  EXPECT_EQ(count.load(), kTotal);
  EXPECT_EQ(sum.load(), kTotal * (kTotal + 1) / 2);
}

}  // namespace
}  // namespace kelmoria::core
