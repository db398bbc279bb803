/*
 * Drives the manager over a real bus in one process, with scripted streams in the place of
 * plugins. A test registers owners and streams, then sends a request either through the bus, which
 * puts its own prefix on error texts, or straight into HandleBusRequest, where the manager's own
 * text is seen. The stream's send callback answers at once through HandlePluginResponse, or the
 * test takes the sent call from the stream and answers, delays or drops it itself while the
 * request waits on another task. The fixture gives each test its own bus and manager, but stream
 * and request ids are counted for the whole process, so their starting values are checked in a
 * fresh child process.
 */
#include "rpc/rpc_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/v1/bus.h"
#include "core/agent_config_interface.h"
#include "core/channel.h"
#include "core/clock.h"
#include "logging/logger.h"
#include "plugin/plugin.pb.h"
#include "rpc/testing/scripted_stream_test_util.h"
#include "testsupport/log_capture.h"
#include "testsupport/static_agent_config.h"

namespace kelmoria::rpc {
namespace {

using core::Metadata;
using core::RpcRequest;
using core::RpcResult;
using plugin::v1::RpcCall;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::Pair;
using testing::ScriptedStream;

// Records every log line while alive; the manager logs through the default logger.
using LogCapture = testsupport::ScopedLogCapture<>;

// Builds the plugin's side of an exchange. The request id copied from `request` is what ties the
// reply to its waiter; exchange and method are left unset because the manager finds the waiter by
// id and instance. An empty `error` makes it a success.
RpcCall Answer(const RpcCall& request, const std::string& payload, Metadata metadata = {},
               const std::string& error = "") {
  RpcCall reply;
  reply.set_call_type(RpcCall::PLUGIN_RESPONSE);
  reply.set_request_id(request.request_id());
  reply.set_payload(payload);
  for (const auto& [k, v] : metadata) (*reply.mutable_metadata())[k] = v;
  reply.set_error(error);
  return reply;
}

// A protobuf map has no fixed iteration order, so the entries are copied into Metadata before
// ElementsAre compares them in key order.
Metadata MetadataOf(const RpcCall& call) {
  return Metadata(call.metadata().begin(), call.metadata().end());
}

// One HandleBusRequest on a task of its own; its result arrives on the channel.
class AsyncRequest {
 public:
  // The task holds the manager by reference, so the manager must outlive this object. The request
  // is moved into the task and does not depend on the caller's copy.
  AsyncRequest(RpcManager& manager, RpcRequest request)
      : task_([this, &manager, request = std::move(request)] {
          result_.TrySend(manager.HandleBusRequest(request));
        }) {}
  // Gives nullopt when the deadline passes. The default of 10 seconds is shorter than the
  // fixture's 30 second response timeout, so an answer that got lost fails the wait before the
  // manager's timeout error could arrive in its place. A result can be taken once.
  std::optional<RpcResult> Wait(milliseconds deadline = milliseconds(10000)) {
    return result_.RecvFor(deadline);
  }
  // Looks at the channel without taking the result, so it tells nothing more once Wait has
  // received it.
  bool Finished() const { return result_.Size() > 0; }

 private:
  // Declared before task_ on purpose: the channel exists before the thread starts, and the jthread
  // is destroyed first, which joins it while the channel is still there to send to.
  core::Channel<RpcResult> result_{1};
  std::jthread task_;
};

class RpcManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts across the tests of the process, hence static; a plain member would start again at
    // zero for each test and give every bus the same prefix.
    static std::atomic<int> buses{0};
    bus::v1::Bus::Options options;
    // Each test's bus gets inproc names of its own.
    options.address_prefix = "inproc://rpc-test-" + std::to_string(++buses) + "/";
    auto bus = bus::v1::Bus::NewBus(&bus_config_, options);
    ASSERT_TRUE(bus) << bus.error().Message();
    bus_ = *bus;
    manager_ = MakeManager();
  }

  // Streams are released first so that a send held by a script can return before the manager goes,
  // and the manager is dropped before its bus is closed. googletest runs TearDown even after a
  // fatal failure in SetUp, so bus_ may still be null here.
  void TearDown() override {
    for (auto& stream : streams_) stream->Release();
    manager_.reset();
    if (bus_) (void)bus_->Close();
  }

  // Makes a further manager on the fixture's bus. The two options set below replace whatever the
  // caller put there, so a test that wants another fallback timeout changes fallback_timeout_
  // before the call.
  std::shared_ptr<RpcManager> MakeManager(
      std::shared_ptr<const core::AgentConfigInterface> config = nullptr,
      RpcManagerOptions options = {}) {
    options.fallback_response_timeout = fallback_timeout_;
    // What the host hands in: the exchanges its modules serve.
    options.module_served_exchanges = {"agent.v1.control", "config.v1.service", "plugin.v1.control",
                                       "stream.v1.control"};
    return NewRpcManager(bus_, std::move(config), options);
  }

