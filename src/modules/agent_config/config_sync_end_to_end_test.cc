// Configuration sync end to end: the built kelmoria-agent with the test
// plugin installed as its "database" (documents kept on disk), as its
// "api-gateway" (pushes on "config.v1.sync", acknowledgements recorded) and
// as two roster plugins. The agent is stopped and started again over the
// same folders, as a reboot would.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "modules/agent_config/testing_agent.h"
#include "sdk/configsync/hash.h"
#include "testing/configdb/config_db.h"
#include "testsupport/built_program.h"

namespace kelmoria::modules::agent_config {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Quote;
using testing::ReadLines;
using testing::WaitForEngineDeclarations;
using testing::WaitUntil;
using testing::WriteFile;

// Rosters the api-gateway pushes; the plugin manager refuses none of them
// because every name is installed.
constexpr char kWithAlpha[] = R"({"autostart":["database","api-gateway","alpha"]})";
constexpr char kWithBeta[] = R"({"autostart":["database","api-gateway","beta"]})";
// kWithBeta written differently: same canonical form, same hash.
constexpr char kWithBetaReformatted[] =
    R"({ "autostart" : [ "database", "api-gateway", "beta" ] })";
constexpr char kDuplicate[] = R"({"autostart":["beta","beta"]})";
// The override file's roster: what the agent runs before any push.
const std::vector<std::string> kFileRoster = {"database", "api-gateway"};

// One test-plugin behaviour step that publishes a push of "agent.plugins"
// and waits for its acknowledgement.
std::string Push(uint64_t version, const std::string& document) {
  return "  - push_config: {type: agent.plugins, version: " + std::to_string(version) +
         ", document: " + Quote(document) + ", content_hash: auto, await_ack_ms: 60000}\n";
}

class ConfigSyncEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database plugin also hears every roster announcement.
    agent_.Install("database", "  - serve_database: {dir: " + Quote(Path("db")) + "}\n" +
                                   "  - subscribe: {exchange: plugin.v1.event, topic: "
                                   "autostart.changed, record: " +
                                   Quote(Path("announcements.jsonl")) + "}\n");
    // A roster plugin that reports each start, its readiness and its stop
    // by the agent.
    agent_.Install("alpha", "  - print_env: {path: " + Quote(Path("alpha-starts.jsonl")) + "}\n",
                   "  - touch: {path: " + Quote(Path("alpha-ready")) +
                       "}\n  - ignore_stdin_eof\n  - wait_session_end: {timeout_ms: 300000}\n"
                       "  - touch: {path: " +
                       Quote(Path("alpha-stopped")) + "}\n  - exit: {code: 0}\n");
    // Once started, beta tries what only the api-gateway may: a push that
    // would put alpha back. It says when the push is on the bus.
    agent_.Install(
        "beta", "  - print_env: {path: " + Quote(Path("beta-starts.jsonl")) + "}\n",
        "  - push_config: {type: agent.plugins, version: 99, document: " + Quote(kWithAlpha) +
            ", force: true}\n  - touch: {path: " + Quote(Path("beta-pushed")) + "}\n");
  }

  std::string Path(const std::string& name) const { return (agent_.root() / name).string(); }

  // The api-gateway for one run: records every acknowledgement of
  // "agent.plugins" in `acks`, waits for `go`, then runs `pushes`.
  void InstallGateway(const std::string& acks, const std::string& go, const std::string& pushes) {
    agent_.Install("api-gateway",
                   "  - subscribe: {exchange: config.v1.ack, topic: agent.plugins, record: " +
                       Quote(acks) + ", decode: config_ack}\n",
                   "  - wait_file: {path: " + Quote(go) + ", timeout_ms: 300000}\n" + pushes);
  }

  void StopAgent() {
    auto status = agent_.Stop();
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(status->exit_code, 0) << status->Text();
  }

  std::vector<json> Logged(const std::string& message) const { return agent_.Logged(message); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }

  testing::AgentInstallation agent_{testsupport::BuiltProgram("KELMORIA_AGENT_EXE"),
                                    testsupport::BuiltProgram("KELMORIA_TEST_PLUGIN_EXE"),
                                    "kelmoria-config-sync-e2e"};
};

