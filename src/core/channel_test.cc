#include "core/channel.h"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace kelmoria::core
