// A real plugin process against the whole agent side: runtime, gateway over
// yamux on the child's stdio, RPC manager and bus.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "bus/saferecv/saferecv.h"
#include "modules/common/topic_listener.h"
#include "modules/plugin_runtime/testing/testing_util.h"
#include "testsupport/json_lines.h"
#include "testsupport/time_factor.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::PluginPackage;

using testsupport::ReadLines;
using testsupport::WaitForLines;

TEST(EndToEndTest, PluginPublishesReceivesAndServesThroughTheAgent) {
  RuntimeOptions opts;
  opts.plugin_stop_timeout = 1s;
  opts.server_stop_grace = 1s;
  Harness h(opts);
  ASSERT_FALSE(h.StartRuntime());

  // The plugin's publication is seen by an ordinary bus subscriber.
  auto sub = h.bus().Subscribe("demo.v1.out", {"hello"});
  ASSERT_TRUE(sub);
  ASSERT_FALSE((*sub)->SetRecvDeadline(20s));

  const std::string dir = h.Install(PluginPackage("demo").WithBehaviour(
      "manifest: {name: demo, version: 1.0.0}\n"
      "steps:\n"
      "  - register\n"
      "  - subscribe: {exchange: demo.v1.in, topic: ping, record: received.jsonl}\n"
      "  - serve: {exchange: demo.v1.api, method: echo, reply: echo}\n"
      "  - notify_ready\n"
      "  - publish: {exchange: demo.v1.out, topic: hello, payload: from-plugin, metadata: "
      "{__source: forged, k: v}}\n"));
  h.SetPointer("demo", "active.version", "1.0.0");
  auto started = h.Control("start", "demo");
  ASSERT_FALSE(started.error) << started.error.Message();
  const std::string id = started.payload;
  ASSERT_TRUE(h.events().WaitFor("ready." + id));

  auto frame = saferecv::Recv(**sub);
  ASSERT_TRUE(frame) << frame.error().Message();
  BusEvent ev;
  ASSERT_TRUE(DecodeFrame(*frame, &ev));
  EXPECT_EQ(ev.topic, "hello");
  EXPECT_EQ(ev.envelope.source, id);
  EXPECT_EQ(ev.envelope.payload, "from-plugin");
  EXPECT_EQ(ev.envelope.metadata.at("__source"), id) << "a plugin cannot forge its source";
  EXPECT_EQ(ev.envelope.metadata.at("k"), "v");

  // A module's request reaches the plugin's handler through the RPC manager.
  // The plugin opens its RpcStream beside its other calls, so "ready" can
  // come before the stream is admitted: ask again until it is (bounded).
  core::RpcResult reply;
  const auto stream_deadline = std::chrono::steady_clock::now() + 20s;
  do {
    reply = h.bus().Request("demo.v1.api", "echo", "agent-core:test", {{"x", "1"}}, "marco", 10s);
    if (!reply.error || reply.error.Message().find("no active gRPC stream") == std::string::npos)
      break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < stream_deadline);
  ASSERT_FALSE(reply.error) << reply.error.Message();
  EXPECT_EQ(reply.payload, "marco");
  EXPECT_EQ(reply.metadata.at("x"), "1");

  // A publication on the bus reaches the plugin's subscription. The
  // subscription is in place once the plugin said ready, so one publish is
  // enough; repeat only to ride over the subscription's attach on a busy
  // machine.
  const std::string record = dir + "/received.jsonl";
  for (int i = 0; i < 50 && ReadLines(record).empty(); ++i) {
    ASSERT_FALSE(h.bus().Publish("demo.v1.in", "ping", "agent-core:test", {{"n", "1"}}, "polo"));
    WaitForLines(record, 1, 1s);
  }
  auto lines = ReadLines(record);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["topic"], "ping");
  EXPECT_EQ(lines[0]["payload"], "polo");
  EXPECT_EQ(lines[0]["source"], "agent-core:test");

  ASSERT_FALSE(h.Control("stop", id).error);
  (void)(*sub)->Close();
}

// A plugin that has just received large messages stops within the stop's
// own bounds: the last plugin server's destruction must not run gRPC's
// library shutdown on the stop path (which once held it for 7-10 s).
TEST(EndToEndTest, StopAfterLargeMessagesIsPrompt) {
  RuntimeOptions opts;
  opts.server_stop_grace = 1s;
  Harness h(opts);
  ASSERT_FALSE(h.StartRuntime());
  const std::string dir = h.Install(
      PluginPackage("big").WithBehaviour("manifest: {name: big, version: 1.0.0}\n"
                                         "steps:\n"
                                         "  - register\n"
                                         "  - subscribe: {exchange: big.v1.in, topic: \"*\"}\n"
                                         "  - notify_ready\n"
                                         "  - wait_messages: {count: 5, timeout_ms: 30000}\n"
                                         "  - touch: {path: got-five}\n"));
  auto started = h.Control("start", "big");
  ASSERT_FALSE(started.error) << started.error.Message();
  ASSERT_TRUE(h.events().WaitFor("ready." + started.payload));
  const std::string payload(2 << 20, 'x');
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(dir + "/got-five") &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(h.bus().Publish("big.v1.in", "blob", "test", {}, payload));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(std::filesystem::exists(dir + "/got-five"));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(h.runtime().Stop());
  // Far below the 7 s the library shutdown took, far above a normal stop
  // (a sanitizer build runs everything several times slower).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::Scaled(5s));
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
