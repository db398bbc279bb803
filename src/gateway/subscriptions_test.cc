// What a plugin's subscriptions cost the agent, over a real gRPC
// connection and the real bus: no thread each, and a task that cannot be
// started fails one call, never the gateway.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "bus/testing/injecting_bus.h"
#include "core/testing/spawn_fault.h"
#include "gateway/plugin_grpc_server.h"
#include "gateway/testing/gateway_test_util.h"

namespace kelmoria::gateway::subscriptions_test {
namespace {

using testing::Harness;
using namespace std::chrono_literals;

constexpr char kOrders[] = "orders.v1.events";

struct ReceiveCall {
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::ClientReader<v1::BusMessage>> reader;

  void Cancel() {
    ctx->TryCancel();
    v1::BusMessage m;
    while (reader->Read(&m)) {
    }
    reader->Finish();
  }
};

ReceiveCall OpenReceive(Harness& h) {
  ReceiveCall call;
  call.ctx = h.Ctx(30s);
  call.reader = h.stub().Receive(call.ctx.get(), {});
  return call;
}

// Publishes on `topic` until the plugin has read a message of it.
void ExpectDelivered(Harness& h, ReceiveCall& call, const std::string& topic) {
  std::jthread publisher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      EXPECT_FALSE(h.bus().Publish(kOrders, topic, "core", {}, "x"));
      std::this_thread::sleep_for(5ms);
    }
  });
  v1::BusMessage m;
  bool seen = false;
  while (!seen && call.reader->Read(&m)) seen = m.topic() == topic;
  EXPECT_TRUE(seen) << topic;
}

TEST(GatewaySubscriptionsTest, ThreadsDoNotGrowWithSubscriptionsAndStopIsPrompt) {
  testing::ScopedLogCapture logs;
  Harness h;
  h.Register();
  ReceiveCall call = OpenReceive(h);
  ASSERT_TRUE(logs->WaitFor("receive stream ready, waiting for messages from subscriptions"));
  ASSERT_TRUE(h.Subscribe(kOrders, "t0").ok());
  ExpectDelivered(h, call, "t0");
  const size_t with_one = h.gateway().TaskCount();

  constexpr int kMany = 300;
  for (int i = 1; i < kMany; ++i) ASSERT_TRUE(h.Subscribe(kOrders, "t" + std::to_string(i)).ok());
  EXPECT_EQ(h.gateway().TaskCount(), with_one);
  // The last one made still forwards, and so does the first.
  ExpectDelivered(h, call, "t" + std::to_string(kMany - 1));
  ExpectDelivered(h, call, "t0");
  EXPECT_EQ(h.gateway().TaskCount(), with_one);

  // The stop has no thread per subscription to wait for: the stream ends
  // with the stop, and the gateway's tasks with it.
  h.gateway().Stop();
  v1::BusMessage m;
  while (call.reader->Read(&m)) {
  }
  grpc::Status st = call.reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(st.error_message(), "server stopping");
  EXPECT_TRUE(testing::WaitUntil([&] { return h.gateway().TaskCount() <= 1; }))
      << h.gateway().TaskCount();
}

TEST(GatewaySubscriptionsTest, AFailedTaskStartFailsOneCallAndTheNextIsServed) {
  testing::ScopedLogCapture logs;
  Harness h;
  h.Register();
  // The forwarding task starts with the first subscription; the Receive
  // task with each stream.
  {
    core::testing::ScopedSpawnFault fault(
        [](std::string_view name) { return name.starts_with("gw-fwd"); });
    grpc::Status st = h.Subscribe(kOrders, "first");
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_TRUE(st.error_message().starts_with(
        "plugin subscription not started: no task to forward subscription messages"))
        << st.error_message();
  }
  ASSERT_TRUE(h.Subscribe(kOrders, "first").ok());
  {
    core::testing::ScopedSpawnFault fault(
        [](std::string_view name) { return name.starts_with("gw-recv"); });
    ReceiveCall refused = OpenReceive(h);
    v1::BusMessage m;
    EXPECT_FALSE(refused.reader->Read(&m));
    grpc::Status st = refused.reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_TRUE(st.error_message().starts_with("receive stream not started: "))
        << st.error_message();
  }
  EXPECT_EQ(logs->Count("receive stream not started"), 1u);
  EXPECT_EQ(logs->Count("plugin subscription not started"), 1u);
  // The subscription made before the refused stream still forwards.
  ReceiveCall call = OpenReceive(h);
  ExpectDelivered(h, call, "first");
  call.Cancel();
}

