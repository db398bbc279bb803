// Host transitions through the whole agent side: the "actions" plugin, a
// real process, asks on "actions.v1.core" through its own gateway; the real
// runtime stops and starts real plugin processes, writes the receipts file
// beside the database file, and a runtime built again over the same folder
// (the agent restarted) carries the transition on.
//
// The test drives the "actions" plugin through a relay it serves: each
// relayed request becomes the plugin's own call, so the runtime sees the
// plugin's instance identity as the caller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actions.pb.h"
#include "modulehost/controller.h"
#include "modulehost/registry.h"
#include "modules/plugin_runtime/host_transition/test_util.h"
#include "modules/plugin_runtime/testing/testing_util.h"
#include "testsupport/temp_dir.h"
#include "testsupport/time_factor.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

namespace actions = ::kelmoria::actions::v1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Harness;
using ::testing::HasSubstr;
using testing::PluginPackage;

constexpr char kPowerEvents[] = "agent-core:power-events";

// Registers, serves "<name>.v1.relay" (every method forwarded to
// "actions.v1.core" as the plugin's own request) and says ready once its
// RPC stream carried a call, so the relay is reachable by then.
std::string RelayPlugin(const std::string& name) {
  return "manifest: {name: " + name + ", version: 1.0.0}\nsteps:\n  - register\n" +
         "  - serve: {exchange: " + name +
         ".v1.relay, wildcard: true, reply: forward, to: actions.v1.core, timeout_ms: 60000}\n" +
         "  - call: {exchange: " + name + ".v1.probe, method: ping, timeout_ms: 10000}\n" +
         "  - notify_ready\n";
}

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

actions::HostTransitionIdentity Identity(const std::string& transition_id, char hash_byte = 'h') {
  actions::HostTransitionIdentity id;
  id.set_protocol_version("v1");
  id.set_transition_id(transition_id);
  id.set_action_execution_id("exec-" + transition_id);
  id.set_action_type(actions::ACTION_TYPE_SYSTEM_REBOOT);
  id.set_canonical_intent_hash(std::string(32, hash_byte));
  return id;
}

std::string PrepareRequest(const actions::HostTransitionIdentity& id) {
  actions::HostTransitionPreparationRequest r;
  *r.mutable_identity() = id;
  return r.SerializeAsString();
}
std::string QueryRequest(const actions::HostTransitionIdentity& id) {
  actions::HostTransitionQueryRequest r;
  *r.mutable_identity() = id;
  return r.SerializeAsString();
}
std::string RestoreRequest(const actions::HostTransitionIdentity& id, uint64_t expected) {
  actions::HostTransitionRestorationRequest r;
  *r.mutable_identity() = id;
  r.set_expected_receipt_revision(expected);
  return r.SerializeAsString();
}

actions::HostTransitionReceipt Decode(const std::string& bytes) {
  actions::HostTransitionReceipt r;
  EXPECT_TRUE(r.ParseFromString(bytes));
  return r;
}

using host_transition::ExpectPlugins;

constexpr auto kStopped = actions::PLUGIN_PREPARATION_OUTCOME_STOPPED;
constexpr auto kPreserved = actions::PLUGIN_PREPARATION_OUTCOME_PRESERVED_DEPENDENCY;
constexpr auto kNotRequested = actions::PLUGIN_RESTORATION_OUTCOME_NOT_REQUESTED;
constexpr auto kStarted = actions::PLUGIN_RESTORATION_OUTCOME_STARTED;

// One life of the agent over the harness's bus and settings: a runtime of
// its own, started by the module controller, which registers its
// "actions.v1.core" handlers after the start and removes them at the stop.
class AgentLife {
 public:
  explicit AgentLife(Harness& h) : runtime_(std::make_shared<PluginRuntime>(Options())) {
    EXPECT_FALSE(registry_.Register(runtime_));
    controller_ = std::make_unique<modulehost::Controller>(
        h.shared_bus(), h.rpc(), h.settings(), "1.0.0", registry_,
        std::vector<std::string>{kModuleName}, std::vector<std::string>{kModuleName});
    EXPECT_FALSE(controller_->StartModules(core::Context()));
  }
  ~AgentLife() { Stop(); }
  void Stop() {
    if (controller_) controller_->StopModules();
    controller_.reset();
  }
  PluginRuntime& runtime() { return *runtime_; }