// What one acknowledgement line must hold: the engine's source, the three
// metadata keys, and a hash that is that of the actual state.
void ExpectAck(const json& line, uint64_t version, const std::string& result,
               const std::string& actual_of) {
  SCOPED_TRACE("ack of version " + std::to_string(version));
  const json& ack = line["ack"];
  EXPECT_EQ(line["source"], "agent-core:agent-config");
  EXPECT_EQ(line["topic"], "agent.plugins");
  EXPECT_EQ(ack["config_type"], "agent.plugins");
  EXPECT_EQ(ack["version"], version);
  EXPECT_EQ(ack["result"], result);
  EXPECT_EQ(line["metadata"]["config_type"], "agent.plugins");
  EXPECT_EQ(line["metadata"]["version"], std::to_string(version));
  EXPECT_EQ(line["metadata"]["result"], result);
  EXPECT_FALSE(ack["declaration_version"].get<std::string>().empty());
  if (actual_of.empty()) {
    EXPECT_EQ(ack["actual_hash"], "");
    return;
  }
  const std::string want_hash = *configsync::ComputeHash(actual_of);
  EXPECT_EQ(ack["actual_hash"], want_hash);
  if (result == "SYNC_RESULT_APPLIED") {
    EXPECT_EQ(*configsync::ComputeHash(ack["actual_config"].get<std::string>()), want_hash);
  }
}

