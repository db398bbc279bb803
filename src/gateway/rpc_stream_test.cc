// The RPC stream and handler registration over a real gRPC connection, with
// the real bus and RPC manager on the agent side.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "core/channel.h"
#include "core/testing/spawn_fault.h"
#include "gateway/plugin_grpc_server.h"
#include "gateway/testing/gateway_test_util.h"
#include "testsupport/time_factor.h"

namespace kelmoria::gateway {
namespace {

using testing::Harness;
using testing::HarnessOptions;
using namespace std::chrono_literals;
using namespace std::string_literals;

using Stream = grpc::ClientReaderWriter<v1::RpcCall, v1::RpcCall>;

// One client-side call. `ctx` is declared before `stream` so that it is destroyed after it: gRPC
// needs the context to outlive the call that was started with it.
struct RpcStreamCall {
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<Stream> stream;

  // Cancels, drains and finishes the call.
  void End() {
    // Cancelling first is what lets the loop below finish: a Read on a stream the gateway keeps
    // open would otherwise block until a frame came or the deadline passed. Frames already
    // received are thrown away, and so is the final status, which after a cancel says nothing
    // about the gateway.
    ctx->TryCancel();
    v1::RpcCall c;
    while (stream->Read(&c)) {
    }
    stream->Finish();
  }
};

// Opens the stream and waits until the runtime admitted it.
RpcStreamCall OpenStream(Harness& h, std::chrono::milliseconds deadline = 20s) {
  // The stream is set afterwards because starting it needs the address of the context held here.
  // Returning the struct moves the pointers, not the context, so that address stays valid.
  RpcStreamCall call{h.Ctx(deadline), nullptr};
  call.stream = h.stub().RpcStream(call.ctx.get());
  // Without this wait a bus request made right after opening could run before the gateway has a
  // stream to send it on. EXPECT rather than ASSERT, since ASSERT cannot be used in a function
  // that returns a value.
  EXPECT_TRUE(h.controller().WaitFor("admitted:demo.ab12cd34"));
  return call;
}

// Checks only that the RPC itself completed. A refused registration still arrives with an OK
// status and is told through `success` and `error_message`, so each caller has to look at the
// response.
v1::RegisterRpcHandlerResponse RegisterHandler(Harness& h, const std::string& exchange,
                                               const std::string& method, bool wildcard = false) {
  auto ctx = h.Ctx();
  v1::RegisterRpcHandlerRequest req;
  req.set_exchange(exchange);
  req.set_method_topic(method);
  req.set_is_wildcard(wildcard);
  v1::RegisterRpcHandlerResponse resp;
  EXPECT_TRUE(h.stub().RegisterRpcHandler(ctx.get(), req, &resp).ok());
  return resp;
}

// A bus request made on a task of its own; its result arrives on `result`.
struct AsyncRequest {
  // Declared before `task`, so it exists before the thread can send to it and is destroyed only
  // after the thread has been joined.
  core::Channel<core::RpcResult> result{1};
  // Being a jthread, it joins on destruction, so dropping an AsyncRequest waits for its bus
  // request to return. The thread uses `this` and the harness by reference: the object must stay
  // where it was built (the tests with many of them hold each by unique_ptr), and the harness must
  // outlive it.
  std::jthread task;
  AsyncRequest(Harness& h, std::string exchange, std::string method, std::string payload,
               std::chrono::milliseconds timeout = 10s) {
    task = std::jthread([this, &h, exchange, method, payload, timeout] {
      result.Send(
          h.bus().Request(exchange, method, "agent-core:test", {{"k", "v"}}, payload, timeout));
    });
  }
  // Takes the one result, so it is meant to be called once. If none arrives within 20 s the test
  // is marked as failed, and the caller still gets an error result it can examine instead of an
  // empty optional.
  core::RpcResult Get() {
    auto r = result.RecvFor(20s);
    EXPECT_TRUE(r.has_value());
    return r ? *r : core::RpcResult::Fail(core::Error("no result"));
  }
};

TEST(GatewayRpcStreamTest, BusRequestReachesAMethodThePluginServes) {
  Harness h;
  h.Register();
  EXPECT_EQ(RegisterHandler(h, "", "echo").error_message(), "Exchange cannot be empty");
  // The agent's own module claims "status" first, so that the plugin's attempt at the same method
  // below collides with it. The refusal concerns that method alone: "echo" on the same exchange is
  // then accepted.
  ASSERT_TRUE(
      h.rpc()
          .RegisterModuleHandler("agent-core:test", "demo.v1.rpc", "status",
                                 [](const core::RpcRequest&) { return core::RpcResult::Ok("up"); })
          .ok());
  auto refused = RegisterHandler(h, "demo.v1.rpc", "status");
  EXPECT_FALSE(refused.success());
  EXPECT_EQ(refused.error_message(), "'status' already handled by module");
  ASSERT_TRUE(RegisterHandler(h, "demo.v1.rpc", "echo").success());

  RpcStreamCall call = OpenStream(h);
  // Frames of the agent's own kinds coming from the plugin are ignored.
  for (auto type : {v1::RpcCall::AGENT_REQUEST, v1::RpcCall::AGENT_RESPONSE,
                    v1::RpcCall::CALL_TYPE_UNSPECIFIED}) {
    // These are written ahead of the bus request. The first frame read back must be that request,
    // which shows that the stray frames neither drew an answer nor ended the stream.
    v1::RpcCall stray;
    stray.set_call_type(type);
    stray.set_request_id("stray");
    ASSERT_TRUE(call.stream->Write(stray));
  }

  // The request blocks until the plugin answers, and this thread plays the plugin, so it has to
  // run on another thread.
  AsyncRequest request(h, "demo.v1.rpc", "echo", "ping");
  v1::RpcCall in;
  ASSERT_TRUE(call.stream->Read(&in));
  EXPECT_EQ(in.call_type(), v1::RpcCall::AGENT_REQUEST);
  EXPECT_TRUE(in.request_id().starts_with("agent-")) << in.request_id();
  EXPECT_EQ(in.exchange(), "demo.v1.rpc");
  EXPECT_EQ(in.method_topic(), "echo");
  EXPECT_EQ(in.payload(), "ping");
  EXPECT_EQ(in.metadata().at("k"), "v");
  // The caller passed only "k" in its metadata; "__source" carries the source given as a separate
  // argument of the bus request.
  EXPECT_EQ(in.metadata().at("__source"), "agent-core:test");

  v1::RpcCall out;
  out.set_call_type(v1::RpcCall::PLUGIN_RESPONSE);
  // The id is what ties the answer to the waiting request. It is made on the agent's side, so the
  // plugin has to send it back unchanged.
  out.set_request_id(in.request_id());
  out.set_payload("pong");
  (*out.mutable_metadata())["served_by"] = "demo";
  ASSERT_TRUE(call.stream->Write(out));
  core::RpcResult reply = request.Get();
  ASSERT_FALSE(reply.error) << reply.error.Message();
  EXPECT_EQ(reply.payload, "pong");
  EXPECT_EQ(reply.metadata.at("served_by"), "demo");

  // Closing the sending side ends the call cleanly and releases the stream.
  ASSERT_TRUE(call.stream->WritesDone());
  while (call.stream->Read(&in)) {
  }
  grpc::Status st = call.stream->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
  // The client having its status does not prove that the gateway has released the stream, so the
  // release is awaited before the next request relies on it.
  EXPECT_TRUE(h.controller().WaitFor("stream-closed:demo.ab12cd34"));
  // The registration of "echo" outlasts the stream: the request still finds the plugin as its
  // handler and fails for want of a stream, not with "no handler registered".
  core::RpcResult after = h.bus().Request("demo.v1.rpc", "echo", "agent-core:test", {}, "", 2s);
  EXPECT_TRUE(after.error.Message().find("no active gRPC stream") != std::string::npos)
      << after.error.Message();
}

TEST(GatewayRpcStreamTest, PluginRequestsAreAnsweredFromTheBus) {
  Harness h;
  h.Register();
  // Copies of a channel share one queue: the handler captures a copy, and what it sends is
  // received through this one.
  core::Channel<core::RpcRequest> seen(8);
  ASSERT_TRUE(h.rpc()
                  .RegisterModuleHandler(
                      "agent-core:test", "svc.v1.rpc", "echo",
                      [seen](const core::RpcRequest& r) {
                        seen.TrySend(r);
                        return core::RpcResult::Ok("echo:" + r.payload, {{"answered", "yes"}});
                      })
                  .ok());
  ASSERT_TRUE(h.rpc()
                  .RegisterModuleHandler("agent-core:test", "svc.v1.rpc", "fail",
                                         [](const core::RpcRequest&) {
                                           return core::RpcResult::Fail(
                                               core::Error("config key not found: x"));
                                         })
                  .ok());
  ASSERT_TRUE(h.rpc()
                  .RegisterModuleHandler("agent-core:test", "svc.v1.rpc", "big",
                                         [](const core::RpcRequest&) {
                                           // The payload alone is already exactly the limit, so
                                           // the id, the metadata and the field headers push the
                                           // whole answer frame over it.
                                           return core::RpcResult::Ok(
                                               std::string(plugin::kMaxMessageBytes, 'b'));
                                         })
                  .ok());
  RpcStreamCall call = OpenStream(h);

  struct Case {
    const char* id;
    const char* exchange;
    const char* method;
  };
  const Case cases[] = {
      {"echo", "svc.v1.rpc", "echo"},
      {"no-exchange", "", "echo"},
      {"no-method", "svc.v1.rpc", ""},
      {"handler-failed", "svc.v1.rpc", "fail"},
      {"unserved", "nobody.v1.rpc", "anything"},
      {"too-big", "svc.v1.rpc", "big"},
  };
  for (const auto& c : cases) {
    v1::RpcCall req;
    req.set_call_type(v1::RpcCall::PLUGIN_REQUEST);
    req.set_request_id(c.id);
    req.set_exchange(c.exchange);
    req.set_method_topic(c.method);
    req.set_payload("hi");
    auto& md = *req.mutable_metadata();
    // The plugin claims a foreign source and a different method in its metadata. The checks below
    // expect the handler to see the plugin's real instance id as the source, in both places, and
    // the method from the frame's own field, while an ordinary key such as "trace" passes through.
    md["__source"] = "core";
    md["__rpc_method"] = "stop";
    md["trace"] = "t-1";
    ASSERT_TRUE(call.stream->Write(req));
  }
  // Each request runs on a task of its own, so answers can come in any order and are collected by
  // id.
  std::map<std::string, v1::RpcCall> answers;
  v1::RpcCall in;
  // The count is tested before the read. Once the last answer is in, another Read would block, as
  // the stream stays open and has nothing more to deliver.
  while (answers.size() < std::size(cases) && call.stream->Read(&in)) {
    EXPECT_EQ(in.call_type(), v1::RpcCall::AGENT_RESPONSE);
    answers[in.request_id()] = in;
  }
  ASSERT_EQ(answers.size(), std::size(cases));

  const v1::RpcCall& echo = answers["echo"];
  EXPECT_EQ(echo.payload(), "echo:hi");
  EXPECT_EQ(echo.error(), "");
  EXPECT_EQ(echo.metadata().at("answered"), "yes");
  // Only the "echo" handler sends to this channel, and its answer has already been read, so the
  // request is there without waiting.
  auto handled = seen.TryRecv();
  ASSERT_TRUE(handled.has_value());
  EXPECT_EQ(handled->method, "echo");
  EXPECT_EQ(handled->source, testing::kInstanceId);
  EXPECT_EQ(handled->metadata.at("__source"), testing::kInstanceId);
  EXPECT_EQ(handled->metadata.at("trace"), "t-1");

  // A request lacking its exchange or method is reported in the metadata under "__rpc_error", with
  // the `error` field left empty. The failures checked further down use the `error` field, with
  // "__rpc_error_source" telling a handler's own failure from one on the way to it.
  for (const char* id : {"no-exchange", "no-method"}) {
    EXPECT_EQ(answers[id].metadata().at("__rpc_error"),
              "Invalid Request: exchange and MethodTopic required")
        << id;
    EXPECT_EQ(answers[id].error(), "") << id;
  }
  const v1::RpcCall& failed = answers["handler-failed"];
  EXPECT_NE(failed.error().find("config key not found: x"), std::string::npos) << failed.error();
  EXPECT_EQ(failed.metadata().at("__rpc_error_source"), "handler");
  EXPECT_TRUE(failed.payload().empty());
  const v1::RpcCall& unserved = answers["unserved"];
  EXPECT_NE(unserved.error().find("no handler registered"), std::string::npos) << unserved.error();
  EXPECT_EQ(unserved.metadata().at("__rpc_error_source"), "internal");
  // An answer too large for the stream fails alone; the stream carried on.
  const v1::RpcCall& too_big = answers["too-big"];
  EXPECT_TRUE(too_big.payload().empty());
  EXPECT_NE(too_big.error().find("exceeds the plugin message limit of 4194304 bytes"),
            std::string::npos)
      << too_big.error();
  EXPECT_EQ(too_big.metadata().at("__rpc_error_source"), "internal");
  call.End();
}

TEST(GatewayRpcStreamTest, PluginRequestLeftUnansweredTimesOut) {
  HarnessOptions options;
  // Short, so that the gateway's bound on a plugin request expires while the handler is still held
  // by `release_slow`.
  options.gateway.plugin_request_timeout = 300ms;
  Harness h(options);
  h.Register();
  core::Signal release_slow;
  ASSERT_TRUE(h.rpc()
                  .RegisterModuleHandler("agent-core:test", "svc.v1.rpc", "slow",
                                         // By value: the handler may still run when the test ends.
                                         [release_slow](const core::RpcRequest&) {
                                           release_slow.Wait();
                                           return core::RpcResult::Ok("late");
                                         })
                  .ok());
  RpcStreamCall call = OpenStream(h);
  v1::RpcCall req;
  req.set_call_type(v1::RpcCall::PLUGIN_REQUEST);
  req.set_request_id("unanswered");
  req.set_exchange("svc.v1.rpc");
  req.set_method_topic("slow");
  ASSERT_TRUE(call.stream->Write(req));
  v1::RpcCall unanswered;
  ASSERT_TRUE(call.stream->Read(&unanswered));
  EXPECT_EQ(unanswered.request_id(), "unanswered");
  EXPECT_NE(unanswered.error().find("timed out"), std::string::npos) << unanswered.error();
  EXPECT_EQ(unanswered.metadata().at("__rpc_error_source"), "internal");
  // Released only after the answer was read; closed any earlier, the handler could return "late"
  // in time and no timeout would occur.
  release_slow.Close();
  call.End();
}

// The encoded size of a PLUGIN_RESPONSE frame with this id and a payload of
// `payload` bytes; and the payload that gives exactly `target` bytes.
size_t FrameSize(size_t payload) {
  v1::RpcCall c;
  c.set_call_type(v1::RpcCall::PLUGIN_RESPONSE);
  c.set_request_id("late");
  c.set_payload(std::string(payload, 'x'));
  return c.ByteSizeLong();
}
v1::RpcCall FrameOfSize(size_t target) {
  // The first guess subtracts the overhead measured with a payload of `target` bytes. The overhead
  // depends on the payload, since its length is a varint: a target of 2097152 needs four length
  // bytes, but a payload just below that needs three, so the guess comes out one byte short and
  // the loops below correct it. For 4194304 and 4194305 both lengths take four bytes and the guess
  // is exact. `target` must exceed the overhead, as the arithmetic is unsigned.
  size_t p = target - (FrameSize(target) - target);
  while (FrameSize(p) > target) --p;
  while (FrameSize(p) < target) ++p;
  v1::RpcCall c;
  c.set_call_type(v1::RpcCall::PLUGIN_RESPONSE);
  c.set_request_id("late");
  c.set_payload(std::string(p, 'x'));
  // Some sizes cannot be reached: where the length varint grows, one more payload byte adds two
  // bytes to the frame. The loops then stop above the target, and this check shows it.
  EXPECT_EQ(c.ByteSizeLong(), target);
  return c;
}

TEST(GatewayRpcStreamTest, OversizedMessagesAreReportedWithExactSizes) {
  Harness h;
  h.Register();
  ASSERT_TRUE(RegisterHandler(h, "demo.v1.rpc", "echo").success());
  RpcStreamCall call = OpenStream(h);

  // Toward the plugin: one request too large to write fails alone.
  core::RpcResult too_big = h.bus().Request("demo.v1.rpc", "echo", "agent-core:test", {},
                                            std::string(plugin::kMaxMessageBytes, 'a'), 5s);
  EXPECT_NE(too_big.error.Message().find("exceeds the plugin message limit of 4194304 bytes"),
            std::string::npos)
      << too_big.error.Message();

  // A request left pending on the stream, then frames from the plugin of
  // exactly the limit (passes) and one byte more (ends the stream).
  AsyncRequest pending(h, "demo.v1.rpc", "echo", "small");
  v1::RpcCall in;
  // Reading "small" first proves two things: the oversized request was not sent and left the
  // stream usable, and the pending request is in flight when the stream is ended below.
  ASSERT_TRUE(call.stream->Read(&in));
  EXPECT_EQ(in.payload(), "small");
  // The id "late" matches no waiting request, so this frame completes nothing and `pending` stays
  // unanswered. The status below must name 4194305 bytes, not 4194304, which shows that this frame
  // was let through.
  ASSERT_TRUE(call.stream->Write(FrameOfSize(plugin::kMaxMessageBytes)));
  ASSERT_TRUE(call.stream->Write(FrameOfSize(plugin::kMaxMessageBytes + 1)));
  while (call.stream->Read(&in)) {
  }
  grpc::Status st = call.stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "grpc: received message larger than max (4194305 vs. 4194304)");
  // The runtime hears of the oversized message with both numbers, the received size before the
  // limit, in addition to the usual release of the stream.
  EXPECT_TRUE(h.controller().WaitFor("oversized:demo.ab12cd34:4194305:4194304"));
  EXPECT_TRUE(h.controller().WaitFor("stream-closed:demo.ab12cd34"));