  static RuntimeOptions Options() {
    RuntimeOptions o;
    o.plugin_stop_timeout = 5s;
    o.server_stop_grace = 1s;
    // The relayed restore waits for two plugin starts inside one plugin
    // request: on a busy machine (or a sanitizer build) that outlasts the
    // agent's 5 s, which this test does not set out to show.
    o.gateway.plugin_request_timeout = testsupport::Scaled(30s);
    return o;
  }

 private:
  modulehost::Registry registry_;
  std::shared_ptr<PluginRuntime> runtime_;
  std::unique_ptr<modulehost::Controller> controller_;
};

class HostTransitionEndToEndTest : public ::testing::Test {
 protected:
  HostTransitionEndToEndTest()
      : h_(AgentLife::Options(),
           "database.db_file_path = " + db_dir_ / "agent/kelmoria.db" + "\n") {
    for (const char* name : {"database", "api-gateway", "actions", "monitoring", "inventory"}) {
      h_.Install(PluginPackage(name).WithBehaviour(RelayPlugin(name)));
      h_.SetPointer(name, "active.version", "1.0.0");
    }
  }

  // Control starts, one after the other (the runtime's start order), each
  // until the plugin said ready.
  void StartInOrder(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      auto r = h_.Control("start", name);
      ASSERT_FALSE(r.error) << name << ": " << r.error.Message();
      ASSERT_TRUE(h_.events().WaitFor("ready." + r.payload, 30s)) << name;
    }
  }
  // The method on "actions.v1.core", sent by the plugin `via` as its own
  // request.
  core::RpcResult Via(const std::string& via, const std::string& method,
                      const std::string& payload) {
    return h_.bus().Request(via + ".v1.relay", method, "test", {}, payload, 90s);
  }
  core::RpcResult Actions(const std::string& method, const std::string& payload) {
    return Via("actions", method, payload);
  }
  nlohmann::json Expected() {
    auto r = h_.bus().Request("plugin.v1.control", "expected_host_transition", kPowerEvents, {}, "",
                              30s);
    EXPECT_FALSE(r.error) << r.error.Message();
    return nlohmann::json::parse(r.payload, nullptr, false);
  }
  std::string FileText() {
    std::ifstream in(receipts_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::vector<std::string> Running(PluginRuntime& rt) {
    std::vector<std::string> out;
    for (const auto& i : rt.RunningInstances()) out.push_back(i.plugin_name);
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::TempDir db_dir_;
  const std::string receipts_ = db_dir_ / "agent/host-transition-receipts.json";
  Harness h_;
};

TEST_F(HostTransitionEndToEndTest, PrepareThenRestoreAcrossAnAgentRestartWithFivePlugins) {
  const auto id = Identity("t-1");
  std::string prepared_bytes;
  {
    AgentLife agent(h_);
    StartInOrder({"database", "api-gateway", "actions", "monitoring", "inventory"});
    EXPECT_EQ(Expected(), nlohmann::json::parse(R"({"active":false})"));

    auto prepared = Actions("prepare_host_transition", PrepareRequest(id));
    ASSERT_FALSE(prepared.error) << prepared.error.Message();
    prepared_bytes = prepared.payload;
    const auto receipt = Decode(prepared.payload);
    // Created at 1, one write per stop (2, 3), PREPARED at 4.
    EXPECT_EQ(receipt.revision(), 4u);
    EXPECT_EQ(receipt.state(), actions::HOST_TRANSITION_RECEIPT_STATE_PREPARED);
    EXPECT_FALSE(receipt.has_failure());
    EXPECT_EQ(receipt.identity().SerializeAsString(), id.SerializeAsString());
    EXPECT_TRUE(receipt.has_created_at());
    EXPECT_TRUE(receipt.has_updated_at());
    // The reverse of the first-start order; the three dependencies stay.
    ExpectPlugins(receipt, {{"inventory", kStopped, kNotRequested, 1, 0},
                            {"monitoring", kStopped, kNotRequested, 2, 0},
                            {"actions", kPreserved, kNotRequested, 3, 0},
                            {"api-gateway", kPreserved, kNotRequested, 4, 0},
                            {"database", kPreserved, kNotRequested, 5, 0}});
    EXPECT_EQ(Running(agent.runtime()),
              (std::vector<std::string>{"actions", "api-gateway", "database"}));
    // The events travel apart from the reply: read once they arrived.
    ASSERT_TRUE(h_.events().WaitForCount("stopped.", 2));
    const auto stopped = h_.events().WithPrefix("stopped.");
    ASSERT_EQ(stopped.size(), 2u);
    EXPECT_THAT(stopped[0].topic, ::testing::StartsWith("stopped.inventory."));
    EXPECT_THAT(stopped[1].topic, ::testing::StartsWith("stopped.monitoring."));
    EXPECT_EQ(stopped[0].metadata.at("reason"), "suspend");

    // The file: compact, version first, the receipt's deterministic bytes.
    EXPECT_EQ(FileText(),
              R"({"version":1,"receipts":{"t-1":")" + Base64(prepared.payload) + R"("}})");
#ifndef _WIN32  // Windows keeps no modes
    EXPECT_EQ(Mode(receipts_), 0600u);
    EXPECT_EQ(Mode(fs::path(receipts_).parent_path().string()), 0750u);
#endif
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(receipts_).parent_path()),
                            fs::directory_iterator()),
              1)
        << "no temporary file is left behind";

    // Asked again: the same receipt, nothing stopped again.
    auto again = Actions("prepare_host_transition", PrepareRequest(id));
    ASSERT_FALSE(again.error) << again.error.Message();
    EXPECT_EQ(again.payload, prepared_bytes);
    auto queried = Actions("query_host_transition", QueryRequest(id));
    ASSERT_FALSE(queried.error) << queried.error.Message();
    EXPECT_EQ(queried.payload, prepared_bytes);
    EXPECT_EQ(h_.events().WithPrefix("stopped.").size(), 2u);
    EXPECT_EQ(Expected(),
              nlohmann::json::parse(R"({"active":true,"transition_id":"t-1","revision":4})"));
  }
  // The agent is gone: every plugin stopped, no coordinator, no memory.
  EXPECT_TRUE(h_.events().WaitForCount("stopped.", 5));
  EXPECT_EQ(h_.events().WithPrefix("stopped.").size(), 5u);

  AgentLife agent(h_);
  StartInOrder({"database", "api-gateway", "actions"});
  EXPECT_EQ(Expected(), nlohmann::json::parse(R"({"active":false})"));
  auto queried = Actions("query_host_transition", QueryRequest(id));
  ASSERT_FALSE(queried.error) << queried.error.Message();
  EXPECT_EQ(queried.payload, prepared_bytes) << "the receipt is read back from the file";
  EXPECT_EQ(Expected(),
            nlohmann::json::parse(R"({"active":true,"transition_id":"t-1","revision":4})"));

  // A stale revision: the current receipt back, unchanged, nothing started.
  auto stale = Actions("restore_host_transition", RestoreRequest(id, 3));
  ASSERT_FALSE(stale.error) << stale.error.Message();
  EXPECT_EQ(stale.payload, prepared_bytes);
  EXPECT_EQ(Running(agent.runtime()),
            (std::vector<std::string>{"actions", "api-gateway", "database"}));

  // Five starts in the first life, three in this one.
  ASSERT_TRUE(h_.events().WaitForCount("starting.", 8));
  const size_t starts_before = h_.events().WithPrefix("starting.").size();
  auto restored = Actions("restore_host_transition", RestoreRequest(id, 4));
  ASSERT_FALSE(restored.error) << restored.error.Message();
  const auto receipt = Decode(restored.payload);
  // RESTORING at 5, one write per start (6, 7), RESTORED at 8.
  EXPECT_EQ(receipt.revision(), 8u);
  EXPECT_EQ(receipt.state(), actions::HOST_TRANSITION_RECEIPT_STATE_RESTORED);
  EXPECT_FALSE(receipt.has_failure());
  EXPECT_EQ(receipt.created_at().SerializeAsString(),
            Decode(prepared_bytes).created_at().SerializeAsString());
  // The last one stopped comes back first: the first-start order again.
  ExpectPlugins(receipt, {{"inventory", kStopped, kStarted, 1, 2},
                          {"monitoring", kStopped, kStarted, 2, 1},
                          {"actions", kPreserved, kNotRequested, 3, 0},
                          {"api-gateway", kPreserved, kNotRequested, 4, 0},
                          {"database", kPreserved, kNotRequested, 5, 0}});
  ASSERT_TRUE(h_.events().WaitForCount("starting.", starts_before + 2));
  const auto starts = h_.events().WithPrefix("starting.");
  ASSERT_EQ(starts.size(), starts_before + 2);
  EXPECT_THAT(starts[starts_before].topic, ::testing::StartsWith("starting.monitoring."));
  EXPECT_THAT(starts[starts_before + 1].topic, ::testing::StartsWith("starting.inventory."));
  EXPECT_EQ(
      Running(agent.runtime()),
      (std::vector<std::string>{"actions", "api-gateway", "database", "inventory", "monitoring"}));
  EXPECT_EQ(Expected(), nlohmann::json::parse(R"({"active":false})"));
  EXPECT_EQ(FileText(),
            R"({"version":1,"receipts":{"t-1":")" + Base64(restored.payload) + R"("}})");
