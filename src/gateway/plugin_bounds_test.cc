// The per-plugin bounds as pure counting: shares held at once, the
// refusal's text, and one WARN per burst of refusals.
#include "gateway/plugin_bounds.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gateway/testing/gateway_test_util.h"

namespace kelmoria::gateway::bounds_test {
namespace {

using namespace std::chrono_literals;

TEST(PluginBoundsTest, SharesHeldAtOnceStayWithinEachBound) {
  struct Case {
    Bound bound;
    uint64_t limit;
    std::vector<uint64_t> held;  // taken in order and kept
    uint64_t over;               // refused while they are held
    const char* text;
  };
  const Case cases[] = {
      {Bound::kOpenSubscriptions,
       2,
       {1, 1},
       1,
       "open subscriptions bound reached: at most 2 subscriptions per plugin"},
      {Bound::kRequestBytesInFlight,
       1000,
       {600, 400},
       1,
       "request bytes in flight bound reached: 1 more bytes would pass 1000 bytes per plugin"},
      {Bound::kRequestBytesInFlight,
       1000,
       {},
       1001,
       "request bytes in flight bound reached: 1001 more bytes would pass 1000 bytes per plugin"},
      {Bound::kRpcStreams,
       1,
       {1},
       1,
       "open rpc streams bound reached: at most 1 RpcStream calls per plugin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    BoundLimits limits;
    limits.open_subscriptions = limits.request_bytes_in_flight = limits.rpc_streams = c.limit;
    PluginBounds bounds(limits, logging::DefaultLogger());
    std::vector<PluginBounds::Lease> leases;
    for (uint64_t amount : c.held) {
      auto lease = bounds.Acquire(c.bound, amount, "demo");
      ASSERT_TRUE(lease.has_value());
      leases.push_back(std::move(*lease));
    }
    auto refused = bounds.Acquire(c.bound, c.over, "demo");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), c.text);
    EXPECT_TRUE(refused.error().Is(ErrBoundReached()));
    // The other bounds are not touched.
    for (Bound other : {Bound::kOpenSubscriptions, Bound::kRpcStreams}) {
      if (other != c.bound) {
        EXPECT_EQ(bounds.InUse(other), 0u);
      }
    }
    // A released share makes room again, once.
    if (!leases.empty() && c.over <= c.held.back()) {
      leases.back().Release();
      EXPECT_TRUE(bounds.Acquire(c.bound, c.over, "demo").has_value());
    }
    leases.clear();
    EXPECT_EQ(bounds.InUse(c.bound), 0u);
  }
}

TEST(PluginBoundsTest, OneWarnPerBurstWithTheRunningCount) {
  testing::ScopedLogCapture logs;
  BoundLimits limits;
  limits.rpc_streams = 1;
  PluginBounds bounds(limits, logging::DefaultLogger());
  auto held = bounds.Acquire(Bound::kRpcStreams, 1, "demo");
  ASSERT_TRUE(held.has_value());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(bounds.Acquire(Bound::kRpcStreams, 1, "demo"));
  // An admission ends the burst: the next refusal is logged again.
  held->Release();
  held = bounds.Acquire(Bound::kRpcStreams, 1, "demo");
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(bounds.Acquire(Bound::kRpcStreams, 1, "demo"));
  // Moving a lease keeps one share.
  PluginBounds::Lease moved = std::move(*held);
  EXPECT_EQ(bounds.InUse(Bound::kRpcStreams), 1u);

  auto lines = logs->Find("plugin call refused: per-plugin bound reached");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, logging::kLevelWarn);
  EXPECT_EQ(lines[0].attrs.at("bound"), "open rpc streams");
  EXPECT_EQ(lines[0].attrs.at("plugin_name"), "demo");
  EXPECT_EQ(lines[0].attrs.at("limit"), "1");
  EXPECT_EQ(lines[0].attrs.at("refused_total"), "1");
  EXPECT_EQ(lines[1].attrs.at("refused_total"), "4");
  EXPECT_EQ(bounds.Refused(Bound::kRpcStreams), 4u);
}

constexpr char kOrders[] = "orders.v1.events";

grpc::Status Publish(testing::Harness& h, size_t payload) {
  auto ctx = h.Ctx();
  v1::PublishRequest req;
  req.set_exchange(kOrders);
  req.mutable_message()->set_topic("created");
  req.mutable_message()->set_payload(std::string(payload, 'p'));
  google::protobuf::Empty out;
  return h.stub().Publish(ctx.get(), req, &out);
}

// One RpcStream call of the plugin.
struct Stream {
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::ClientReaderWriter<v1::RpcCall, v1::RpcCall>> rw;

  // Closes the plugin's side and waits for the gateway's end of the call
  // (a cancel would end it on the plugin's side alone, before the gateway
  // has seen it).
  void End() {
    rw->WritesDone();
    v1::RpcCall c;
    while (rw->Read(&c)) {
    }
    rw->Finish();
  }
};

// Opens a stream and waits until the runtime admitted it, `admitted` in all.
Stream OpenAdmitted(testing::Harness& h, size_t admitted) {
  Stream s{h.Ctx(30s), nullptr};
  s.rw = h.stub().RpcStream(s.ctx.get());
  EXPECT_TRUE(testing::WaitUntil([&] {
    return h.controller().Count("admitted:" + std::string(testing::kInstanceId)) == admitted;
  }));
  return s;
}

// The status of a stream the gateway ends at once.
grpc::Status OpenRefused(testing::Harness& h) {
  auto ctx = h.Ctx();
  auto rw = h.stub().RpcStream(ctx.get());
  v1::RpcCall c;
  while (rw->Read(&c)) {
  }
  return rw->Finish();
}