  core::RpcResult gone = pending.Get();
  EXPECT_NE(gone.error.Message().find("stopped (oversized plugin message: received 4194305 bytes, "
                                      "limit 4194304 bytes) while request was "
                                      "pending"),
            std::string::npos)
      << gone.error.Message();
}

// A frame that does not decode is a fault of the plugin, not the end of
// its stream: the call ends with Internal, the stream is released, and the
// line that says so names the plugin.
TEST(GatewayRpcStreamTest, UndecodableFrameEndsTheStreamWithInternal) {
  // Created before the harness and therefore destroyed after it, so the capture covers the
  // gateway's whole life.
  testing::ScopedLogCapture logs;
  Harness h;
  h.Register();
  const std::string frames[] = {
      "\xff\xff\xff\xff\x0f\x01"s,  // a field number out of range
      "\x0a\x10\x61"s,              // a string cut short
      "\x0d"s,                      // a fixed32 with no bytes
  };
  size_t n = 0;
  for (const std::string& bytes : frames) {
    ++n;
    SCOPED_TRACE("frame " + std::to_string(n));
    // The generated stub can send only messages that it encodes itself, so these bytes go through
    // a raw call to the same method.
    testing::RawStreamCall call(h.channel(), "/plugin.v1.PluginService/RpcStream", h.Ctx(10s));
    // The controller's events add up over the loop, so the n-th pass waits for the n-th admission.
    // Waiting merely for the event to exist would succeed at once from the second frame on.
    ASSERT_TRUE(
        testing::WaitUntil([&] { return h.controller().Count("admitted:demo.ab12cd34") == n; }));
    ASSERT_TRUE(call.Write(bytes));
    grpc::Status st = call.Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << st.error_message();
    EXPECT_EQ(st.error_message(),
              "undecodable RpcCall message (" + std::to_string(bytes.size()) + " bytes)");
    // Also keeps the next pass from opening its stream while this one is still being released.
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return h.controller().Count("stream-closed:demo.ab12cd34") == n; }));
  }
  auto lines = logs->Find("undecodable plugin message; resetting plugin stream");
  ASSERT_EQ(lines.size(), std::size(frames));
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, logging::kLevelWarn);
    EXPECT_EQ(line.attrs.at("plugin_name"), "demo");
    EXPECT_EQ(line.attrs.at("plugin_id"), "demo.ab12cd34");
  }
}

