// The typed client against a real bus: what each call sends, what it makes
// of the replies, and how a failed request differs from a bad reply.
#include "plugincontrol/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "bus/testing/bus_test_support.h"
#include "bus/v1/bus.h"
#include "plugincontrol/names.h"

namespace kelmoria::plugincontrol {
namespace {

using namespace std::chrono_literals;

// Runs the client against a real bus with a scripted handler. Answer sets the reply for a method,
// the handler records the request and returns that reply, and Last gives the recorded request back
// to the test.
class ControlClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus::v1::Bus::Options options;
    options.address_prefix = bus::testing::UniquePrefix();
    auto b = bus::v1::Bus::NewBus(&config_, options);
    // Checked before the dereference below; ASSERT leaves SetUp at once, so a bus that failed to
    // start is not used.
    ASSERT_TRUE(b);
    bus_ = *b;
    // Serve returns an error value, which is true on failure, hence ASSERT_FALSE. The handler
    // captures this and may run on another thread than the test body, so it takes mu_.
    ASSERT_FALSE(bus_->Serve(kExchange, [this](const core::RpcRequest& r) {
      std::lock_guard lock(mu_);
      // Recorded before the lookup, so Last shows a request even when no answer was set for its
      // method.
      last_ = r;
      auto it = replies_.find(r.method);
      if (it == replies_.end())
        return core::RpcResult::Fail(core::Errorf("unknown method topic: {}", r.method));
      return it->second;
    }));
  }
  // Closes the bus while the members the handler uses still exist: mu_, replies_ and last_ are
  // declared after bus_ and so are destroyed before it.
  void TearDown() override { (void)bus_->Close(); }

  void Answer(const std::string& method, core::RpcResult reply) {
    std::lock_guard lock(mu_);
    // A second answer for the same method replaces the first.
    replies_[method] = std::move(reply);
  }
  // Returns a copy made under the lock, so the test can inspect it while the handler stays free to
  // write last_.
  core::RpcRequest Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

  // Declared before bus_ because the bus is given a pointer to it; members are destroyed in
  // reverse order, so the configuration goes last.
  bus::testing::StaticConfig config_;
  std::shared_ptr<bus::v1::Bus> bus_;
  std::mutex mu_;  // guards replies_ and last_
  std::map<std::string, core::RpcResult> replies_;
  core::RpcRequest last_;
};

