/*
 * Checks the ways a context ends: its own cancel, its parent's end, or a deadline, and that a
 * background context does not end. It also checks the index WaitAny returns. Waits for other
 * threads get wide limits, such as 5 s for a 30 ms deadline, so a slow machine does not fail them.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/signal.h"
#include "core/wait.h"

namespace kelmoria::core {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  // Derived while the parent is still live, so only cancel_parent can end it.
  auto [child2, cancel2] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(child2.Done());
  EXPECT_EQ(child2.Err().Message(), "context canceled");
  EXPECT_TRUE(child2.Err().Is(ErrCanceled()));
  EXPECT_TRUE(child2.StopToken().stop_requested());
}

TEST(ContextTest, DeadlineStopsTokenWithoutPolling) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  Signal fired;
  // Declared after fired and so destroyed before it, which keeps the callback from using a dead
  // signal.
  std::stop_callback cb(ctx.StopToken(), [&] { fired.Close(); });
  ASSERT_TRUE(fired.WaitFor(5s));
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
}

TEST(ContextTest, ChildTakesEarlierDeadlineAndParentReason) {
  auto [parent, cp] = WithTimeout(Context::Background(), 20ms);
  auto [child, cc] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  // Had the child kept its own hour, this wait would run out after 5 s and return false.
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded()));
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Remaining(), 0ns);
}

TEST(ContextTest, BackgroundNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(bg.Deadline());
}

TEST(WaitAnyTest, ReturnsFirstStoppedOrTimeout) {
  Signal a, b;
  EXPECT_EQ(WaitAny({a.Token(), b.Token()}, std::chrono::steady_clock::now() + 10ms), -1);
  std::jthread t([&] {
    std::this_thread::sleep_for(5ms);
    b.Close();
  });
  // The result is the position in the list: b is at index 1.
  EXPECT_EQ(WaitAny({a.Token(), b.Token()}), 1);
  EXPECT_FALSE(b.Close());
}

}  // namespace
}  // namespace kelmoria::core