// Each bound set low at a real gateway: what fills it, the call over it,
// and a call that gets in once some is given back.
TEST(GatewayBoundsTest, CallsOverABoundAreRefusedAndEachBurstLogsOnce) {
  struct Case {
    const char* bound;
    std::function<void(BoundLimits&)> set;
    // Calls that must succeed and leave the bound full.
    std::function<void(testing::Harness&)> fill;
    // The call over the bound; `i` makes each one new.
    std::function<grpc::Status(testing::Harness&, int i)> over;
    // Gives some back and makes one call that fits.
    std::function<grpc::Status(testing::Harness&)> admit;
    const char* refusal;
  };
  std::vector<Stream> streams;
  const Case cases[] = {
      {"open subscriptions", [](BoundLimits& l) { l.open_subscriptions = 2; },
       [](testing::Harness& h) {
         ASSERT_TRUE(h.Subscribe(kOrders, "a").ok());
         ASSERT_TRUE(h.Subscribe(kOrders, "b").ok());
         // A replacement holds no share of its own.
         ASSERT_TRUE(h.Subscribe(kOrders, "a").ok());
       },
       [](testing::Harness& h, int i) { return h.Subscribe(kOrders, "over" + std::to_string(i)); },
       [](testing::Harness& h) {
         EXPECT_TRUE(h.Unsubscribe(kOrders, "a").ok());
         return h.Subscribe(kOrders, "c");
       },
       "open subscriptions bound reached: at most 2 subscriptions per plugin"},
      {"request bytes in flight", [](BoundLimits& l) { l.request_bytes_in_flight = 1000; },
       [](testing::Harness&) {}, [](testing::Harness& h, int) { return Publish(h, 2000); },
       [](testing::Harness& h) { return Publish(h, 500); },
       "request bytes in flight bound reached: 2033 more bytes would pass 1000 bytes per "
       "plugin"},
      {"open rpc streams", [](BoundLimits& l) { l.rpc_streams = 2; },
       [&](testing::Harness& h) {
         streams.push_back(OpenAdmitted(h, 1));
         streams.push_back(OpenAdmitted(h, 2));
       },
       [](testing::Harness& h, int) { return OpenRefused(h); },
       [&](testing::Harness& h) {
         streams.front().End();
         streams.erase(streams.begin());
         streams.push_back(OpenAdmitted(h, 3));
         return grpc::Status::OK;
       },
       "open rpc streams bound reached: at most 2 RpcStream calls per plugin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    testing::ScopedLogCapture logs;
    testing::HarnessOptions options;
    c.set(options.gateway.bounds);
    testing::Harness h(options);
    h.Register();
    c.fill(h);
    for (int i = 0; i < 3; ++i) {
      grpc::Status st = c.over(h, i);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_EQ(st.error_message(), c.refusal);
    }
    EXPECT_TRUE(c.admit(h).ok());
    EXPECT_EQ(c.over(h, 3).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

    auto lines = logs->Find("plugin call refused: per-plugin bound reached");
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
      EXPECT_EQ(line.level, logging::kLevelWarn);
      EXPECT_EQ(line.attrs.at("bound"), c.bound);
      EXPECT_EQ(line.attrs.at("plugin_name"), "demo");
      EXPECT_EQ(line.attrs.at("plugin_id"), testing::kInstanceId);
    }
    EXPECT_EQ(lines[0].attrs.at("refused_total"), "1");
    EXPECT_EQ(lines[1].attrs.at("refused_total"), "4");
    for (auto& s : streams) s.End();
    streams.clear();
  }
}

// A PLUGIN_REQUEST frame is a request held too: over the bound it is
// answered with the refusal, and the stream goes on.
TEST(GatewayBoundsTest, PluginRequestOverTheBytesBoundIsAnsweredWithTheRefusal) {
  testing::HarnessOptions options;
  options.gateway.bounds.request_bytes_in_flight = 1000;
  testing::Harness h(options);
  h.Register();
  ASSERT_TRUE(h.bus()
                  .Serve("echo.v1.rpc",
                         [](const core::RpcRequest& r) {
                           return core::RpcResult::Ok(std::string(r.payload));
                         })
                  .ok());
  Stream s = OpenAdmitted(h, 1);
  struct Case {
    std::string request_id;
    size_t payload;
    std::string error;  // empty: answered by the handler
  };
  const Case cases[] = {
      {"big", 2000,
       "request bytes in flight bound reached: 2029 more bytes would pass 1000 bytes per plugin"},
      {"small", 10, ""},
  };
  for (const auto& c : cases) {
    v1::RpcCall req;
    req.set_request_id(c.request_id);
    req.set_call_type(v1::RpcCall::PLUGIN_REQUEST);
    req.set_exchange("echo.v1.rpc");
    req.set_method_topic("echo");
    req.set_payload(std::string(c.payload, 'p'));
    ASSERT_TRUE(s.rw->Write(req));
    v1::RpcCall answer;
    ASSERT_TRUE(s.rw->Read(&answer));
    EXPECT_EQ(answer.request_id(), c.request_id);
    EXPECT_EQ(answer.call_type(), v1::RpcCall::AGENT_RESPONSE);
    EXPECT_EQ(answer.error(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(answer.payload(), req.payload());
    } else {
      EXPECT_EQ(answer.metadata().at("__rpc_error_source"), "internal");
    }
  }
  s.End();
}

}  // namespace
}  // namespace kelmoria::gateway::bounds_test