TEST_F(ConfigSyncEndToEndTest, PushesFromTheGatewayChangeTheRosterAndSurviveARestart) {
  const std::string acks = Path("acks-1.jsonl");
  InstallGateway(acks, Path("go-1"),
                 Push(1, kWithAlpha) +
                     // Only once alpha's start is done does its delisting
                     // stop anything: alpha says so itself once ready.
                     "  - wait_file: {path: " + Quote(Path("alpha-ready")) +
                     ", timeout_ms: 300000}\n" + Push(2, kWithBeta) + Push(3, kDuplicate) +
                     Push(4, kWithBetaReformatted) + "  - wait_file: {path: " +
                     Quote(Path("fence")) + ", timeout_ms: 300000}\n" + Push(5, kWithBeta));
  ASSERT_FALSE(agent_.Start(Path("agent-1.log"), kFileRoster));
  // Pushes published before the engine subscribed would reach nobody.
  ASSERT_TRUE(WaitForEngineDeclarations(Path("db/config.json")));
  WriteFile(Path("go-1"), "");

  // The roster plugins follow the applied rosters through "autostart.changed".
  ASSERT_TRUE(WaitUntil([&] { return ReadLines(acks).size() >= 4; })) << ReadLines(acks).size();
  ASSERT_TRUE(WaitUntil([&] { return Exists("alpha-stopped"); }));
  ASSERT_TRUE(WaitUntil([&] { return Exists("beta-starts.jsonl"); }));
  // The plugin manager's passes run one at a time, and the second one
  // logged its start of beta and then the delisting before it stopped alpha.
  const std::vector<json> started = Logged("missing plugins started");
  ASSERT_GE(started.size(), 2u);
  EXPECT_EQ(started[0]["started"], json::array({"alpha"}));
  EXPECT_EQ(started[1]["started"], json::array({"beta"}));
  const std::vector<json> delisted = Logged("stopping delisted autostart plugin");
  ASSERT_FALSE(delisted.empty());
  EXPECT_EQ(delisted[0].value("plugin", ""), "alpha");
  // What made the plugin manager act: the module's announcement of each
  // applied roster.
  ASSERT_TRUE(WaitUntil([&] { return ReadLines(Path("announcements.jsonl")).size() >= 2; }));
  for (const json& heard : ReadLines(Path("announcements.jsonl"))) {
    EXPECT_EQ(heard["source"], "agent-core:agent-config");
    EXPECT_EQ(heard["payload"], "agent.plugins");
    EXPECT_TRUE(heard["metadata"].empty()) << heard;
  }

  // beta's push is refused at the bridge: no acknowledgement, no change.
  // Every frame of the subscription is handled in order, so the answer to
  // the fence, pushed once beta's push is on the bus, comes after the
  // refusal and after anything beta's push could have caused.
  ASSERT_TRUE(WaitUntil([&] { return Exists("beta-pushed"); }));
  WriteFile(Path("fence"), "");
  ASSERT_TRUE(WaitUntil([&] { return ReadLines(acks).size() >= 5; }));
  const std::vector<json> refusals = Logged("configuration bus message source refusal details");
  ASSERT_FALSE(refusals.empty());
  EXPECT_NE(refusals[0].value("error", "").find("message from source \"beta."), std::string::npos)
      << refusals[0];
  const std::vector<json> rejected = Logged("configuration bus message rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].value("level", ""), "WARN");
  EXPECT_EQ(rejected[0].value("exchange", ""), "config.v1.sync");

  const std::vector<json> run1 = ReadLines(acks);
  ASSERT_EQ(run1.size(), 5u);
  ExpectAck(run1[0], 1, "SYNC_RESULT_APPLIED", kWithAlpha);
  ExpectAck(run1[1], 2, "SYNC_RESULT_APPLIED", kWithBeta);
  ExpectAck(run1[2], 3, "SYNC_RESULT_REJECTED", "");
  EXPECT_EQ(run1[2]["ack"]["error_message"],
            R"(validation failed: duplicate autostart entry "beta")");
  EXPECT_EQ(run1[2]["ack"]["actual_config"], "");
  ExpectAck(run1[3], 4, "SYNC_RESULT_NO_CHANGE", kWithBeta);
  ExpectAck(run1[4], 5, "SYNC_RESULT_NO_CHANGE", kWithBeta);
  EXPECT_EQ(ReadLines(Path("alpha-starts.jsonl")).size(), 1u);
  EXPECT_EQ(ReadLines(Path("beta-starts.jsonl")).size(), 1u);
  // Neither the refused push nor the unchanged ones announced anything.
  EXPECT_EQ(ReadLines(Path("announcements.jsonl")).size(), 2u);
  StopAgent();

  // The database plugin's file holds the applied roster and the refusal.
  {
    ::kelmoria::testing::ConfigDb db(Path("db/config.json"));
    auto entry = db.EntryOf("agent.plugins");
    ASSERT_TRUE(entry);
    EXPECT_EQ(*configsync::ComputeHash(entry->AppliedConfig), *configsync::ComputeHash(kWithBeta));
    EXPECT_EQ(entry->AppliedHash, *configsync::ComputeHash(kWithBeta));
    EXPECT_EQ(entry->RejectedVersion, 3u);
  }

  // Started again with the file roster alone, the agent takes the roster
  // from the database plugin: beta runs, alpha does not.
  const std::string acks2 = Path("acks-2.jsonl");
  InstallGateway(acks2, Path("go-2"), Push(6, kWithBeta));
  std::filesystem::remove(Path("beta-pushed"));
  ASSERT_FALSE(agent_.Start(Path("agent-2.log"), kFileRoster));
  ASSERT_TRUE(WaitUntil([&] { return ReadLines(Path("beta-starts.jsonl")).size() == 2; }));
  // The applied slot was applied again and announced like a push. The
  // engine loads what was applied of a type after it subscribed to the
  // type's pushes.
  ASSERT_TRUE(WaitUntil([&] { return ReadLines(Path("announcements.jsonl")).size() >= 3; }));
  // beta's push is refused again, before push 6 on the same subscription.
  ASSERT_TRUE(WaitUntil([&] { return Exists("beta-pushed"); }));
  WriteFile(Path("go-2"), "");
  ASSERT_TRUE(WaitUntil([&] { return ReadLines(acks2).size() >= 1; }));
  const std::vector<json> run2 = ReadLines(acks2);
  ASSERT_EQ(run2.size(), 1u);
  ExpectAck(run2[0], 6, "SYNC_RESULT_NO_CHANGE", kWithBeta);
  EXPECT_EQ(Logged("configuration bus message rejected").size(), 1u);
  // alpha never came back.
  EXPECT_EQ(ReadLines(Path("alpha-starts.jsonl")).size(), 1u);
  EXPECT_TRUE(Logged("stopping delisted autostart plugin").empty());
  StopAgent();
}

}  // namespace
}  // namespace kelmoria::modules::agent_config