#ifndef _WIN32
  EXPECT_EQ(Mode(receipts_), 0600u);
#endif

  // RESTORED is final: asked again, the same receipt and no start.
  auto final_again = Actions("restore_host_transition", RestoreRequest(id, 8));
  ASSERT_FALSE(final_again.error) << final_again.error.Message();
  EXPECT_EQ(final_again.payload, restored.payload);
  EXPECT_EQ(h_.events().WithPrefix("starting.").size(), starts_before + 2);
}

TEST_F(HostTransitionEndToEndTest, RefusedRequestsChangeNothing) {
  AgentLife agent(h_);
  StartInOrder({"database", "actions"});
  const auto id = Identity("t-2");
  // Only preserved plugins run: created at 1, PREPARED at 2.
  auto prepared = Actions("prepare_host_transition", PrepareRequest(id));
  ASSERT_FALSE(prepared.error) << prepared.error.Message();
  EXPECT_EQ(Decode(prepared.payload).revision(), 2u);
  EXPECT_EQ(Decode(prepared.payload).state(), actions::HOST_TRANSITION_RECEIPT_STATE_PREPARED);
  const std::string file = FileText();

  const auto other_hash = Identity("t-2", 'x');
  struct Case {
    const char* name;
    std::function<core::RpcResult()> send;
    std::string error;  // a part of the error's text
  };
  const std::vector<Case> cases = {
      {"another plugin's instance",
       [&] { return Via("database", "prepare_host_transition", PrepareRequest(id)); },
       "unauthorized host transition caller \"database."},
      {"\"actions\" without an instance part",
       [&] {
         return h_.bus().Request("actions.v1.core", "query_host_transition", "actions", {},
                                 QueryRequest(id), 30s);
       },
       "unauthorized host transition caller \"actions\""},
      {"a module",
       [&] {
         return h_.bus().Request("actions.v1.core", "restore_host_transition",
                                 "agent-core:power-events", {}, RestoreRequest(id, 2), 30s);
       },
       "unauthorized host transition caller \"agent-core:power-events\""},
      {"prepare, same id, other intent hash",
       [&] { return Actions("prepare_host_transition", PrepareRequest(other_hash)); },
       "host transition identity mismatch"},
      {"query, same id, other intent hash",
       [&] { return Actions("query_host_transition", QueryRequest(other_hash)); },
       "host transition identity mismatch"},
      {"restore, same id, other intent hash",
       [&] { return Actions("restore_host_transition", RestoreRequest(other_hash, 2)); },
       "host transition identity mismatch"},
      {"query of an unknown transition",
       [&] { return Actions("query_host_transition", QueryRequest(Identity("t-unknown"))); },
       "host transition not found"},
      {"prepare without identity", [&] { return Actions("prepare_host_transition", ""); },
       "invalid host transition identity"},
      {"restore that is no encoding",
       [&] { return Actions("restore_host_transition", "\xff\xff"); },
       "decode host transition restoration request: "},
  };
  for (const auto& c : cases) {
    auto r = c.send();
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_THAT(r.error.Message(), HasSubstr(c.error)) << c.name;
  }
  EXPECT_EQ(FileText(), file);
  EXPECT_EQ(Running(agent.runtime()), (std::vector<std::string>{"actions", "database"}));
  EXPECT_TRUE(h_.events().WithPrefix("stopped.").empty());
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