// A task the system will not start fails only the call it was for, with a
// clear error; the next one is served.
TEST(GatewayRpcStreamTest, TaskThatCannotStartFailsOnlyItsCall) {
  testing::ScopedLogCapture logs;
  Harness h;
  h.Register();
  ASSERT_TRUE(h.rpc()
                  .RegisterModuleHandler("agent-core:test", "svc.v1.rpc", "echo",
                                         [](const core::RpcRequest& r) {
                                           return core::RpcResult::Ok("echo:" + r.payload);
                                         })
                  .ok());
  // Makes a predicate over task names. The prefix is held by value because the predicate outlives
  // the argument it was built from.
  auto refusing = [](std::string prefix) {
    return [prefix](std::string_view name) { return name.starts_with(prefix); };
  };
  {
    core::testing::ScopedSpawnFault fault(refusing("gw-rpcs"));
    // Opened by hand because OpenStream waits for an admission, which does not happen here: the
    // call's task fails to start, and admission is that task's work.
    RpcStreamCall refused{h.Ctx(), nullptr};
    refused.stream = h.stub().RpcStream(refused.ctx.get());
    v1::RpcCall c;
    EXPECT_FALSE(refused.stream->Read(&c));
    grpc::Status st = refused.stream->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_TRUE(
        st.error_message().starts_with("plugin rpc stream not started: cannot start task gw-rpcs"))
        << st.error_message();
  }
  // The fault ended with the block above, so the stream opened next can start its task and becomes
  // the first one admitted.
  EXPECT_EQ(h.controller().Count("admitted:demo.ab12cd34"), 0u);

  RpcStreamCall call = OpenStream(h);
  // Sends one request and reads one answer before returning. With no other request outstanding,
  // the next frame on the stream must be the answer to this id.
  auto ask = [&](const std::string& id) {
    v1::RpcCall req;
    req.set_call_type(v1::RpcCall::PLUGIN_REQUEST);
    req.set_request_id(id);
    req.set_exchange("svc.v1.rpc");
    req.set_method_topic("echo");
    req.set_payload(id);
    EXPECT_TRUE(call.stream->Write(req));
    v1::RpcCall in;
    EXPECT_TRUE(call.stream->Read(&in));
    EXPECT_EQ(in.call_type(), v1::RpcCall::AGENT_RESPONSE);
    EXPECT_EQ(in.request_id(), id);
    return in;
  };
  {
    // The stream's own task is already running, and the prefix matches only the tasks of single
    // requests. The refusal therefore comes back as an answer on the stream, which then serves
    // "r2".
    core::testing::ScopedSpawnFault fault(refusing("gw-call"));
    v1::RpcCall refused = ask("r1");
    EXPECT_TRUE(
        refused.error().starts_with("plugin request not started: cannot start task gw-call"))
        << refused.error();
    EXPECT_EQ(refused.metadata().at("__rpc_error_source"), "internal");
  }
  v1::RpcCall served = ask("r2");
  EXPECT_EQ(served.error(), "");
  EXPECT_EQ(served.payload(), "echo:r2");
  for (const char* line : {"plugin rpc stream not started", "plugin request not started"}) {
    auto found = logs->Find(line);
    ASSERT_EQ(found.size(), 1u) << line;
    EXPECT_EQ(found[0].level, logging::kLevelError) << line;
    EXPECT_EQ(found[0].attrs.at("plugin_name"), "demo") << line;
  }
  call.End();
}

