#include "rpc/plugin_stream_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "plugin/plugin.pb.h"
#include "rpc/testing/scripted_stream_test_util.h"

namespace kelmoria::rpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::ScriptedStream;

plugin::v1::RpcCall Call(const std::string& id) {
  plugin::v1::RpcCall call;
  call.set_request_id(id);
  call.set_call_type(plugin::v1::RpcCall::AGENT_REQUEST);
  return call;
}

// Runs one Send on a task of its own; its outcome arrives on the channel.
class AsyncSend {
 public:
  AsyncSend(PluginStreamState& handle, const std::string& id)
      : task_([this, &handle, call = Call(id)] { result_.TrySend(handle.Send(call)); }) {}
  std::optional<core::Error> Wait(milliseconds deadline = milliseconds(10000)) {
    return result_.RecvFor(deadline);
  }

 private:
  core::Channel<core::Error> result_{1};
  std::jthread task_;
};

// Every lane rule holds for both kinds of stream: one that only blocks in
// Send (served by the handle's sender task) and one that starts sends and
// tells their end later (sent on from the caller's own thread).
class PluginStreamStateTest : public ::testing::TestWithParam<bool> {
 protected:
  static std::shared_ptr<ScriptedStream> NewStream() {
    auto stream = std::make_shared<ScriptedStream>();
    if (GetParam()) stream->StartsSends();
    return stream;
  }
};

INSTANTIATE_TEST_SUITE_P(StreamKinds, PluginStreamStateTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "StartedSends" : "BlockingSends";
                         });

TEST_P(PluginStreamStateTest, ConcurrentSendsReachTheStreamOneAtATime) {
  auto stream = NewStream();
  PluginStreamState handle(stream, 1, {seconds(30), seconds(30)});

  constexpr int kSenders = 8;
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kEach; ++i) {
          if (handle.Send(Call(std::to_string(s) + "-" + std::to_string(i)))) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(stream->PendingCalls(), static_cast<size_t>(kSenders * kEach));
  EXPECT_EQ(stream->MaxInFlight(), 1);
  EXPECT_FALSE(handle.Wedged().IsClosed());
}

TEST_P(PluginStreamStateTest, StreamErrorIsReturnedUnchangedAndFreesTheLane) {
  auto stream = NewStream();
  const core::Error broken("stream broken");
  stream->FailWith(broken);
  // Long bounds: the failing send must not race them against the scheduler.
  PluginStreamState handle(stream, 7, {seconds(30), seconds(30)});

  for (int i = 0; i < 2; ++i) {
    core::Error err = handle.Send(Call("x"));
    EXPECT_TRUE(err.Is(broken)) << err.Message();
  }
  EXPECT_EQ(handle.StreamID(), 7u);
  EXPECT_FALSE(handle.Wedged().IsClosed());
}

TEST_P(PluginStreamStateTest, SlowWriteWedgesTheLaneForGood) {
  auto stream = NewStream();
  stream->Hold();
  const auto send_bound = milliseconds(100);
  // A slot bound this long means a waiter returns only because the wedge woke it.
  PluginStreamState handle(stream, 1, {seconds(60), send_bound});

  auto started = steady_clock::now();
  AsyncSend first(handle, "first");
  ASSERT_TRUE(stream->NextCall()) << "the stream never saw the first call";
  AsyncSend waiting(handle, "waiting");

  auto first_result = first.Wait();
  ASSERT_TRUE(first_result);
  EXPECT_TRUE(first_result->Is(ErrStreamWedged())) << first_result->Message();
  EXPECT_EQ(first_result->Message(), "plugin rpc stream wedged: send blocked beyond deadline");
  EXPECT_GE(steady_clock::now() - started, send_bound);
  EXPECT_TRUE(handle.Wedged().IsClosed());

  auto waiting_result = waiting.Wait();
  ASSERT_TRUE(waiting_result) << "a send waiting for the lane was not woken by the wedge";
  EXPECT_TRUE(waiting_result->Is(ErrStreamWedged()));

  EXPECT_TRUE(handle.Send(Call("later")).Is(ErrStreamWedged()));
  // The blocked write completes; the lane stays wedged and nothing else reached the stream.
  stream->Release();
  EXPECT_TRUE(handle.Send(Call("after-release")).Is(ErrStreamWedged()));
  EXPECT_EQ(stream->PendingCalls(), 0u);
}

TEST_P(PluginStreamStateTest, BusyWhenTheSlotIsNotObtainedInTime) {
  auto stream = NewStream();
  stream->Hold();
  const auto slot_bound = milliseconds(100);
  PluginStreamState handle(stream, 1, {slot_bound, seconds(60)});

  AsyncSend holder(handle, "holder");
  ASSERT_TRUE(stream->NextCall());

  auto started = steady_clock::now();
  core::Error err = handle.Send(Call("second"));
  EXPECT_TRUE(err.Is(ErrStreamBusy())) << err.Message();
  EXPECT_EQ(err.Message(), "plugin rpc stream busy: send slot unavailable within deadline");
  EXPECT_GE(steady_clock::now() - started, slot_bound);
  EXPECT_FALSE(handle.Wedged().IsClosed());

  stream->Release();
  auto held = holder.Wait();
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held) << held->Message();
  EXPECT_FALSE(handle.Send(Call("third")));
  auto third = stream->NextCall(milliseconds(0));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->request_id(), "third");
}

TEST(PluginStreamStateStartedSendTest, SendFinishingAfterTheHandleIsGoneIsHarmless) {
  auto stream = std::make_shared<ScriptedStream>();
  stream->StartsSends();
  stream->Hold();
  {
    PluginStreamState handle(stream, 1, {seconds(60), milliseconds(50)});
    EXPECT_TRUE(handle.Send(Call("late")).Is(ErrStreamWedged()));
  }
  // The stream tells the lane of a handle that no longer exists.
  stream->Release();
  EXPECT_TRUE(stream->NextCall(milliseconds(0)));
}

}  // namespace
}  // namespace kelmoria::rpc
