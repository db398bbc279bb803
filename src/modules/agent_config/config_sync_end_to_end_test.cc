// Configuration sync end to end: the built kelmoria-agent with the test
// plugin installed as its "database" (documents kept on disk), as its
// "api-gateway" (pushes on "config.v1.sync", acknowledgements recorded) and
// as two roster plugins. The agent is stopped and started again over the
// same folders, as a reboot would.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "sdk/configsync/hash.h"
#include "shared/platform_key.h"
#include "testing/configdb/config_db.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace kelmoria::modules::agent_config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Rosters the api-gateway pushes; the plugin manager refuses none of them
// because every name is installed.
constexpr char kWithAlpha[] = R"({"autostart":["database","api-gateway","alpha"]})";
constexpr char kWithBeta[] = R"({"autostart":["database","api-gateway","beta"]})";
// kWithBeta written differently: same canonical form, same hash.
constexpr char kWithBetaReformatted[] =
    R"({ "autostart" : [ "database", "api-gateway", "beta" ] })";
constexpr char kDuplicate[] = R"({"autostart":["beta","beta"]})";

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The complete JSON lines of a file another process may still be writing.
std::vector<json> ReadLines(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  std::vector<json> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    json line = json::parse(text.substr(start, nl - start), nullptr, false);
    if (!line.is_discarded()) out.push_back(std::move(line));
  }
  return out;
}

std::string Quote(const std::string& s) { return json(s).dump(); }

// One test-plugin behaviour step that publishes a push of "agent.plugins"
// and waits for its acknowledgement.
std::string Push(uint64_t version, const std::string& document) {
  return "  - push_config: {type: agent.plugins, version: " + std::to_string(version) +
         ", document: " + Quote(document) + ", content_hash: auto, await_ack_ms: 60000}\n";
}

class ConfigSyncEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plugin manager starts only what the roster names; it never asks
    // a repository here.
    WriteFile(
        root_ / "etc/kelmoria.conf",
        "agent.plugin_dir = " + Plugins().string() + "\n" +
            "agent.plugin_manifest_url = https://127.0.0.1:1/plugins/kelmoria-repo-index.yaml\n"
            "agent.plugin_upgrade_before_start = skip\n"
            "agent.plugin_check_interval = skip\n"
            "agent.plugin_upgrade_after_start = skip\n");
    Install("database", "  - serve_database: {dir: " + Quote(root_ / "db") + "}\n");
    // A roster plugin that reports each start and its stop by the agent.
    Install("alpha", "  - print_env: {path: " + Quote(root_ / "alpha-starts.jsonl") + "}\n",
            "  - ignore_stdin_eof\n  - wait_session_end: {timeout_ms: 300000}\n"
            "  - touch: {path: " +
                Quote(root_ / "alpha-stopped") + "}\n  - exit: {code: 0}\n");
    // Once started, beta tries what only the api-gateway may: a push that
    // would put alpha back.
    Install("beta", "  - print_env: {path: " + Quote(root_ / "beta-starts.jsonl") + "}\n",
            "  - push_config: {type: agent.plugins, version: 99, document: " + Quote(kWithAlpha) +
                ", force: true}\n");
  }

  fs::path Plugins() const { return root_.path() / "plugins"; }

  // The test plugin as `name` 1.0.0: registers, runs `before_ready`, says
  // ready, then runs `after_ready`.
  void Install(const std::string& name, const std::string& before_ready,
               const std::string& after_ready = "") {
    const fs::path dir = Plugins() / name / "1.0.0";
    fs::create_directories(dir);
    WriteFile(dir / "manifest.yaml",
              "schema_version: 2\nplugin_name: " + name +
                  "\nplugin_version: 1.0.0\nplatform: " + std::string(shared::PlatformKey()) +
                  "\nstart_mode: autostart\nentrypoint: plugin\nprovides: [" + name +
                  "]\nrequires: []\nfiles:\n  - {name: plugin, role: entrypoint}\n");
    if (!fs::exists(dir / "plugin")) {
      std::error_code ec;
      fs::create_hard_link(KELMORIA_TEST_PLUGIN_EXE, dir / "plugin", ec);
      if (ec) fs::copy_file(KELMORIA_TEST_PLUGIN_EXE, dir / "plugin");
    }
    WriteFile(dir / "behaviour.yaml", "manifest: {name: " + name +
                                          ", version: 1.0.0}\nsteps:\n  - register\n" +
                                          before_ready + "  - notify_ready\n" + after_ready);
    WriteFile(dir / "install.complete", "");
  }

  // The api-gateway for one run: records every acknowledgement of
  // "agent.plugins" in `acks`, waits for `go`, then runs `pushes`.
  void InstallGateway(const fs::path& acks, const fs::path& go, const std::string& pushes) {
    Install("api-gateway",
            "  - subscribe: {exchange: config.v1.ack, topic: agent.plugins, record: " +
                Quote(acks) + ", decode: config_ack}\n",
            "  - wait_file: {path: " + Quote(go) + ", timeout_ms: 300000}\n" + pushes);
  }

  // Starts the agent with the file roster "database", "api-gateway" and
  // its log (JSON, debug) in `log`.
  void StartAgent(const fs::path& log) {
    log_ = log;
    WriteFile(
        root_ / "etc/kelmoria-settings.conf",
        "[agent]\nplugins = [\"database\", \"api-gateway\"]\n"
        "[logging]\nlevel = \"debug\"\nformat = \"json\"\n[[logging.outputs]]\ntype = \"file\"\n"
        "[logging.outputs.config]\npath = " +
            Quote(log.string()) + "\n");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (v.starts_with("ProgramData=") || v.starts_with("ProgramFiles=")) continue;
      env.emplace_back(v);
    }
    env.push_back("ProgramData=" + (root_ / "programdata"));
    env.push_back("ProgramFiles=" + (root_ / "programfiles"));
    // Through a shell that becomes the agent, so its output goes to a file.
    agent_ = std::make_unique<platform::ChildProcess>(platform::ChildProcessOptions{
        .path = "/bin/sh",
        .args = {"-c", "exec \"$0\" serve -c \"$1\" >\"$2\" 2>&1", KELMORIA_AGENT_EXE,
                 root_ / "etc/kelmoria.conf", root_ / "agent-output.txt"},
        .env = env});
    ASSERT_FALSE(agent_->Start());
  }

  // SIGTERM, as the service manager stops it; the exit status.
  void StopAgent() {
    ASSERT_TRUE(agent_);
    ASSERT_EQ(::kill(agent_->pid(), SIGTERM), 0);
    // Waiting is bounded by the agent's own shutdown deadlines; a hung agent
    // is killed after a generous allowance so the test ends.
    std::jthread guard([this](std::stop_token stop) {
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
      }
      if (!stop.stop_requested()) (void)agent_->Kill();
    });
    auto status = agent_->Wait();
    guard.request_stop();
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(status->exit_code, 0) << status->Text();
    agent_.reset();
  }

  void TearDown() override {
    if (agent_) {
      (void)agent_->Kill();
      (void)agent_->Wait();
    }
  }

  // The agent's log records with this message.
  std::vector<json> Logged(const std::string& message) const {
    std::vector<json> out;
    for (json& r : ReadLines(log_)) {
      if (r.value("msg", "") == message) out.push_back(std::move(r));
    }
    return out;
  }
  bool WaitLogged(const std::string& message, size_t n = 1) const {
    return WaitUntil([&] { return Logged(message).size() >= n; });
  }

  testsupport::TempDir root_{"kelmoria-config-sync-e2e"};
  std::unique_ptr<platform::ChildProcess> agent_;
  fs::path log_;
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
  const fs::path acks = root_ / "acks-1.jsonl";
  InstallGateway(acks, root_ / "go-1",
                 Push(1, kWithAlpha) +
                     // Only once alpha's start is done does its delisting
                     // stop anything.
                     "  - wait_file: {path: " + Quote(root_ / "alpha-up") +
                     ", timeout_ms: 300000}\n" + Push(2, kWithBeta) + Push(3, kDuplicate) +
                     Push(4, kWithBetaReformatted) + "  - wait_file: {path: " +
                     Quote(root_ / "fence") + ", timeout_ms: 300000}\n" + Push(5, kWithBeta));
  StartAgent(root_ / "agent-1.log");
  // Pushes published before the engine subscribed would reach nobody.
  ASSERT_TRUE(WaitLogged("agent config sync initialized"));
  WriteFile(root_ / "go-1", "");

  // The roster plugins follow the applied rosters through "autostart.changed".
  ASSERT_TRUE(WaitLogged("missing plugins started"));
  EXPECT_EQ(Logged("missing plugins started")[0]["started"], json::array({"alpha"}));
  WriteFile(root_ / "alpha-up", "");
  ASSERT_TRUE(WaitUntil([&] { return ReadLines(acks).size() >= 4; })) << ReadLines(acks).size();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(root_ / "alpha-stopped"); }));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(root_ / "beta-starts.jsonl"); }));
  ASSERT_TRUE(WaitLogged("missing plugins started", 2));
  EXPECT_EQ(Logged("missing plugins started")[1]["started"], json::array({"beta"}));
  ASSERT_TRUE(WaitLogged("stopping delisted autostart plugin"));
  EXPECT_EQ(Logged("stopping delisted autostart plugin")[0].value("plugin", ""), "alpha");

  // beta's push is refused at the bridge: no acknowledgement, no change.
  ASSERT_TRUE(WaitLogged("configuration bus message source refusal details"));
  const json refusal = Logged("configuration bus message source refusal details")[0];
  EXPECT_NE(refusal.value("error", "").find("message from source \"beta."), std::string::npos)
      << refusal;
  const std::vector<json> rejected = Logged("configuration bus message rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].value("level", ""), "WARN");
  EXPECT_EQ(rejected[0].value("exchange", ""), "config.v1.sync");
  // Every frame of the subscription is handled in order, so the fence's
  // answer comes after anything beta's push could have caused.
  WriteFile(root_ / "fence", "");
  ASSERT_TRUE(WaitUntil([&] { return ReadLines(acks).size() >= 5; }));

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
  EXPECT_EQ(ReadLines(root_ / "alpha-starts.jsonl").size(), 1u);
  EXPECT_EQ(ReadLines(root_ / "beta-starts.jsonl").size(), 1u);
  StopAgent();

  // The database plugin's file holds the applied roster and the refusal.
  {
    testing::ConfigDb db(root_ / "db/config.json");
    auto entry = db.EntryOf("agent.plugins");
    ASSERT_TRUE(entry);
    EXPECT_EQ(*configsync::ComputeHash(entry->AppliedConfig), *configsync::ComputeHash(kWithBeta));
    EXPECT_EQ(entry->AppliedHash, *configsync::ComputeHash(kWithBeta));
    EXPECT_EQ(entry->RejectedVersion, 3u);
  }

  // Started again with the file roster alone, the agent takes the roster
  // from the database plugin: beta runs, alpha does not.
  const fs::path acks2 = root_ / "acks-2.jsonl";
  InstallGateway(acks2, root_ / "go-2", Push(6, kWithBeta));
  StartAgent(root_ / "agent-2.log");
  ASSERT_TRUE(WaitLogged("agent config sync initialized"));
  ASSERT_TRUE(WaitUntil([&] { return ReadLines(root_ / "beta-starts.jsonl").size() == 2; }));
  WriteFile(root_ / "go-2", "");
  ASSERT_TRUE(WaitUntil([&] { return ReadLines(acks2).size() >= 1; }));
  const std::vector<json> run2 = ReadLines(acks2);
  ASSERT_EQ(run2.size(), 1u);
  ExpectAck(run2[0], 6, "SYNC_RESULT_NO_CHANGE", kWithBeta);
  // beta's push is refused again; alpha never came back.
  ASSERT_TRUE(WaitLogged("configuration bus message rejected"));
  EXPECT_EQ(ReadLines(root_ / "alpha-starts.jsonl").size(), 1u);
  EXPECT_TRUE(Logged("stopping delisted autostart plugin").empty());
  StopAgent();
}

}  // namespace
}  // namespace kelmoria::modules::agent_config