TEST(GatewayRpcStreamTest, PluginThatStopsReadingHasItsStreamReset) {
  HarnessOptions options;
  // Writes that still fit the transport finish well within the send bound
  // even on a busy machine; the one that finds it full never does.
  options.lane = {30s, 2s};
  Harness h(options);
  h.Register();
  // Registered as a wildcard, so requests for "bulk" reach the plugin although that method was not
  // registered by name.
  ASSERT_TRUE(RegisterHandler(h, "demo.v1.rpc", "*", true).success());
  RpcStreamCall call = OpenStream(h);

  // Requests far larger together than what the transport buffers; the
  // plugin reads none of them.
  std::vector<std::unique_ptr<AsyncRequest>> requests;
  // 24 payloads of 1048576 bytes make 25165824 bytes in all. Each one is well under the
  // 4194304-byte message limit, so it is the unread backlog that stops the stream, not the size of
  // a message.
  for (int i = 0; i < 24; ++i) {
    requests.push_back(
        std::make_unique<AsyncRequest>(h, "demo.v1.rpc", "bulk", std::string(1 << 20, 'r')));
  }
  // Waited for before the first Read: reading would make room in the transport and let the blocked
  // write go on.
  ASSERT_TRUE(h.controller().WaitFor("stream-closed:demo.ab12cd34"));

  v1::RpcCall in;
  while (call.stream->Read(&in)) {
  }
  grpc::Status st = call.stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(st.error_message(), "plugin rpc stream send lane wedged; stream reset");

  // Requests that had reached the stream fail at once, naming the reason.
  int named = 0;
  for (auto& r : requests) {
    core::RpcResult result = r->Get();
    EXPECT_TRUE(result.error);
    named +=
        result.error.Message().find("stopped (rpc stream send lane wedged)") != std::string::npos;
  }
  EXPECT_GT(named, 0);
}