  // A plugin instance whose stream answers each request with "<id>:<method>".
  core::PluginStreamHandlePtr AddEchoPlugin(const std::string& id) {
    auto stream = NewStream();
    // The answer is delivered from within the send, so it works only if the manager has recorded
    // the request as pending before it sends. The callback reads manager_ when it runs, not when
    // it is set.
    stream->OnSend([this, id](const RpcCall& call) {
      manager_->HandlePluginResponse(id, Answer(call, id + ":" + call.method_topic()));
    });
    return manager_->RegisterPluginStream(id, stream);
  }

  // The fixture keeps a reference to each stream so that TearDown can release it even when the
  // test has dropped its own.
  std::shared_ptr<ScriptedStream> NewStream() {
    auto stream = std::make_shared<ScriptedStream>();
    streams_.push_back(stream);
    return stream;
  }

  // Takes the whole path through the bus, so an error comes back as "RPC error from exchange='...'
  // method='...': " followed by the manager's text. Tests that check the bare text call
  // HandleBusRequest instead.
  RpcResult BusRequest(const std::string& exchange, const std::string& method,
                       Metadata metadata = {}) {
    return bus_->Request(exchange, method, "requester", std::move(metadata), "body", seconds(10));
  }

  // The bus is given the address of this config, so it is declared before bus_ and destroyed after
  // it. The 10 is the RPC default timeout in seconds.
  testsupport::StaticAgentConfig bus_config_{10};
  // Long enough that a request answered by anything but the expected path
  // shows up as a failed wait in the test, not as a pass.
  std::chrono::nanoseconds fallback_timeout_ = seconds(30);
  std::shared_ptr<bus::v1::Bus> bus_;
  std::shared_ptr<RpcManager> manager_;
  std::vector<std::shared_ptr<ScriptedStream>> streams_;
};

// A module handler that ignores its request. The payload is captured by value because the handler
// outlives this call in the manager's table.
core::RpcHandlerFunc Replies(const std::string& payload) {
  return [payload](const RpcRequest&) { return RpcResult::Ok(payload); };
}

