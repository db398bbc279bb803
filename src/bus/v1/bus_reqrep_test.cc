// Request, serve, the serving loop and its bound, on real sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bus/testing/bus_test_support.h"
#include "bus/v1/bus.h"
#include "bus/v1/envelope.h"
#include "bus/v1/socket.h"
#include "core/thread_name.h"

namespace kelmoria::bus::v1 {
namespace {

using namespace std::chrono_literals;
using testing::Counter;
using testing::ScopedLogCapture;
using testing::StaticConfig;

// A gate handlers wait on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void OpenOne() {
    std::lock_guard lock(mu_);
    ++tickets_;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || tickets_ > 0; });
    if (!open_) --tickets_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int tickets_ = 0;
};

class BusRequestTest : public ::testing::Test {
 protected:
  std::shared_ptr<Bus> NewTestBus(int timeout_seconds = 10, Bus::Options options = {}) {
    options.address_prefix = testing::UniquePrefix();
    StaticConfig config(timeout_seconds);
    auto bus = Bus::NewBus(&config, std::move(options));
    EXPECT_TRUE(bus.has_value());
    return *bus;
  }

  // One raw request/reply exchange of bytes, as a foreign requester would.
  static std::string RawRequest(Bus& bus, const std::string& exchange, const std::string& bytes) {
    auto address = bus.GetExchangeAddress(exchange);
    EXPECT_TRUE(address.has_value());
    auto socket = OpenRequestSocket(5s);
    EXPECT_TRUE(socket.has_value());
    EXPECT_EQ(nng_dial((*socket)->raw(), address->c_str(), nullptr, 0), 0);
    EXPECT_FALSE((*socket)->Send(bytes));
    auto reply = (*socket)->Recv();
    EXPECT_TRUE(reply.has_value());
    return reply.value_or("");
  }

  ScopedLogCapture logs_;
};

TEST_F(BusRequestTest, HandlerSeesTheRequestAndTheRequesterGetsTheReply) {
  core::FakeClock clock(core::Clock::WallTime(std::chrono::milliseconds(1700000000555)));
  auto bus = NewTestBus(10, {.clock = &clock});
  std::optional<core::RpcRequest> seen;
  ASSERT_FALSE(bus->Serve("config.v1.service", [&](const core::RpcRequest& r) {
    seen = r;
    return core::RpcResult::Ok("value: 1", {{"content-type", "application/yaml"}});
  }));

  auto got = bus->Request("config.v1.service", "get", "configutil",
                          {{"X-Config-Key", "a.b"}, {"__rpc_method", "old"}}, "body\n", 2s);

  ASSERT_FALSE(got.error) << got.error.Message();
  EXPECT_EQ(got.payload, "value: 1");
  EXPECT_EQ(got.metadata, (core::Metadata{{"content-type", "application/yaml"}}));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->exchange, "config.v1.service");
  EXPECT_EQ(seen->method, "get");
  EXPECT_EQ(seen->source, "configutil");
  EXPECT_EQ(seen->metadata, (core::Metadata{{"X-Config-Key", "a.b"}, {"__rpc_method", "get"}}));
  EXPECT_EQ(seen->payload, "body\n");

  // On the wire the reply is one envelope from "agent-bus", stamped now.
  auto request = CreateAndMarshalEnvelope("raw", {{"__rpc_method", "get"}}, "", clock);
  auto reply = DecodeEnvelope(RawRequest(*bus, "config.v1.service", *request));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->source, "agent-bus");
  EXPECT_EQ(reply->timestamp, 1700000000555u);
  EXPECT_EQ(reply->payload, "value: 1");
  (void)bus->Close();
}