TEST(GatewayRpcStreamTest, StopEndsSendsWaitingOnAPluginThatReadsNothing) {
  HarnessOptions options;
  // Bounds beyond every wait below: only the stop can end these sends.
  options.lane = {60s, 60s};
  Harness h(options);
  h.Register();
  ASSERT_TRUE(RegisterHandler(h, "demo.v1.rpc", "*", true).success());
  RpcStreamCall call = OpenStream(h, 60s);

  std::vector<std::unique_ptr<AsyncRequest>> requests;
  for (int i = 0; i < 24; ++i) {
    requests.push_back(
        std::make_unique<AsyncRequest>(h, "demo.v1.rpc", "bulk", std::string(1 << 20, 'r'), 60s));
  }
  // One request got through; the plugin reads no more, so the rest pile up
  // behind a write the transport cannot take.
  v1::RpcCall in;
  // Makes sure that the stream is carrying requests before the stop; otherwise the stop could come
  // before any send had begun.
  ASSERT_TRUE(call.stream->Read(&in));
  h.gateway().Stop();

  // Get gives up after 20 s, while the lane bounds, the request timeouts and the call deadline are
  // 60 s. A result in time can thus come only from the stop.
  for (auto& r : requests) EXPECT_TRUE(r->Get().error);
  call.End();
}