// Checks the order of lookup with one exchange that has all three kinds of owner: "mod" goes to
// the module, "owned" to a.1, and "anything", which nobody claimed by name, to b.1. The echo
// payload names the instance that answered.
TEST_F(RpcManagerTest, RoutesModuleThenMethodOwnerThenExchangeOwner) {
  const std::string ex = "route.v1.rpc";
  AddEchoPlugin("a.1");
  AddEchoPlugin("b.1");
  // A method owned before the wildcard stays in force beside it, and a
  // module method may still join the wildcard later.
  ASSERT_FALSE(manager_->RegisterPluginHandler("a.1", ex, "owned", false));
  // The order matters: once b.1 owns the whole exchange, a.1 could no longer claim "owned", and
  // with "mod" already recorded the whole-exchange claim itself would be refused.
  ASSERT_FALSE(manager_->RegisterPluginHandler("b.1", ex, "", true));
  ASSERT_FALSE(manager_->RegisterModuleHandler("module.m", ex, "mod", Replies("module")));
  // A plugin without a stream, and an exchange whose only owner left.
  ASSERT_FALSE(manager_->RegisterPluginHandler("c.1", "route.v1.nostream", "x", false));
  ASSERT_FALSE(manager_->RegisterPluginHandler("d.1", "route.v1.left", "x", false));
  AddEchoPlugin("d.1");
  // Only the ownership goes; the exchange is still served on the bus. The request below therefore
  // reaches the manager and gets its "no registered module or plugin handler" error rather than a
  // failure of the bus to find a server.
  manager_->UnregisterPluginHandler("d.1");

  struct Case {
    std::string exchange, method, payload, error;
  };
  const std::vector<Case> cases = {
      {ex, "mod", "module", ""},
      {ex, "owned", "a.1:owned", ""},
      {ex, "anything", "b.1:anything", ""},
      {"route.v1.nostream", "x", "",
       "RPC error from exchange='route.v1.nostream' method='x': plugin handler exists but no "
       "active gRPC stream "
       "found: exchange='route.v1.nostream' method='x' plugin='c.1'"},
      {"route.v1.left", "x", "",
       "RPC error from exchange='route.v1.left' method='x': no registered module or plugin handler "
       "found for "
       "exchange='route.v1.left' method='x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exchange + " " + c.method);
    RpcResult r = BusRequest(c.exchange, c.method);
    EXPECT_EQ(r.payload, c.payload);
    EXPECT_EQ(r.error.Message(), c.error);
    if (!c.error.empty()) {
      // The manager's mark on its own failures has to survive the trip back through the bus.
      EXPECT_EQ(r.metadata[core::kMetaRpcErrorSource], "internal");
    }
  }
}

// Each case runs an optional setup and one act on a new manager and compares the act's error text;
// an empty text means success. The helpers return closures that capture by value, since they are
// run long after the helper's arguments are gone.
TEST_F(RpcManagerTest, RegistrationRules) {
  using Act = std::function<core::Error(RpcManager & m, const std::string& ex)>;
  auto plugin = [](std::string id, std::string method, bool wildcard = false) {
    return [=](RpcManager& m, const std::string& ex) {
      return m.RegisterPluginHandler(id, ex, method, wildcard);
    };
  };
  auto module = [](std::string method) {
    return [=](RpcManager& m, const std::string& ex) {
      return m.RegisterModuleHandler("module.x", ex, method, Replies("m"));
    };
  };
  // Runs several acts as one and returns the error of the last, so a setup can register something
  // and then take it away again.
  auto then = [](std::vector<Act> acts) {
    return [=](RpcManager& m, const std::string& ex) {
      core::Error err;
      for (const auto& act : acts) err = act(m, ex);
      return err;
    };
  };
  const std::string reserved_text =
      "exchange '{}' is served by a built-in module and cannot be handled by plugin 'p.1'";
  struct Case {
    std::string name;
    Act setup;
    Act act;
    std::string want;           // "{}" prints the exchange
    std::string exchange = "";  // empty: one of the test's own; "-": none
  };
  const std::vector<Case> cases = {
      {"empty instance", nullptr, plugin("", "m"), "pluginID and exchangeName cannot be empty"},
      {"empty exchange", nullptr, plugin("p.1", "m"), "pluginID and exchangeName cannot be empty",
       "-"},
      {"wildcard over a module method", module("m"), plugin("p.1", "", true),
       "cannot register wildcard handler for exchange '{}' because internal modules are handling "
       "methods on this "
       "exchange"},
      {"second wildcard owner", plugin("p.1", "", true), plugin("p.2", "", true),
       "wildcard handler for exchange '{}' is already registered to plugin 'p.1'"},
      {"empty method", nullptr, plugin("p.1", ""),
       "methodTopic cannot be empty for non-wildcard handler"},
      {"method a module handles", module("m"), plugin("p.1", "m"), "'m' already handled by module"},
      {"method under another wildcard", plugin("p.1", "", true), plugin("p.2", "m"),
       "exchange '{}' wildcard exists (p.1)"},
      {"method another instance owns", plugin("p.1", "m"), plugin("p.2", "m"),
       "'m' already handled by 'p.1'"},
      {"same method again", plugin("p.1", "m"), plugin("p.1", "m"), ""},
      {"same wildcard again", plugin("p.1", "", true), plugin("p.1", "", true), ""},
      {"own method under own wildcard", plugin("p.1", "", true), plugin("p.1", "m"), ""},
      {"module method a plugin owns", plugin("p.1", "m"), module("m"),
       "'m' already handled by plugin"},
      {"module method under a plugin wildcard", plugin("p.1", "", true), module("m"), ""},
      {"module without method", nullptr, module(""),
       "moduleID, exchangeName, and methodTopic cannot be empty"},
      {"module without handler", nullptr,
       [](RpcManager& m, const std::string& ex) {
         return m.RegisterModuleHandler("module.x", ex, "m", nullptr);
       },
       "handler function cannot be nil"},
      {"unregister module without method", nullptr,
       [](RpcManager& m, const std::string& ex) {
         return m.UnregisterModuleHandler("module.x", ex, "");
       },
       "moduleID, exchangeName, and methodTopic cannot be empty"},
      {"module method gone after its unregister by another module id",
       then({module("m"),
             [](RpcManager& m, const std::string& ex) {
               // Module handlers are keyed by exchange and method alone. The id "module.other"
               // thus removes what "module.x" recorded, and the plugin can claim "m" afterwards.
               return m.UnregisterModuleHandler("module.other", ex, "m");
             }}),
       plugin("p.1", "m"), ""},
      {"plugin methods gone after its unregister",
       then({plugin("p.1", "m"),
             [](RpcManager& m, const std::string&) {
               m.UnregisterPluginHandler("p.1");
               // UnregisterPluginHandler returns nothing, while an Act must return an error; the
               // default one counts as success.
               return core::Error();
             }}),
       module("m"), ""},
      {"reserved agent control", nullptr, plugin("p.1", "", true), reserved_text,
       "agent.v1.control"},
      {"reserved plugin control", nullptr, plugin("p.1", "start"), reserved_text,
       "plugin.v1.control"},
      {"reserved config service", nullptr, plugin("p.1", "get"), reserved_text,
       "config.v1.service"},
      {"reserved stream control", nullptr, plugin("p.1", "", true), reserved_text,
       "stream.v1.control"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = MakeManager();
    // All the managers share one bus, so each case without a named exchange gets a new one: the
    // first is "rules1.v1.rpc", the next "rules2.v1.rpc". The counter moves only for those cases,
    // as the other branch does not evaluate it.
    std::string ex = c.exchange.empty() ? "rules" + std::to_string(++n) + ".v1.rpc" : c.exchange;
    // An empty exchange in the table already means "make one up", so the case that needs a truly
    // empty name is written as "-" and turned into it here.
    if (ex == "-") ex = "";
    if (c.setup) {
      ASSERT_FALSE(c.setup(*manager, ex));
    }
    core::Error err = c.act(*manager, ex);
    // The wanted text is chosen at run time, so fmt cannot check it while compiling and needs
    // fmt::runtime. Texts without "{}" simply leave the argument unused.
    EXPECT_EQ(err.Message(), fmt::format(fmt::runtime(c.want), ex));
  }
}

// The two kinds of registration differ when the bus refuses to serve: a plugin's ownership is
// kept, so that the plugin can register again, while a module's handler is not left behind.
TEST_F(RpcManagerTest, ServeFailuresKeepPluginOwnershipAndDropModuleHandlers) {
  const std::string bad = "no-version";
  auto plugin_err = manager_->RegisterPluginHandler("p.1", bad, "m", false);
  // The inner reason is taken from the bus by asking it to serve the same name, so this test pins
  // the manager's prefix and not the wording of the bus.
  EXPECT_EQ(plugin_err.Message(), "failed to setup RPC bus service for exchange 'no-version': " +
                                      bus_->Serve(bad, Replies("x")).Message());
  // The ownership stayed; a new registration of it tries to serve again.
  EXPECT_EQ(manager_->RegisterPluginHandler("p.2", bad, "m", false).Message(),
            "'m' already handled by 'p.1'");
  // The same owner is not stopped by its own earlier claim. It gets as far as serving and meets
  // the same bus error, which shows that the failed exchange was not marked as served.
  EXPECT_EQ(manager_->RegisterPluginHandler("p.1", bad, "m", false).Message(),
            plugin_err.Message());

  const std::string events = "events.v1.topic";
  // Publishing first makes the bus treat the exchange as one for events, after which Serve on it
  // fails. This gives a refusal for a well-formed name, unlike the one above.
  ASSERT_FALSE(bus_->Publish(events, "t", "test", {}, "x"));
  core::Error serve_err = bus_->Serve(events, Replies("x"));
  ASSERT_TRUE(serve_err);
  EXPECT_EQ(manager_->RegisterModuleHandler("module.x", events, "m", Replies("m")).Message(),
            "failed to start bus listener for exchange 'events.v1.topic': " + serve_err.Message());
  // Nothing was recorded: a plugin wildcard meets no module method.
  EXPECT_EQ(
      manager_->RegisterPluginHandler("p.1", events, "", true).Message(),
      "failed to setup RPC bus service for exchange 'events.v1.topic': " + serve_err.Message());
}

// Every request to a plugin that is down fails the same way: one ERROR per
// burst of each exchange, method and caller, whose error names all three
// (the text outputs hide the attributes of those names), and the next one
// after the interval counts the repeats left out.
TEST_F(RpcManagerTest, UnavailableHandlerIsReportedOncePerBurstNamingTheRequest) {
  core::FakeClock clock;
  RpcManagerOptions options;
  options.clock = &clock;
  options.unavailable_log_interval = seconds(60);
  manager_ = MakeManager(nullptr, options);
  ASSERT_FALSE(manager_->RegisterPluginHandler("p.2", "nostream.v1.rpc", "ping", false));
  testsupport::ScopedLogCapture<testsupport::LogRecorder<testsupport::TextEntry>> logs;
  // Calls the manager directly with the fields in the order exchange, method, caller, metadata,
  // payload, so that the caller can vary while the method stays "ping".
  auto request = [&](const char* exchange, const char* caller) {
    RpcResult r = manager_->HandleBusRequest({exchange, "ping", caller, {}, ""});
    EXPECT_TRUE(r.error);
  };
  // The first of the five is logged and four are left out. The request at 59 seconds is still
  // inside the interval and makes it five; the one at 60 seconds is logged and carries that count.
  for (int i = 0; i < 5; ++i) request("gone.v1.rpc", "agent-core:plugin-manager");
  request("gone.v1.rpc", "agent-core:scheduler");
  for (int i = 0; i < 3; ++i) request("nostream.v1.rpc", "agent-core:scheduler");
  clock.Advance(seconds(59));
  request("gone.v1.rpc", "agent-core:plugin-manager");
  clock.Advance(seconds(1));
  request("gone.v1.rpc", "agent-core:plugin-manager");

  auto lines = logs->Find("rpc handler unavailable");
  // Three lines for eight requests: the first from the plugin manager, the first from the
  // scheduler, which is paced apart from it, and the plugin manager's after the interval.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, logging::kLevelError);
  EXPECT_EQ(lines[0].At("error"),
            "request from 'agent-core:plugin-manager': no registered module or plugin handler "
            "found for exchange='gone.v1.rpc' method='ping'");
  EXPECT_EQ(lines[0].At("exchange"), "gone.v1.rpc");
  EXPECT_EQ(lines[0].At("method"), "ping");
  EXPECT_EQ(lines[0].At("caller"), "agent-core:plugin-manager");
  // A first report has nothing left out before it, and then the attribute is missing altogether
  // rather than zero.
  EXPECT_EQ(lines[0].At("repeats_left_out"), "<absent>");
  EXPECT_EQ(lines[1].At("caller"), "agent-core:scheduler");
  EXPECT_EQ(lines[2].At("caller"), "agent-core:plugin-manager");
  EXPECT_EQ(lines[2].At("repeats_left_out"), "5");
  auto no_stream = logs->Find("plugin rpc stream unavailable");
  // The missing stream is reported under another message, and its three requests also give one
  // line.
  ASSERT_EQ(no_stream.size(), 1u);
  EXPECT_EQ(no_stream[0].At("plugin_id"), "p.2");
  EXPECT_NE(no_stream[0].At("error").find("request from 'agent-core:scheduler': "),
            std::string::npos);
}

// Registers modules and a plugin on one exchange, and removes and adds a method again.
// Unregistering does not undo the serving, so the second "a" must only change the table; a
// repeated Serve would show as a replaced reply handler in the log.
TEST_F(RpcManagerTest, ServesEachExchangeOnce) {
  LogCapture logs;
  ASSERT_FALSE(manager_->RegisterModuleHandler("module.a", "once.v1.rpc", "a", Replies("a")));
  ASSERT_FALSE(manager_->RegisterModuleHandler("module.b", "once.v1.rpc", "b", Replies("b")));
  ASSERT_FALSE(manager_->RegisterPluginHandler("p.1", "once.v1.rpc", "c", false));
  ASSERT_FALSE(manager_->UnregisterModuleHandler("module.a", "once.v1.rpc", "a"));
  ASSERT_FALSE(manager_->RegisterModuleHandler("module.a", "once.v1.rpc", "a", Replies("a2")));
  logs.Restore();
  EXPECT_EQ(logs->Count("existing reply handler replaced"), 0);
  EXPECT_EQ(BusRequest("once.v1.rpc", "a").payload, "a2");
  EXPECT_EQ(BusRequest("once.v1.rpc", "b").payload, "b");
}

TEST_F(RpcManagerTest, PluginSeesRequesterMetadataAndItsReplyLosesReservedKeys) {
  auto stream = NewStream();
  core::Channel<RpcCall> seen(8);
  Metadata reply_metadata = {{"r", "1"}, {"__rpc_error_source", "plugin"}, {"__x", "y"}};
  stream->OnSend([&](const RpcCall& call) {
    // Recorded before the answer goes out, so the call is in the channel by the time the request
    // returns. That is why the receives below can use a deadline of zero.
    seen.TrySend(call);
    manager_->HandlePluginResponse(
        "p.1", Answer(call, "reply", reply_metadata, call.payload() == "fail" ? "boom" : ""));
  });
  manager_->RegisterPluginStream("p.1", stream);
  ASSERT_FALSE(manager_->RegisterPluginHandler("p.1", "meta.v1.rpc", "", true));

  // Through the bus: the requester's keys, the method and the source reach the plugin.
  RpcResult via_bus =
      bus_->Request("meta.v1.rpc", "do/it", "requester", {{"k", "v"}}, "fail", seconds(10));
  auto first = seen.RecvFor(seconds(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->call_type(), RpcCall::AGENT_REQUEST);
  EXPECT_EQ(first->exchange(), "meta.v1.rpc");
  EXPECT_EQ(first->method_topic(), "do/it");
  // "__source" is added by the manager and "__rpc_method" by the bus; the direct calls further
  // down, which skip the bus, carry just the source.
  EXPECT_THAT(MetadataOf(*first), ElementsAre(Pair("__rpc_method", "do/it"),
                                              Pair("__source", "requester"), Pair("k", "v")));
  EXPECT_EQ(via_bus.error.Message(),
            "RPC error from exchange='meta.v1.rpc' method='do/it': plugin handler error: boom");
  // The plugin sent "plugin" under this key, but the manager strips a plugin's "__" keys. The
  // "handler" seen here is put in on the bus's side, as the same failure fetched directly has no
  // such key.
  EXPECT_EQ(via_bus.metadata["__rpc_error_source"], "handler");
  EXPECT_EQ(via_bus.metadata.count("__x"), 0u);
  EXPECT_EQ(via_bus.metadata["r"], "1");

  // Directly: no metadata forwards only the source; an error keeps the payload.
  struct Case {
    std::string payload;
    std::string error;
  };
  for (const Case& c : {Case{"fail", "plugin handler error: boom"}, Case{"ok", ""}}) {
    SCOPED_TRACE(c.payload);
    RpcResult r = manager_->HandleBusRequest({"meta.v1.rpc", "m", "src", {}, c.payload});
    auto call = seen.RecvFor(seconds(0));
    ASSERT_TRUE(call);
    EXPECT_THAT(MetadataOf(*call), ElementsAre(Pair("__source", "src")));
    EXPECT_EQ(r.error.Message(), c.error);
    // A plugin's failure still delivers its payload, so both cases expect "reply" and differ in
    // the error alone.
    EXPECT_EQ(r.payload, "reply");
    EXPECT_THAT(r.metadata, ElementsAre(Pair("r", "1")));
  }
}

// Other tests in the same process may have used ids already, so this checks the prefix and that
// three ids follow one another, not where they begin.
TEST_F(RpcManagerTest, RequestIdsAreConsecutiveAgentCounts) {
  auto stream = NewStream();
  std::vector<std::string> ids;
  stream->OnSend([&](const RpcCall& call) {
    // Each id is stored before the answer that lets HandleBusRequest return, and the requests run
    // one after another, so the vector needs no lock.
    ids.push_back(call.request_id());
    manager_->HandlePluginResponse("p.1", Answer(call, ""));
  });
  manager_->RegisterPluginStream("p.1", stream);
  ASSERT_FALSE(manager_->RegisterPluginHandler("p.1", "ids.v1.rpc", "m", false));
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(manager_->HandleBusRequest({"ids.v1.rpc", "m", "s", {}, ""}).error);
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_TRUE(ids[0].starts_with("agent-"));
  // Skips the six characters of "agent-".
  uint64_t first = std::stoull(ids[0].substr(6));
  EXPECT_GE(first, 1u);
  EXPECT_THAT(ids, ElementsAre(ids[0], "agent-" + std::to_string(first + 1),
                               "agent-" + std::to_string(first + 2)));
}

TEST_F(RpcManagerTest, AnswersReachTheirOwnWaiterOnly) {
  LogCapture logs;
  auto stream = NewStream();
  manager_->RegisterPluginStream("p.1", stream);
  ASSERT_FALSE(manager_->RegisterPluginHandler("p.1", "wait.v1.rpc", "", true));

  AsyncRequest one(*manager_, {"wait.v1.rpc", "one", "s", {}, ""});
  // Waiting for the call to show up proves that request one is pending before two starts, so the
  // two calls cannot be mixed up.
  auto call_one = stream->NextCall();
  ASSERT_TRUE(call_one);
  AsyncRequest two(*manager_, {"wait.v1.rpc", "two", "s", {}, ""});
  auto call_two = stream->NextCall();
  ASSERT_TRUE(call_two);

  // Another instance cannot answer for this one; the request keeps waiting.
  manager_->HandlePluginResponse("q.1", Answer(*call_one, "forged"));
  // Answered in the reverse of the order they were sent, so a manager that matched by arrival and
  // not by request id would swap the payloads.
  manager_->HandlePluginResponse("p.1", Answer(*call_two, "for two"));
  manager_->HandlePluginResponse("p.1", Answer(*call_one, "for one"));
  manager_->HandlePluginResponse("p.1", Answer(*call_one, "duplicate"));

  auto r1 = one.Wait();
  auto r2 = two.Wait();
  logs.Restore();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->payload, "for one");
  EXPECT_EQ(r2->payload, "for two");
  EXPECT_FALSE(r1->error);
  // The two are the answer from q.1, which does not own the request, and the second answer to an
  // already answered one.
  EXPECT_EQ(logs->Count("unexpected plugin response ignored"), 2);
}

TEST_F(RpcManagerTest, SilentPluginTimesOutAndItsLateAnswerIsIgnored) {
  // Has to be set before MakeManager, which copies it into the options. The configured timeout of
  // 0 is not positive, so these 100 ms become the wait.
  fallback_timeout_ = milliseconds(100);
  manager_ = MakeManager(std::make_shared<testsupport::StaticAgentConfig>(0));
  auto stream = NewStream();
  manager_->RegisterPluginStream("p.1", stream);
  ASSERT_FALSE(manager_->RegisterPluginHandler("p.1", "slow.v1.rpc", "m", false));

  LogCapture logs;
  RpcResult r = manager_->HandleBusRequest({"slow.v1.rpc", "m", "s", {}, ""});
  EXPECT_EQ(r.error.Message(), "timeout waiting for response from plugin p.1");
  EXPECT_EQ(r.metadata[core::kMetaRpcErrorSource], "internal");
  // The call was sent before the wait for its answer began, so it is already queued and a zero
  // deadline is enough.
  auto call = stream->NextCall(milliseconds(0));
  ASSERT_TRUE(call);
  // The timed-out request is no longer pending, so its id matches nothing and the answer is logged
  // and dropped.
  manager_->HandlePluginResponse("p.1", Answer(*call, "late"));
  logs.Restore();
  EXPECT_EQ(logs->Count("unexpected plugin response ignored"), 1);
}

// A missing, zero or negative setting falls back to 250 ms, while 7 is taken as seconds. The 99
// printed on failure merely labels the case without a config.
TEST_F(RpcManagerTest, ResponseTimeoutFollowsTheRpcDefaultTimeout) {
  fallback_timeout_ = milliseconds(250);
  struct Case {
    std::shared_ptr<testsupport::StaticAgentConfig> config;
    std::chrono::nanoseconds want;
  };
  const std::vector<Case> cases = {
      {nullptr, milliseconds(250)},
      {std::make_shared<testsupport::StaticAgentConfig>(0), milliseconds(250)},
      {std::make_shared<testsupport::StaticAgentConfig>(-3), milliseconds(250)},
      {std::make_shared<testsupport::StaticAgentConfig>(7), seconds(7)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeManager(c.config)->ResponseTimeout(), c.want)
        << (c.config ? c.config->GetRpcDefaultTimeoutSeconds() : 99);
  }
  // MakeManager always overwrites this option, so the default is read from the struct itself.
  EXPECT_EQ(RpcManagerOptions{}.fallback_response_timeout, seconds(10));
}

// A stream that reports an error and one whose send does not return must look alike to the
// requester: the same forwarding text around the cause, with the cause still found by Is.
TEST_F(RpcManagerTest, SendFailuresAreForwardingFailures) {
  const core::Error broken("stream broken");
  struct Case {
    std::string name;
    std::function<void(ScriptedStream&)> script;
    core::Error want_cause;
    // Short only where the send never returns: a failing send must not
    // race its bound against the scheduler.
    StreamLaneBounds bounds;
  };
  const std::vector<Case> cases = {
      {"stream error",
       [&](ScriptedStream& s) { s.FailWith(broken); },
       broken,
       {seconds(30), seconds(30)}},
      {"slow write",
       [](ScriptedStream& s) { s.Hold(); },
       ErrStreamWedged(),
       {milliseconds(100), milliseconds(100)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcManagerOptions options;
    options.stream_bounds = c.bounds;
    manager_ = MakeManager(nullptr, options);
    auto stream = NewStream();
    c.script(*stream);
    auto handle = manager_->RegisterPluginStream("p.1", stream);
    ASSERT_FALSE(manager_->RegisterPluginHandler("p.1", "fail.v1.rpc", "m", false));
    // Both cases use the same exchange on one bus, and calling the manager directly keeps it from
    // mattering which manager's handler the bus holds.
    RpcResult r = manager_->HandleBusRequest({"fail.v1.rpc", "m", "s", {}, ""});
    EXPECT_EQ(r.error.Message(),
              "failed to forward request to plugin p.1: " + c.want_cause.Message());
    EXPECT_TRUE(r.error.Is(c.want_cause));
    EXPECT_EQ(r.metadata[core::kMetaRpcErrorSource], "internal");
    // Lets the held send of the slow case return before the loop goes on.
    stream->Release();
  }
}

// Keeps two requests waiting on one stream, because removing it has to answer every pending
// request of the instance and not just the first. A case without a value records no reason, and
// the error then names "crash".
TEST_F(RpcManagerTest, PendingRequestsFailWithTheStopReasonWhenTheStreamGoes) {
  struct Case {
    std::optional<std::string> reason;
    std::string named;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "crash"},
      {"suspend", "suspend"},
      {"rpc stream send lane wedged", "rpc stream send lane wedged"},
      {"", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const std::string id = "gone." + std::to_string(++n);
    auto stream = NewStream();
    auto handle = manager_->RegisterPluginStream(id, stream);
    // Removing a stream leaves the instance's ownership in place, so each round needs a method of
    // its own: gone.1 owns "mgone.1" and gone.2 then owns "mgone.2".
    ASSERT_FALSE(manager_->RegisterPluginHandler(id, "gone.v1.rpc", "m" + id, false));
    AsyncRequest pending(*manager_, {"gone.v1.rpc", "m" + id, "s", {}, ""});
    AsyncRequest other(*manager_, {"gone.v1.rpc", "m" + id, "s", {}, ""});
    // Both calls must have been sent before the stream is removed. A request that came later would
    // find no stream and fail with a different error.
    ASSERT_TRUE(stream->NextCall());
    ASSERT_TRUE(stream->NextCall());
    if (c.reason) manager_->SetPluginStopReason(id, *c.reason);
    ASSERT_TRUE(manager_->UnregisterPluginStream(id, handle->StreamID()));
    for (AsyncRequest* request : {&pending, &other}) {
      auto r = request->Wait();
      ASSERT_TRUE(r) << "the pending request was not answered when the stream went";
      EXPECT_EQ(r->error.Message(), "plugin gone: plugin " + id + " stopped (" + c.named +
                                        ") while request was pending");
      EXPECT_TRUE(r->error.Is(ErrPluginGone()));
      EXPECT_EQ(r->metadata[core::kMetaRpcErrorSource], "internal");
    }
  }
}

TEST_F(RpcManagerTest, UnregisterPluginStreamMatchesTheCurrentStreamOnly) {
  auto old_stream = NewStream();
  auto new_stream = NewStream();
  auto old_handle = manager_->RegisterPluginStream("p.1", old_stream);
  auto new_handle = manager_->RegisterPluginStream("p.1", new_stream);
  // Ids go up by one for each registration, also when the same instance replaces its stream. This
  // is how a late unregister for the old stream is told from one for the new.
  EXPECT_EQ(new_handle->StreamID(), old_handle->StreamID() + 1);
  ASSERT_FALSE(manager_->RegisterPluginHandler("p.1", "streams.v1.rpc", "m", false));

  AsyncRequest pending(*manager_, {"streams.v1.rpc", "m", "s", {}, ""});
  ASSERT_TRUE(new_stream->NextCall()) << "requests go to the latest stream";
  EXPECT_EQ(old_stream->PendingCalls(), 0u);
  manager_->SetPluginStopReason("p.1", "suspend");

  // A stale id removes nothing and keeps the reason.
  EXPECT_FALSE(manager_->UnregisterPluginStream("p.1", old_handle->StreamID()));
  // Had the stale id cancelled the request, its answer could already be here; the error checked
  // after the real removal confirms that it was still waiting.
  EXPECT_FALSE(pending.Finished());
  // 0 removes whatever is current.
  EXPECT_TRUE(manager_->UnregisterPluginStream("p.1", 0));
  auto r = pending.Wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error.Message(),
            "plugin gone: plugin p.1 stopped (suspend) while request was pending");
  // The current stream is already gone, so 0 finds nothing to remove.
  EXPECT_FALSE(manager_->UnregisterPluginStream("p.1", 0));

  // Without a stream an unregister still forgets the reason; a later stream starts without one.
  manager_->SetPluginStopReason("p.1", "stale reason");
  EXPECT_FALSE(manager_->UnregisterPluginStream("p.1", new_handle->StreamID()));
  auto next_stream = NewStream();
  auto next_handle = manager_->RegisterPluginStream("p.1", next_stream);
  AsyncRequest later(*manager_, {"streams.v1.rpc", "m", "s", {}, ""});
  ASSERT_TRUE(next_stream->NextCall());
  // The error expected below names "crash". It would name "stale reason" if the unregister that
  // found no stream had kept the reason.
  EXPECT_TRUE(manager_->UnregisterPluginStream("p.1", next_handle->StreamID()));
  auto r2 = later.Wait();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->error.Message(),
            "plugin gone: plugin p.1 stopped (crash) while request was pending");
}

TEST(RpcManagerProcessTest, StreamAndRequestCountsStartAtOneInAFreshProcess) {
  // The threadsafe style runs the test binary anew for the child, so the process-wide counts start
  // untouched. The fast style only forks and would inherit what earlier tests had counted.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child ends with 2 when the bus cannot be made and 3 when a registration fails, and either
  // fails the match on 0. It prints the counts to stderr, flushes them and leaves by _Exit, which
  // skips static destructors and exit handlers.
  EXPECT_EXIT(
      {
        testsupport::StaticAgentConfig config(10);
        bus::v1::Bus::Options options;
        options.address_prefix = "inproc://rpc-count/";
        auto bus = bus::v1::Bus::NewBus(&config, options);
        if (!bus) std::exit(2);
        auto manager = NewRpcManager(*bus, nullptr);
        std::vector<std::string> seen;
        auto answer = [&](const std::string& id) {
          auto stream = std::make_shared<ScriptedStream>();
          stream->OnSend([&, id](const RpcCall& call) {
            // The first request goes to b.1, whose stream is the second, so "agent-1" comes from
            // stream 2 and "agent-2" from stream 1. Requests are numbered as they are forwarded,
            // apart from the count of streams.
            seen.push_back(call.request_id());
            manager->HandlePluginResponse(id, Answer(call, ""));
          });
          return stream;
        };
        auto a = manager->RegisterPluginStream("a.1", answer("a.1"));
        auto b = manager->RegisterPluginStream("b.1", answer("b.1"));
        if (manager->RegisterPluginHandler("a.1", "count.v1.rpc", "a", false)) std::exit(3);
        if (manager->RegisterPluginHandler("b.1", "count.v1.rpc", "b", false)) std::exit(3);
        manager->HandleBusRequest({"count.v1.rpc", "b", "s", {}, ""});
        manager->HandleBusRequest({"count.v1.rpc", "a", "s", {}, ""});
        std::fprintf(stderr, "streams %llu %llu requests %s %s\n",
                     static_cast<unsigned long long>(a->StreamID()),
                     static_cast<unsigned long long>(b->StreamID()), seen.at(0).c_str(),
                     seen.at(1).c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "streams 1 2 requests agent-1 agent-2");
}

// A null config is allowed, so the null bus alone accounts for the null result.
TEST(RpcManagerProcessTest, NoBusNoManager) { EXPECT_EQ(NewRpcManager(nullptr, nullptr), nullptr); }

}  // namespace
}  // namespace kelmoria::rpc