TEST_F(BusRequestTest, FailuresReachTheRequesterAsErrorMetadata) {
  auto bus = NewTestBus();
  struct Case {
    std::string name;
    core::RpcHandlerFunc handler;            // empty: nobody serves the exchange
    std::optional<std::string> raw_request;  // bytes sent instead of Request
    std::string want_error;                  // "__rpc_error"
    std::optional<std::string> want_source;  // "__rpc_error_source"
    std::string want_log;                    // an ERROR line the bus writes
  };
  const std::vector<Case> cases = {
      {"handler error",
       [](const core::RpcRequest&) {
         return core::RpcResult{"partial", {}, core::Error("boom")};
       },
       {},
       "boom",
       "handler",
       ""},
      {"handler names its source",
       [](const core::RpcRequest&) {
         return core::RpcResult::Fail(core::Error("no route"),
                                      {{"__rpc_error_source", "internal"}, {"x", "1"}});
       },
       {},
       "no route",
       "internal",
       ""},
      {"handler throws",
       [](const core::RpcRequest&) -> core::RpcResult { throw std::runtime_error("kaboom"); },
       {},
       "internal error: handler panicked: kaboom",
       "handler",
       "recovered from panic in rep handler"},
      {"no handler", {}, {}, "no handler registered for exchange 'ex{}.v1.x'", "internal", ""},
      {"reply not encodable",
       [](const core::RpcRequest&) {
         return core::RpcResult::Ok("p", {{"bad", "\xff"}});
       },
       {},
       "internal server error: failed to marshal response envelope",
       std::nullopt,
       "failed to encode response"},
      {"no method", [](const core::RpcRequest&) { return core::RpcResult::Ok(""); },
       CreateAndMarshalEnvelope("raw", {{"other", "1"}}, "").value(),
       "missing method topic key '__rpc_method' in request metadata", std::nullopt, ""},
      {"empty method", [](const core::RpcRequest&) { return core::RpcResult::Ok(""); },
       CreateAndMarshalEnvelope("raw", {{"__rpc_method", ""}}, "").value(),
       "missing method topic key '__rpc_method' in request metadata", std::nullopt, ""},
      {"undecodable request", [](const core::RpcRequest&) { return core::RpcResult::Ok(""); },
       std::string("\xff\xff\xff"),
       "Invalid request format: failed to unmarshal message envelope: cannot "
       "parse envelope bytes",
       std::nullopt, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string ex = fmt::format("ex{}.v1.x", i);
    const std::string want_error = fmt::format(fmt::runtime(c.want_error), i);
    if (c.handler) {
      ASSERT_FALSE(bus->Serve(ex, c.handler));
    }
    core::Metadata md;
    if (c.raw_request) {
      auto reply = DecodeEnvelope(RawRequest(*bus, ex, *c.raw_request));
      ASSERT_TRUE(reply.has_value());
      if (c.name == "undecodable request") {
        // An error-only reply: metadata and nothing else.
        EXPECT_EQ(reply->source, "");
        EXPECT_EQ(reply->timestamp, 0u);
      } else {
        EXPECT_EQ(reply->source, "agent-bus");
      }
      EXPECT_EQ(reply->payload, "");
      md = reply->metadata;
    } else {
      auto got = bus->Request(ex, "do", "t", {}, "", 2s);
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error.Message(),
                fmt::format("RPC error from exchange='{}' method='do': {}", ex, want_error));
      EXPECT_EQ(got.payload, "");
      md = got.metadata;
    }
    EXPECT_EQ(md["__rpc_error"], want_error);
    if (c.name == "handler names its source") {
      EXPECT_EQ(md["x"],
                "1");  // the handler's metadata comes back with its error
    }
    if (c.want_source) {
      EXPECT_EQ(md["__rpc_error_source"], *c.want_source);
    } else {
      EXPECT_FALSE(md.contains("__rpc_error_source"));
    }
    if (!c.want_log.empty()) {
      auto lines = logs_->Find(c.want_log);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, logging::kLevelError);
      EXPECT_EQ(lines[0].Text("exchange"), ex);
    }
    // Every failure leaves the exchange serving.
    if (c.handler) {
      ASSERT_FALSE(
          bus->Serve(ex, [](const core::RpcRequest&) { return core::RpcResult::Ok("fine"); }));
      EXPECT_EQ(bus->Request(ex, "do", "t", {}, "", 2s).payload, "fine");
    }
  }
  auto panic = logs_->Find("recovered from panic in rep handler");
  ASSERT_EQ(panic.size(), 1u);
  EXPECT_EQ(panic[0].Text("panic"), "kaboom");
  EXPECT_LE(panic[0].Text("stack").size(), 4096u);
  (void)bus->Close();
}