TEST(GatewayRpcStreamTest, StreamRefusedByTheRuntimeEndsAtOnce) {
  Harness h;
  h.Register();
  // Set after registration, so the plugin is known and authenticates; what is refused is the
  // stream itself. OpenStream is not used, as it would wait for an admission that does not come.
  h.controller().refuse_streams = true;
  auto ctx = h.Ctx();
  auto stream = h.stub().RpcStream(ctx.get());
  v1::RpcCall in;
  EXPECT_FALSE(stream->Read(&in));
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "plugin process recovery already committed");
  // A stream that was not admitted has nothing to release, so the runtime must not hear of a
  // close.
  EXPECT_EQ(h.controller().Count("stream-closed:demo.ab12cd34"), 0u);
}

// The held requests wait in the handler (and the bus's queue) from the
// moment they are read until every refusal came back and the test lets them
// go; under a sanitizer on a busy machine that takes longer than any plain
// build, so neither their bus deadline nor the stream's may be what ends
// them: an answer that does not come shows as the stream ending short.
TEST(GatewayRpcStreamTest, FloodOfPluginRequestsIsCappedWithAnErrorAnswer) {
  testing::ScopedLogCapture logs;
  const auto stream_deadline = testsupport::Scaled(std::chrono::milliseconds(60s));
  HarnessOptions options;
  options.gateway.plugin_request_timeout = stream_deadline;
  Harness h(options);
  h.Register();
  core::Signal release;
  ASSERT_TRUE(h.rpc()
                  .RegisterModuleHandler("agent-core:test", "svc.v1.rpc", "hold",
                                         [release](const core::RpcRequest& r) {
                                           release.Wait();
                                           return core::RpcResult::Ok(r.payload);
                                         })
                  .ok());
  RpcStreamCall call = OpenStream(h, stream_deadline);
  const int cap = kMaxPluginRequestsInFlight;
  // With the cap of 256 named in the refusal text, 300 requests are sent: "r0" to "r255" take the
  // places and "r256" to "r299", 44 of them, are refused.
  const int total = cap + 44;
  for (int i = 0; i < total; ++i) {
    v1::RpcCall req;
    req.set_call_type(v1::RpcCall::PLUGIN_REQUEST);
    req.set_request_id("r" + std::to_string(i));
    req.set_exchange("svc.v1.rpc");
    req.set_method_topic("hold");
    req.set_payload(std::to_string(i));
    ASSERT_TRUE(call.stream->Write(req));
  }
  // While the first `cap` wait in the handler, the rest are refused.
  std::set<std::string> refused;
  v1::RpcCall in;
  // While the handler is held, no accepted request can be answered, so whatever arrives here must
  // be a refusal.
  while (refused.size() < static_cast<size_t>(total - cap) && call.stream->Read(&in)) {
    EXPECT_EQ(in.error(), "too many plugin requests in flight (limit 256); request refused");
    EXPECT_EQ(in.metadata().at("__rpc_error_source"), "internal");
    refused.insert(in.request_id());
  }
  std::set<std::string> expected_refused;
  for (int i = cap; i < total; ++i) expected_refused.insert("r" + std::to_string(i));
  // The exact set can be expected because frames are written in order, one task reads them in that
  // order, and no place becomes free before the release.
  EXPECT_EQ(refused, expected_refused);
  // 44 refusals, one line: the flood is logged once, not once per request.
  EXPECT_EQ(logs->Find("plugin request refused: too many requests in flight").size(), 1u);

  // One Close lets every held handler go, and later waits on the signal pass too, so requests
  // still queued in the bus also complete.
  release.Close();
  std::set<std::string> answered;
  while (answered.size() < static_cast<size_t>(cap) && call.stream->Read(&in)) {
    EXPECT_EQ(in.error(), "") << in.request_id();
    // Each payload is the number in its request's id, so an answer given to the wrong request
    // would show here.
    EXPECT_EQ("r" + in.payload(), in.request_id());
    answered.insert(in.request_id());
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(cap));
  call.End();
}

