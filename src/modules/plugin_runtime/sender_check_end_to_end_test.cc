// Real plugin processes against the agent's own listeners and services: a
// plugin's publications and requests carry the source its gateway stamps
// on them, and the agent believes or serves them by that source.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bus/v1/envelope.h"
#include "modules/common/database_ready.h"
#include "modules/plugin_runtime/readiness.h"
#include "modules/plugin_runtime/testing/testing_util.h"
#include "testsupport/json_lines.h"
#include "testsupport/time_factor.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::PluginPackage;
using testing::RegisteringBehaviour;

RuntimeOptions QuickStops() {
  RuntimeOptions o;
  o.plugin_stop_timeout = 1s;
  o.server_stop_grace = 1s;
  return o;
}

// The frames a database-ready listener hands on, by topic and source.
class ReadyFrames {
 public:
  void Add(const std::string& frame) {
    auto parsed = bus::v1::ParseFrame(frame);
    std::lock_guard lock(mu_);
    seen_.push_back(parsed ? parsed->topic + " from " + parsed->envelope.source : "<undecodable>");
    cv_.notify_all();
  }
  std::vector<std::string> WaitForCount(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, testsupport::Scaled(20s), [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// A plugin announces the readiness and the start failure of a "database"
// instance that is not its own. Neither the modules waiting for the
// database nor the runtime's readiness wait for that instance act on it;
// the database's own announcement and the agent's own still count.
TEST(SenderCheckEndToEndTest, AnotherInstancesReadinessFromAPluginMovesNothing) {
  const std::string victim = "database.AAAAAAAA";
  ::kelmoria::config::testing::LogCapture logs;
  Harness h(QuickStops());
  ASSERT_FALSE(h.StartRuntime());

  ReadyFrames frames;
  DatabaseReadyListener listener(logging::NewModuleLogger("test-db-ready"));
  ASSERT_FALSE(listener.Start(core::Context(), h.bus(),
                              [&](const std::string& frame) { frames.Add(frame); }));
  ReadinessWaiter waiter(h.shared_bus(), core::Context(), core::Signal(),
                         logging::NewModuleLogger("test-readiness"), {});
  auto socket = waiter.PreSubscribe();
  ASSERT_TRUE(socket);
  auto wait = std::async(std::launch::async, [&] { return waiter.WaitOnSocket(*socket, victim); });

  h.Install(PluginPackage("forger").WithBehaviour(RegisteringBehaviour(
      "forger", "  - publish: {exchange: plugin.v1.event, topic: startfailed." + victim + "}\n" +
                    "  - publish: {exchange: plugin.v1.event, topic: ready." + victim + "}\n")));
  auto forger = h.Control("start", "forger");
  ASSERT_FALSE(forger.error) << forger.error.Message();
  // The forger says ready after its forgeries, and one publisher's frames
  // reach every subscriber in order: once its readiness is in, so are they.
  ASSERT_TRUE(h.events().WaitFor("ready." + forger.payload));
  ASSERT_TRUE(h.events().WaitFor("ready." + victim));

  h.Install(PluginPackage("database").WithBehaviour(RegisteringBehaviour("database")));
  auto database = h.Control("start", "database");
  ASSERT_FALSE(database.error) << database.error.Message();
  EXPECT_EQ(frames.WaitForCount(1),
            std::vector<std::string>{"ready." + database.payload + " from " + database.payload})
      << "only the database's own readiness opens the modules' sync";

  // The agent itself may still announce the instance it runs.
  ASSERT_FALSE(
      h.bus().Publish("plugin.v1.event", "ready." + victim, "agent-core:plugin-runtime", {}, ""));
  ASSERT_EQ(wait.wait_for(testsupport::Scaled(20s)), std::future_status::ready);
  EXPECT_FALSE(wait.get()) << "the forged start failure did not end the wait";
  waiter.CloseSocketNonBlocking(*socket);
  EXPECT_EQ(frames.WaitForCount(2).size(), 2u);
  listener.Stop();

  size_t refused = 0;
  for (const auto& line : logs.Take()) {
    if (line.message == "plugin event refused") {
      ++refused;
      EXPECT_EQ(line.Attr("source"), forger.payload);
    }
  }
  // The listener's ready and the waiter's two.
  EXPECT_EQ(refused, 3u);
}

// The configuration service tells its callers apart by the source their
// gateways stamp: the deployment key goes to the api-gateway plugin alone,
// and another plugin reads a URL setting without its user-info.
TEST(SenderCheckEndToEndTest, ConfigurationServiceByTheCallingPlugin) {
  Harness h(QuickStops(),
            "api_gateway.uem_deployment_key = K-SECRET-1\n"
            "agent.plugin_manifest_url = https://usr:PASSWD99@repo.example/index.yaml\n");
  ASSERT_FALSE(h.StartRuntime());
  auto asking = [](const std::string& name) {
    std::string steps;
    for (const char* key : {"api_gateway.uem_deployment_key", "agent.plugin_manifest_url"}) {
      steps += std::string("  - call: {exchange: config.v1.service, method: get, metadata: ") +
               "{X-Config-Key: " + key + "}, record: answers.jsonl}\n";
    }
    return RegisteringBehaviour(name, steps);
  };
  struct Case {
    const char* plugin;
    const char* key_answer;  // the payload, or the error
    const char* url_answer;
  } cases[] = {
      {"api-gateway", "\"K-SECRET-1\"\n", "\"https://usr:PASSWD99@repo.example/index.yaml\"\n"},
      {"inventory",
       "RPC error from exchange='config.v1.service' method='get': permission denied: config key "
       "'api_gateway.uem_deployment_key' is readable only by the api-gateway plugin and the agent "
       "itself",
       "\"https://REDACTED:REDACTED@repo.example/index.yaml\"\n"},
  };
  for (const auto& c : cases) {
    const std::string dir = h.Install(PluginPackage(c.plugin).WithBehaviour(asking(c.plugin)));
    auto started = h.Control("start", c.plugin);
    ASSERT_FALSE(started.error) << started.error.Message();
    ASSERT_TRUE(testsupport::WaitForLines(dir + "/answers.jsonl", 2)) << c.plugin;
    auto answers = testsupport::ReadLines(dir + "/answers.jsonl");
    auto answer = [](const nlohmann::json& line) {
      return line.value("ok", false) ? line.value("payload", "") : line.value("error", "");
    };
    EXPECT_EQ(answer(answers.at(0)), c.key_answer) << c.plugin << ": " << answers.at(0);
    EXPECT_EQ(answer(answers.at(1)), c.url_answer) << c.plugin << ": " << answers.at(1);
  }
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