TEST_F(BusRequestTest, AnEmptyErrorKeyIsSuccess) {
  auto bus = NewTestBus();
  ASSERT_FALSE(bus->Serve("a.v1.ok", [](const core::RpcRequest&) {
    return core::RpcResult::Ok("yes", {{"__rpc_error", ""}});
  }));
  auto ok = bus->Request("a.v1.ok", "m", "t", {}, "", 2s);
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.payload, "yes");
  (void)bus->Close();
}

TEST_F(BusRequestTest, MethodRuleComesBeforeAnythingElse) {
  auto bus = NewTestBus();
  for (const std::string& method :
       {std::string("get config"), std::string("get\n"), std::string()}) {
    auto got = bus->Request("config.v1.service", method, "t", {}, "", 1s);
    EXPECT_EQ(got.error.Message(),
              "invalid method topic format for request '" + method +
                  "'. Must contain only alphanumeric, dot, underscore, hyphen, "
                  "or forward slash");
  }
  EXPECT_FALSE(bus->GetExchangeAddress("config.v1.service").has_value());
  // Paths are methods.
  auto path = bus->Request("signal.v1.relay", "/kelmoria.v1.SignalService/Relay", "t", {}, "", 2s);
  EXPECT_NE(path.error.Message().find("no handler registered"), std::string::npos);
  (void)bus->Close();
}

TEST_F(BusRequestTest, RequestToAnUnservedExchangeCreatesItAndFailsWithNoHandler) {
  auto bus = NewTestBus();
  auto got = bus->Request("nobody.v1.home", "ping", "t", {}, "", 2s);
  EXPECT_EQ(got.error.Message(),
            "RPC error from exchange='nobody.v1.home' method='ping': no "
            "handler registered for exchange "
            "'nobody.v1.home'");
  EXPECT_EQ(got.metadata.at("__rpc_error_source"), "internal");
  EXPECT_TRUE(bus->GetExchangeAddress("nobody.v1.home").has_value());
  // Serving it later answers the next request.
  ASSERT_FALSE(bus->Serve("nobody.v1.home",
                          [](const core::RpcRequest&) { return core::RpcResult::Ok("here"); }));
  EXPECT_EQ(bus->Request("nobody.v1.home", "ping", "t", {}, "", 2s).payload, "here");
  (void)bus->Close();
}

TEST_F(BusRequestTest, TimeoutBoundsOnlyTheRequesterWhoseTextNamesIt) {
  Gate gate;
  Counter started, finished;
  auto bus = NewTestBus(1);  // the bus default: 1 s
  ASSERT_FALSE(bus->Serve("slow.v1.work", [&](const core::RpcRequest&) {
    started.Add();
    gate.Wait();
    finished.Add();
    return core::RpcResult::Ok("late");
  }));
  struct Case {
    std::chrono::nanoseconds timeout;
    std::string text;
  };
  const std::vector<Case> cases = {{0ns, "1s"}, {-5s, "1s"}, {300ms, "300ms"}, {1500ms, "1.5s"}};
  std::vector<core::RpcResult> results(cases.size());
  {
    std::vector<std::jthread> requesters;
    for (size_t i = 0; i < cases.size(); ++i) {
      requesters.emplace_back([&, i] {
        results[i] = bus->Request("slow.v1.work", "run", "t", {}, "", cases[i].timeout);
      });
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i].error.Message(),
              "request to exchange='slow.v1.work' method='run' timed out after " + cases[i].text);
    EXPECT_FALSE(results[i].error.Is(core::ErrRecvTimeout()));
  }
  // The handlers run on to their end; their replies are dropped quietly.
  EXPECT_EQ(started.Get(), static_cast<int>(cases.size()));
  gate.Open();
  ASSERT_TRUE(finished.WaitFor(static_cast<int>(cases.size())));
  EXPECT_EQ(bus->Request("slow.v1.work", "run", "t", {}, "", 2s).payload, "late");
  EXPECT_TRUE(logs_->Find("failed to send response").empty());
  (void)bus->Close();
}