TEST(GatewayStopTest, StopEndsOpenStreamsWithServerStopping) {
  testing::ScopedLogCapture logs;
  Harness h;
  h.Register();
  RpcStreamCall rpc = OpenStream(h);
  auto receive_ctx = h.Ctx();
  auto receive = h.stub().Receive(receive_ctx.get(), {});
  // The stop has to meet an established Receive stream; without this wait it could run before the
  // gateway had set the stream up.
  ASSERT_TRUE(logs->WaitFor("receive stream ready, waiting for messages from subscriptions"));

  h.gateway().Stop();
  v1::RpcCall c;
  EXPECT_FALSE(rpc.stream->Read(&c));
  grpc::Status rpc_status = rpc.stream->Finish();
  v1::BusMessage m;
  EXPECT_FALSE(receive->Read(&m));
  grpc::Status receive_status = receive->Finish();
  // Both kinds of stream must end with the same status, so a plugin can recognise a stopping agent
  // on either one.
  for (const auto& st : {rpc_status, receive_status}) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(st.error_message(), "server stopping");
  }
  EXPECT_TRUE(h.controller().WaitFor("stream-closed:demo.ab12cd34"));
  // Unary methods keep answering.
  auto ctx = h.Ctx();
  // Stop ends the streams but not the gRPC server, so a unary call made afterwards still reaches
  // the gateway.
  v1::NotifyReadyResponse out;
  EXPECT_TRUE(h.stub().NotifyReady(ctx.get(), {}, &out).ok());
}

}  // namespace
}  // namespace kelmoria::gateway