// Sets an answer for each method first, then runs a table of calls. The lambdas check the decoded
// value, and the loop at the end checks what went over the bus.
TEST_F(ControlClientTest, EachCallSendsItsMethodBodyAndMetadata) {
  ControlClient client(bus_, kSourcePluginManager);
  Answer(kMethodStart, core::RpcResult::Ok("database.Ab12Cd34"));
  Answer(kMethodStop, core::RpcResult::Ok("stopped"));
  Answer(kMethodStopAllOrdered, core::RpcResult::Ok("stopped"));
  Answer(kMethodStartAllOrdered, core::RpcResult::Ok(R"({"started":["database"],"failed":{}})"));
  Answer(kMethodArePluginsStopped,
         core::RpcResult::Ok(
             R"({"all_stopped":false,"stopped_plugins":[],"running_plugins":["a.1"]})"));
  Answer(kMethodGetRunningPlugins, core::RpcResult::Ok(R"([{"name":"actions","version":"1.0"}])"));
  Answer(kMethodGetWorkloadState, core::RpcResult::Ok(R"({"busy":true,"class":"job"})"));
  Answer(kMethodSetPendingUpgrade, core::RpcResult::Ok("ok"));
  Answer(kMethodClearPendingUpgrade, core::RpcResult::Ok("ok"));
  Answer(kMethodGetPluginInstanceId,
         core::RpcResult::Ok("database.Ab12Cd34", {{"version", "1.2.0"}}));
  Answer(kMethodExpectedHostTransition,
         core::RpcResult::Ok(R"({"active":true,"transition_id":"t","revision":4})"));

  struct Case {
    const char* method;
    std::function<core::Error()> call;
    std::string payload;
    core::Metadata metadata;  // besides the bus's own keys
  } cases[] = {
      {kMethodStart,
       [&] {
         // The name travels as the payload and the other four fields as metadata; the number 5
         // arrives as the text "5".
         auto r = client.Start({"database", "1.2.0", true, "never", 5}, 10s);
         if (r) {
           EXPECT_EQ(*r, "database.Ab12Cd34");
         }
         // Reduces the result to its error so that calls with different result types fit one
         // signature. A failure is reported by the loop, which is why the value checks above are
         // skipped then.
         return core::ErrorOf(r);
       },
       "database",
       {{"fallback", "true"},
        {"restart_delay_seconds", "5"},
        {"restart_policy", "never"},
        {"version", "1.2.0"}}},
      {kMethodStop, [&] { return client.Stop("database.Ab12Cd34", 10s); }, "database.Ab12Cd34", {}},
      {kMethodStopAllOrdered,
       [&] {
         // The first list is "only", the second "except". The empty one is still written, as "[]".
         return client.StopAllOrdered({{}, {"api-gateway"}}, true, 10s);
       },
       R"({"only":[],"except":["api-gateway"]})",
       {{"suspend", "true"}}},
      {kMethodStartAllOrdered,
       [&] {
         auto r = client.StartAllOrdered({{"database"}, {{"database", "1.2.0"}}}, 10s);
         if (r) {
           EXPECT_EQ(r->started, std::vector<std::string>{"database"});
         }
         return core::ErrorOf(r);
       },
       R"({"ordered_names":["database"],"versions":{"database":"1.2.0"}})",
       {}},
      {kMethodArePluginsStopped,
       [&] {
         // No monitored names are given, so the body is empty text and not an empty JSON array.
         auto r = client.ArePluginsStopped(10s);
         if (r) {
           EXPECT_EQ(r->running_plugins, std::vector<std::string>{"a.1"});
         }
         return core::ErrorOf(r);
       },
       "",
       {}},
      {kMethodGetRunningPlugins,
       [&] {
         auto r = client.GetRunningPlugins(10s);
         if (r) {
           EXPECT_EQ(*r, (std::vector<RunningPluginStatus>{{"actions", "1.0"}}));
         }
         return core::ErrorOf(r);
       },
       "",
       {}},
      {kMethodGetWorkloadState,
       [&] {
         auto r = client.GetWorkloadState("backup", 10s);
         if (r) {
           EXPECT_EQ(*r, (WorkloadStateReply{true, "job", ""}));
         }
         return core::ErrorOf(r);
       },
       "backup",
       {}},
      {kMethodSetPendingUpgrade,
       [&] {
         // The empty texts and the zero deadline must appear in the body, and its keys in
         // alphabetical order, as the payload is compared as one string.
         return client.SetPendingUpgrade({"p", "2.0", "upgrade", "", "", 0, "d", "b"}, 10s);
       },
       R"({"blocking_plugin":"b","class":"","deadline_unix":0,"deferral_id":"d","detail":"","plugin":"p","reason":"upgrade","target_version":"2.0"})",
       {}},
      {kMethodClearPendingUpgrade, [&] { return client.ClearPendingUpgrade("p", 10s); }, "p", {}},
      {kMethodGetPluginInstanceId,
       [&] {
         auto r = client.GetPluginInstanceId("database", 10s);
         if (r) {
           EXPECT_EQ(r->instance_id, "database.Ab12Cd34");
           EXPECT_EQ(r->version, "1.2.0");
         }
         return core::ErrorOf(r);
       },
       "database",
       {}},
      {kMethodExpectedHostTransition,
       [&] {
         auto r = client.ExpectedHostTransition(10s);
         if (r) {
           EXPECT_EQ(*r, (ExpectedHostTransitionReply{true, "t", 4}));
         }
         return core::ErrorOf(r);
       },
       "",
       {}},
  };
  // The calls run one after another and each waits for its reply, so Last holds the request of the
  // current case.
  for (const auto& c : cases) {
    core::Error err = c.call();
    EXPECT_FALSE(err) << c.method << ": " << err.Message();
    core::RpcRequest got = Last();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.source, kSourcePluginManager) << c.method;
    EXPECT_EQ(got.payload, c.payload) << c.method;
    core::Metadata meta;
    for (const auto& [k, v] : got.metadata) {
      // Keys that begin with "__" belong to the bus. What remains is compared as a whole map, so
      // an extra key from the client fails the case as well as a missing one.
      if (!k.starts_with("__")) meta[k] = v;
    }
    EXPECT_EQ(meta, c.metadata) << c.method;
  }
}

TEST_F(ControlClientTest, FailedRequestsAndBadRepliesAreTold) {
  ControlClient client(bus_, kSourcePowerEvents);
  // The handler's error comes back with the bus's exchange and method text in front; the client
  // must add nothing to it.
  Answer(kMethodGetPluginInstanceId, core::RpcResult::Fail(core::ErrPluginExecutableNotFound()));
  auto missing = client.GetPluginInstanceId("api-gateway", 10s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "RPC error from exchange='plugin.v1.control' method='get_plugin_instance_id': "
            "plugin executable not found");
  EXPECT_FALSE(missing.error().Is(ErrInvalidReply()));

  // The request itself succeeds here, so the failure comes from decoding and has to match
  // ErrInvalidReply().
  Answer(kMethodArePluginsStopped, core::RpcResult::Ok("not json"));
  auto status = client.ArePluginsStopped(10s);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(ErrInvalidReply())) << status.error().Message();

  // "started" is a proper answer to another form of request, which shows that the word is compared
  // exactly and not just checked for being present.
  Answer(kMethodStopAllOrdered, core::RpcResult::Ok("started"));
  core::Error word = client.StopAllOrdered({}, false, 10s);
  EXPECT_TRUE(word.Is(ErrInvalidReply())) << word.Message();
  EXPECT_EQ(word.Message(), R"(unexpected reply "started" (want "stopped"))");
  // Last is the stop request just made; with suspend false the key must be absent.
  EXPECT_FALSE(Last().metadata.contains(kMetaSuspend));
}

}  // namespace
}  // namespace kelmoria::plugincontrol