TEST_F(BusRequestTest, AtMostOneHundredRequestsRunPerExchange) {
  Gate gate;
  Counter started;
  auto bus = NewTestBus();
  ASSERT_FALSE(bus->Serve("busy.v1.work", [&](const core::RpcRequest& r) {
    started.Add();
    gate.Wait();
    return core::RpcResult::Ok(r.payload);
  }));
  ASSERT_FALSE(bus->Serve("idle.v1.work",
                          [](const core::RpcRequest&) { return core::RpcResult::Ok("at once"); }));

  std::vector<core::RpcResult> held(Bus::kMaxInFlight + 1);
  std::vector<std::jthread> requesters;
  for (int i = 0; i < Bus::kMaxInFlight; ++i) {
    requesters.emplace_back(
        [&, i] { held[i] = bus->Request("busy.v1.work", "run", "t", {}, std::to_string(i), 10s); });
  }
  ASSERT_TRUE(started.WaitFor(Bus::kMaxInFlight));
  // The 101st waits in the socket layer; nothing refuses it.
  requesters.emplace_back([&] {
    held[Bus::kMaxInFlight] = bus->Request("busy.v1.work", "run", "t", {}, "extra", 10s);
  });

  // Another exchange is not held up.
  auto other = bus->Request("idle.v1.work", "ping", "t", {}, "", 2s);
  EXPECT_FALSE(other.error);
  EXPECT_EQ(other.payload, "at once");
  // A probe sent after the 101st cannot start either: it times out, and
  // meanwhile the 101st has not started.
  auto probe = bus->Request("busy.v1.work", "run", "t", {}, "probe", 300ms);
  EXPECT_EQ(probe.error.Message(),
            "request to exchange='busy.v1.work' method='run' timed out after 300ms");
  EXPECT_EQ(started.Get(), Bus::kMaxInFlight);

  // One ending lets exactly one more in.
  gate.OpenOne();
  ASSERT_TRUE(started.WaitFor(Bus::kMaxInFlight + 1));
  gate.Open();
  requesters.clear();
  int answered = 0;
  for (const auto& r : held) answered += r.error ? 0 : 1;
  EXPECT_EQ(answered, Bus::kMaxInFlight + 1);
  EXPECT_EQ(held[Bus::kMaxInFlight].payload, "extra");
  (void)bus->Close();
}

TEST_F(BusRequestTest, ASecondServeReplacesTheHandlerWithAWarning) {
  auto bus = NewTestBus();
  ASSERT_FALSE(bus->Serve("agent.v1.control",
                          [](const core::RpcRequest&) { return core::RpcResult::Ok("one"); }));
  EXPECT_EQ(bus->Request("agent.v1.control", "m", "t", {}, "", 2s).payload, "one");
  EXPECT_TRUE(logs_->Find("existing reply handler replaced").empty());
  ASSERT_FALSE(bus->Serve("agent.v1.control",
                          [](const core::RpcRequest&) { return core::RpcResult::Ok("two"); }));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(bus->Request("agent.v1.control", "m", "t", {}, "", 2s).payload, "two");
  auto warn = logs_->Find("existing reply handler replaced");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, logging::kLevelWarn);
  EXPECT_EQ(warn[0].Text("reason"),
            "more than one reply handler was registered for the same exchange");
  EXPECT_EQ(warn[0].Text("action"),
            "latest handler remains active; remove duplicate handler registration");
  EXPECT_EQ(warn[0].Text("exchange"), "agent.v1.control");
  (void)bus->Close();
}