// A frame waits for room in a full receive queue at most the enqueue
// deadline, then it is dropped as "full" and the next one is taken; the
// stream itself is not reset while its writes still go within their bound.
TEST(GatewaySubscriptionsTest, AFrameThatFindsNoRoomInTimeIsDroppedAsFull) {
  testing::ScopedLogCapture logs;
  testing::HarnessOptions options;
  options.gateway.receive_send_timeout = 60s;
  options.gateway.forwarder_send_grace = -59800ms;  // 200 ms for room
  Harness h(options);
  h.Register();
  ReceiveCall call = OpenReceive(h);
  ASSERT_TRUE(logs->WaitFor("receive stream ready, waiting for messages from subscriptions"));
  ASSERT_TRUE(h.Subscribe(kOrders, "chunk").ok());
  // Far more than the transport and the queue hold while the plugin reads
  // nothing.
  const std::string chunk(256 * 1024, 'c');
  std::jthread publisher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      EXPECT_FALSE(h.bus().Publish(kOrders, "chunk", "core", {}, chunk));
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(logs->WaitFor(
      "dropping bus message: receive channel full past wedge-aligned deadline (safety net; "
      "wedge reset normally fires first \u2014 watch dropped_cancelled)"));
  publisher.request_stop();
  publisher.join();
  EXPECT_GT(h.gateway().droppedMessageTotals().full, 0u);
  EXPECT_EQ(logs->Count("receive stream send lane wedged; resetting stream"), 0u);
  call.Cancel();
}

// A socket of another make is read by a task of its own, through the same
// handling: frames that do not decode are counted and skipped.
TEST(GatewaySubscriptionsTest, UndecodableFramesAreCountedAndForwardingGoesOn) {
  testing::ScopedLogCapture logs;
  std::shared_ptr<bus::testing::InjectingBus> injecting;
  testing::HarnessOptions options;
  options.wrap_bus = [&](std::shared_ptr<core::MessageBus> real) {
    injecting = std::make_shared<bus::testing::InjectingBus>(std::move(real));
    return injecting;
  };
  Harness h(options);
  h.Register();
  ReceiveCall call = OpenReceive(h);
  ASSERT_TRUE(logs->WaitFor("receive stream ready, waiting for messages from subscriptions"));
  ASSERT_TRUE(h.Subscribe("plugin.v1.event", "*").ok());
  injecting->Inject("no separator");
  injecting->Inject(std::string("t\n\xff\xff\xff\xff\x0f", 7));
  // Probes go on until the end: the first may come before the subscription
  // reaches the publisher. Each carries its number.
  std::atomic<int> published{0};
  std::jthread publisher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      EXPECT_FALSE(h.bus().Publish("plugin.v1.event", "probe", "core", {},
                                   std::to_string(published.load())));
      ++published;
      std::this_thread::sleep_for(5ms);
    }
  });
  // The socket may hand out a probe it was already receiving before the
  // injected frames; forwarding going on is a probe published after both
  // were counted.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return h.gateway().droppedMessageTotals().malformed >= 2; }));
  const int counted_at = published.load();
  v1::BusMessage m;
  do {
    ASSERT_TRUE(call.reader->Read(&m));
    EXPECT_EQ(m.topic(), "probe");
  } while (std::stoi(m.payload()) < counted_at);
  publisher.request_stop();
  publisher.join();
  EXPECT_EQ(h.gateway().droppedMessageTotals().malformed, 2u);
  EXPECT_EQ(logs->Count("dropping malformed bus message (no newline separator)"), 1u);
  EXPECT_EQ(logs->Count("dropping bus message with unparseable envelope"), 1u);
  call.Cancel();
}

}  // namespace
}  // namespace kelmoria::gateway::subscriptions_test