#ifdef __linux__
// The names of this process's threads, as a process list shows them.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

TEST_F(BusRequestTest, RequestTasksCarryTheirNameAndAServedExchangeHoldsNoThread) {
  auto bus = NewTestBus();
  std::string handler_thread;
  ASSERT_FALSE(bus->Serve("plugin.v1.control", [&](const core::RpcRequest&) {
    handler_thread = core::CurrentThreadName();
    return core::RpcResult::Ok("ok");
  }));
  ASSERT_FALSE(bus->Request("plugin.v1.control", "m", "t", {}, "", 2s).error);
  EXPECT_EQ(handler_thread, "bus-reply");
  // The receive completes on nng's own threads: no thread of the exchange
  // waits for its next request.
  for (const std::string& name : ThreadNames()) {
    EXPECT_EQ(name.rfind("bus-plugin", 0), std::string::npos) << name;
  }
  (void)bus->Close();
}
#endif

TEST_F(BusRequestTest, ServingOutlivesTheModuleThatServed) {
  // A module that serves an exchange of its own and keeps its state
  // alive in the handler; its Stop does not unserve.
  class RuntimeLike {
   public:
    core::Error Start(core::MessageBus& bus) {
      auto stopped = stopped_;
      return bus.Serve("plugin.v1.control", [stopped](const core::RpcRequest& r) {
        if (r.method == "are_plugins_stopped")
          return core::RpcResult::Ok(stopped->load() ? "true" : "false");
        return core::RpcResult::Fail(core::Error("unknown method"));
      });
    }
    void Stop() { stopped_->store(true); }

   private:
    std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  };
  auto bus = NewTestBus();
  {
    RuntimeLike runtime;
    ASSERT_FALSE(runtime.Start(*bus));
    EXPECT_EQ(bus->Request("plugin.v1.control", "are_plugins_stopped", "core", {}, "", 2s).payload,
              "false");
    runtime.Stop();
  }
  EXPECT_EQ(bus->Request("plugin.v1.control", "are_plugins_stopped", "core", {}, "", 2s).payload,
            "true");
  (void)bus->Close();
  EXPECT_EQ(
      bus->Request("plugin.v1.control", "are_plugins_stopped", "core", {}, "", 2s).error.Message(),
      "failed to access exchange: bus is closed");
}

TEST_F(BusRequestTest, AHeldRequestReachesItsHandlerOnce) {
  Gate gate;
  Counter runs, first_done;
  std::atomic<int> calls{0};
  auto bus = NewTestBus();
  ASSERT_FALSE(bus->Serve("plugin.v1.control", [&](const core::RpcRequest&) {
    runs.Add();
    if (++calls > 1) return core::RpcResult::Ok("copy");
    gate.Wait();
    first_done.Add();
    return core::RpcResult::Ok("first");
  }));
  auto request = CreateAndMarshalEnvelope("t", {{"__rpc_method", "stop"}}, "").value();

  // The hazard: a request socket left to resend (here every 50 ms instead
  // of nng's 60 s default) sends a held request again, and the serving
  // loop runs each copy: the requester even gets the copy's answer.
  {
    nng_socket raw;
    ASSERT_EQ(nng_req0_open(&raw), 0);
    NngSocket control(raw);
    ASSERT_EQ(nng_socket_set_ms(raw, NNG_OPT_REQ_RESENDTIME, 50), 0);
    ASSERT_EQ(nng_dial(raw, bus->GetExchangeAddress("plugin.v1.control")->c_str(), nullptr, 0), 0);
    ASSERT_FALSE(control.Send(request));
    ASSERT_FALSE(control.SetRecvDeadline(5s));
    auto reply = control.Recv();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(DecodeEnvelope(*reply)->payload, "copy");
    EXPECT_GE(runs.Get(), 2);
  }
  // Released only once its requester is gone, so no two replies wait on
  // one connection.
  gate.Open();
  ASSERT_TRUE(first_done.WaitFor(1));

  // The bus's own request socket has resending switched off (checked on
  // the socket in socket_test); a request held well past the control's
  // resend period runs once. On an exchange of its own: a last copy from
  // the control above may still be on its way to the first one's loop.
  Gate held;
  Counter once;
  ASSERT_FALSE(bus->Serve("plugin.v1.held", [&](const core::RpcRequest&) {
    once.Add();
    held.Wait();
    return core::RpcResult::Ok("done");
  }));
  std::jthread requester(
      [&] { EXPECT_EQ(bus->Request("plugin.v1.held", "stop", "t", {}, "", 5s).payload, "done"); });
  ASSERT_TRUE(once.WaitFor(1));
  EXPECT_FALSE(once.WaitFor(2, 250ms));
  held.Open();
  requester.join();
  EXPECT_EQ(once.Get(), 1);
  (void)bus->Close();
}

TEST_F(BusRequestTest, RequestContextsTakeNoDeadlineFromTheReplySocket) {
  // The reply socket's own receive deadline is short here; a context that
  // inherited it would time out in the loop (an ERROR line and a 1 s
  // pause each time) while a handler works.
  auto bus = NewTestBus(10, {.rep_socket_recv_deadline = 20ms});
  ASSERT_FALSE(bus->Serve("slow.v1.work", [](const core::RpcRequest&) {
    std::this_thread::sleep_for(200ms);  // the work itself, ten deadlines long
    return core::RpcResult::Ok("worked");
  }));
  auto got = bus->Request("slow.v1.work", "run", "t", {}, "", 5s);
  EXPECT_FALSE(got.error) << got.error.Message();
  EXPECT_EQ(got.payload, "worked");
  EXPECT_TRUE(logs_->Find("error processing rep request").empty());
  EXPECT_TRUE(logs_->AtLeast(logging::kLevelWarn).empty());
  (void)bus->Close();
}

TEST_F(BusRequestTest, CloseDoesNotWaitForRunningHandlers) {
  Gate gate;
  Counter started, finished;
  auto bus = NewTestBus();
  ASSERT_FALSE(bus->Serve("slow.v1.work", [&](const core::RpcRequest&) {
    started.Add();
    gate.Wait();
    finished.Add();
    return core::RpcResult::Ok("");
  }));
  std::jthread requester([&] { bus->Request("slow.v1.work", "run", "t", {}, "", 300ms); });
  ASSERT_TRUE(started.WaitFor(1));
  EXPECT_FALSE(bus->Close());
  EXPECT_EQ(finished.Get(), 0);
  gate.Open();
  ASSERT_TRUE(finished.WaitFor(1));
  // The request ended with the close or its own time-out; it reads the bus
  // until it returns, so it must be over before the bus goes.
  requester.join();
  // The late reply meets a closed socket and is dropped without a line.
  bus.reset();  // joins the loop and the task
  EXPECT_TRUE(logs_->Find("failed to send response").empty());
  EXPECT_EQ(logs_->Find("message bus: rep socket handler stopping due to context done").size(), 1u);
}

TEST_F(BusRequestTest, ARequestWaitingWhenTheBusClosesEndsAtOnce) {
  // The held handler runs on after the close, until the gate opens at the
  // end: the gate and the counter outlive the bus, whose end joins it.
  Gate gate;
  Counter started;
  auto bus = NewTestBus();
  ASSERT_FALSE(bus->Serve("slow.v1.work", [&](const core::RpcRequest&) {
    started.Add();
    gate.Wait();
    return core::RpcResult::Ok("");
  }));
  Counter done;
  core::RpcResult result;
  std::jthread requester([&] {
    result = bus->Request("slow.v1.work", "run", "t", {}, "", 1h);
    done.Add();
  });
  ASSERT_TRUE(started.WaitFor(1));
  EXPECT_FALSE(bus->Close());
  // Not bound by the hour-long deadline, nor by the held handler.
  ASSERT_TRUE(done.WaitFor(1, 30s));
  EXPECT_EQ(result.error.Message(),
            "failed to receive response from 'slow.v1.work': object closed");
  gate.Open();
}

TEST_F(BusRequestTest, ConcurrentRequestsOnOneExchangeEachGetTheirOwnReply) {
  // Requests share the exchange's request socket, one context each.
  auto bus = NewTestBus();
  ASSERT_FALSE(bus->Serve("echo.v1.x", [](const core::RpcRequest& r) {
    return core::RpcResult::Ok(r.payload, {{"m", r.method}});
  }));
  constexpr int kThreads = 16, kEach = 50;
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> load;
    for (int t = 0; t < kThreads; ++t) {
      load.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string id = std::to_string(t) + "/" + std::to_string(i);
          auto got = bus->Request("echo.v1.x", "m" + std::to_string(t), "t", {}, id, 30s);
          if (got.error || got.payload != id || got.metadata["m"] != "m" + std::to_string(t))
            ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  (void)bus->Close();
}

TEST_F(BusRequestTest, ClosingWhileRequestsAndReceivesStartIsSafe) {
  // nng 1.5.2 corrupts memory or hangs when an operation starts on a socket
  // as it closes; a bus closing under load must neither crash nor hang.
  for (int round = 0; round < 300; ++round) {
    auto bus = NewTestBus();
    ASSERT_FALSE(bus->Serve(
        "echo.v1.x", [](const core::RpcRequest& r) { return core::RpcResult::Ok(r.payload); }));
    auto sub = bus->Subscribe("echo.v1.event", {});
    ASSERT_TRUE(sub.has_value());
    std::atomic<bool> stop{false};
    std::vector<std::jthread> load;
    for (int i = 0; i < 3; ++i) {
      load.emplace_back([&] {
        while (!stop) {
          auto got = bus->Request("echo.v1.x", "m", "t", {}, "p", 2s);
          if (got.error) return;  // closed (or cut off by the close)
          EXPECT_EQ(got.payload, "p");
        }
      });
    }
    load.emplace_back([&] {
      while (!stop && !bus->Publish("echo.v1.event", "t", "s", {}, "")) {
      }
    });
    load.emplace_back([&] {
      while (true) {
        auto frame = (*sub)->Recv();
        if (!frame) {
          EXPECT_TRUE(frame.error().SameAs(core::ErrSocketClosed())) << frame.error().Message();
          return;
        }
      }
    });
    EXPECT_FALSE(bus->Close());
    (void)(*sub)->Close();
    stop = true;
    load.clear();
  }
}

TEST_F(BusRequestTest, HandleBusRequestAlwaysFails) {
  auto bus = NewTestBus();
  auto got = bus->HandleBusRequest({"a.v1.b", "m", "s", {}, "p"});
  EXPECT_EQ(got.error.Message(),
            "HandleBusRequest not implemented directly on "
            "bus v1; should be handled by RpcManager");
  EXPECT_EQ(got.payload, "");
  EXPECT_TRUE(got.metadata.empty());
  auto warn = logs_->Find("message bus request reached unsupported direct handler");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Text("reason"), "request bypassed the rpc manager handler boundary");
  EXPECT_EQ(warn[0].Text("action"),
            "route requests through rpc manager instead of the bus implementation");
  EXPECT_EQ(warn[0].Text("exchange"), "a.v1.b");
  EXPECT_EQ(warn[0].Text("method"), "m");
  (void)bus->Close();
}

}  // namespace
}  // namespace kelmoria::bus::v1
