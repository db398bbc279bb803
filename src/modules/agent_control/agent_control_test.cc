/*
 * Drives the agent-control module through a bus inside the test process. The fixture loads a
 * configuration from a temporary root, hands two signals to the process-wide setters and starts
 * the module. Call then sends a request in the name of a chosen caller, and NextInternal reads
 * what the module announced on "agent.v1.internal". The tests compare replies with side effects:
 * announcements, closed signals, log lines and the saved settings file. Tests of log levels first
 * configure logging from the defaults, since levels are shared by the process.
 */
#include "modules/agent_control/agent_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "bus/saferecv/saferecv.h"
#include "bus/v1/bus.h"
#include "config/settings.h"
#include "config/store.h"
#include "config/testing/testing_util.h"
#include "core/process_signals.h"
#include "logging/setup.h"
#include "modules/common/topic_listener.h"
#include "testsupport/log_capture.h"

namespace kelmoria::modules::agent_control {
namespace {

// The agent's configuration even where a file batched before this one
// declared modules::config (the configuration module).
namespace config = ::kelmoria::config;

using namespace std::chrono_literals;

class AgentControlTest : public ::testing::Test {
 protected:
  // Order matters: the file is loaded before GetAgentConfig reads it, and the signals are
  // registered before the module starts. The subscription is made before any test sends a request,
  // so announcements published during a call wait for NextInternal. A core::Error is true when it
  // holds a failure, so ASSERT_FALSE asserts success.
  void SetUp() override {
    config::testing::WriteFile(root_ / "etc/kelmoria.conf", "");
    ASSERT_FALSE(config::LoadAgent(root_ / "etc/kelmoria.conf"));
    settings_ = std::make_shared<config::AgentConfig>(config::GetAgentConfig());
    bus::v1::Bus::Options opts;
    opts.address_prefix = "inproc://agent-control-test/";
    bus_ = *bus::v1::Bus::NewBus(settings_.get(), opts);
    core::SetDeleteChan(del_);
    core::SetArchiveChan(archive_);
    ASSERT_FALSE(module_.Start(core::Context(), module_.Name(), bus_, settings_, nullptr));
    auto sub = bus_->Subscribe("agent.v1.internal", {});
    ASSERT_TRUE(sub);
    sub_ = *sub;
    ASSERT_FALSE(sub_->SetRecvDeadline(2s));
  }
  // The exchange keeps answering after the module's Stop, so the bus is closed here, before
  // module_ is destroyed; as the last member declared, it goes first.
  void TearDown() override {
    (void)module_.Stop();
    (void)sub_->Close();
    (void)bus_->Close();
  }
  core::RpcResult Call(const std::string& method, const std::string& source,
                       const std::string& payload = "") {
    return bus_->Request("agent.v1.control", method, source, {}, payload, 5s);
  }
  // The next message on "agent.v1.internal", or none within the deadline.
  std::optional<BusEvent> NextInternal(std::chrono::milliseconds deadline = 2s) {
    // Replaces the deadline left by SetUp or an earlier call. A frame that does not decode gives
    // none as well.
    EXPECT_FALSE(sub_->SetRecvDeadline(deadline));
    auto frame = saferecv::Recv(*sub_);
    if (!frame) return std::nullopt;
    BusEvent ev;
    if (!DecodeFrame(*frame, &ev)) return std::nullopt;
    return ev;
  }

  config::testing::TempRoot root_;
  std::shared_ptr<config::AgentConfig> settings_;
  std::shared_ptr<core::MessageBus> bus_;
  core::BusSocketPtr sub_;
  // Declared before module_, so they outlive it.
  core::Signal del_, archive_;
  AgentControlModule module_;
};

TEST_F(AgentControlTest, StopFromAnyCallerPublishesShutdown) {
  auto r = Call("stop", "auditor.abc");
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.payload, "Shutdown requested");
  auto ev = NextInternal();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->topic, "shutdown");
  // The module publishes under its own name and passes the caller on in the metadata.
  EXPECT_EQ(ev->envelope.source, "agent-core:agent-control");
  EXPECT_EQ(ev->envelope.metadata.at("triggered_by"), "auditor.abc");
}

TEST_F(AgentControlTest, DeleteAndArchiveOnlyForTheGatewayPlugin) {
  // Callers that are not an api-gateway instance are refused with a WARN
  // line before anything is announced.
  testsupport::ScopedLogCapture<> logs;
  // Near misses of "<api-gateway>.<instance>": a substring match would admit "my-api-gateway.x1",
  // a prefix match "api-gateway-2.x1", and a plain comparison of names "api-gateway", which has no
  // instance part.
  const std::vector<std::string> strangers = {"auditor.x1", "my-api-gateway.x1", "api-gateway",
                                              "api-gateway-2.x1", "core"};
  for (const char* method : {"delete", "archive"}) {
    for (const auto& caller : strangers) {
      auto r = Call(method, caller);
      EXPECT_EQ(r.error.Message(),
                fmt::format("RPC error from exchange='agent.v1.control' method='{0}': {0} request "
                            "refused: caller '{1}' is not an api-gateway plugin instance",
                            method, caller));
      EXPECT_TRUE(r.payload.empty());
    }
    // The method's name in the searched text keeps the rounds apart: five lines for delete, then
    // five for archive.
    auto refused = logs->Find(std::string(method) + " request refused");
    ASSERT_EQ(refused.size(), strangers.size()) << method;
    for (const auto& e : refused) EXPECT_EQ(e.level, logging::kLevelWarn);
  }
  // Every refused call has returned by now, so a short wait is enough to show that nothing was
  // announced.
  EXPECT_FALSE(NextInternal(100ms));
  EXPECT_FALSE(del_.IsClosed());
  EXPECT_FALSE(archive_.IsClosed());

  // Gateway requests side by side: each reply comes only once the signal
  // is closed, and it is closed once.
  std::vector<std::jthread> callers;
  std::atomic<int> closed_at_reply{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto r = Call("delete", "api-gateway.Ab12Cd34");
      // Checked on the calling thread right after the reply; a reply sent ahead of the close could
      // leave the count below 8.
      if (!r.error && r.payload == "Delete requested" && del_.IsClosed()) ++closed_at_reply;
    });
  }
  // Destroying a jthread joins it, so all eight calls have ended before the count is read.
  callers.clear();
  EXPECT_EQ(closed_at_reply.load(), 8);
  // Closing happens once, but each request is announced: eight calls give eight messages.
  for (int i = 0; i < 8; ++i) {
    auto ev = NextInternal();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->topic, "delete");
    EXPECT_EQ(ev->envelope.metadata.at("triggered_by"), "api-gateway.Ab12Cd34");
    EXPECT_EQ(ev->envelope.metadata.at("__source"), "api-gateway.Ab12Cd34");
  }
  EXPECT_FALSE(archive_.IsClosed());

  EXPECT_EQ(Call("archive", "api-gateway.Ab12Cd34").payload, "Archive requested");
  auto ev = NextInternal();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->topic, "archive");
  EXPECT_TRUE(archive_.IsClosed());
  // A request after the signal is closed, even from another gateway instance, gets the same reply
  // and no error.
  EXPECT_EQ(Call("archive", "api-gateway.Zz99").payload, "Archive requested");
}

// One unusable entry does not spoil the rest: "loud" is no level, so agent-core:x is skipped,
// while "DEBUG" and "Trace" are applied and saved in lower case as "debug" and "trace".
TEST_F(AgentControlTest, ModifyLogLevelAppliesWhatItCanAndPersists) {
  logging::Config cfg = logging::DefaultConfig();
  ASSERT_FALSE(logging::ConfigureFromConfig(cfg, nullptr));
  auto r = Call(
      "modify_log_level", "api-gateway.a",
      R"({"global_level":"DEBUG","component_log_levels":[{"component":"agent-core:x","level":"loud"},)"
      R"({"component":"agent-core:y","level":"Trace"}]})");
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.payload, "Modify log level requested");
  EXPECT_TRUE(logging::IsAnyComponentAtTraceLevel());
  std::string override_text = config::testing::ReadFile(root_ / "etc/kelmoria-settings.conf");
  EXPECT_NE(override_text.find("level = \"debug\""), std::string::npos) << override_text;
  EXPECT_NE(override_text.find("\"agent-core:y\" = \"trace\""), std::string::npos) << override_text;
  EXPECT_EQ(override_text.find("agent-core:x"), std::string::npos) << override_text;

  // The next start reads back the levels that were applied.
  ASSERT_FALSE(config::LoadAgent(root_ / "etc/kelmoria.conf"));
  // kelmoria.conf was written empty, so the component entry found here comes from the settings
  // file beside it.
  logging::Config reloaded = config::GetAgentConfig().GetLoggingConfig();
  EXPECT_EQ(reloaded.level, "debug");
  ASSERT_TRUE(reloaded.components.contains("agent-core:y"));
  EXPECT_EQ(reloaded.components.at("agent-core:y"), "trace");
}

TEST_F(AgentControlTest, ModifyLogLevelBodyOfAnotherShapeAppliesNothing) {
  logging::Config cfg = logging::DefaultConfig();
  ASSERT_FALSE(logging::ConfigureFromConfig(cfg, nullptr));
  testsupport::ScopedLogCapture<> logs;
  // The reply is the same for every body, so only the log tells a refused one. A wrong JSON type
  // refuses the whole body: the 3 after a valid entry also keeps "warn" from being applied. Null,
  // as the body or as a field, is accepted and changes nothing.
  const struct {
    const char* body;
    bool refused;
  } cases[] = {
      {"not json", true},
      {"", true},
      {R"({"global_level":"info"} {})", true},
      {R"(["info"])", true},
      {R"({"global_level":5})", true},
      {R"({"global_level":"warn","component_log_levels":{"c":{"component":"agent-core:z","level":"info"}}})",
       true},
      {R"({"global_level":"warn","component_log_levels":[{"component":"agent-core:z","level":"info"},3]})",
       true},
      {R"({"global_level":"warn","component_log_levels":[{"component":"agent-core:z","level":1}]})",
       true},
      {"null", false},
      {R"({"global_level":null,"component_log_levels":null})", false},
  };
  for (const auto& c : cases) {
    // The count grows over the cases, so each is judged by its own increase.
    const size_t before = logs->Count("invalid request payload");
    EXPECT_EQ(Call("modify_log_level", "a.b", c.body).payload, "Modify log level requested")
        << c.body;
    EXPECT_EQ(logs->Count("invalid request payload"), before + (c.refused ? 1 : 0)) << c.body;
  }
  EXPECT_EQ(logs->Count("updated global log level"), 0u);
  EXPECT_EQ(logs->Count("updated component log level"), 0u);
  EXPECT_FALSE(std::filesystem::exists(root_ / "etc/kelmoria-settings.conf"));
}

// The report of a component level names its target apart from its own
// component, and no level it sets hides it: not the target's, not "*".
TEST_F(AgentControlTest, ComponentLevelReportsShowWhateverTheyTarget) {
  const std::filesystem::path log_path = root_ / "logs/agent.log";
  logging::Config cfg = logging::DefaultConfig();
  cfg.outputs = {{"file", {{"path", log_path.string()}}}};
  ASSERT_FALSE(logging::ConfigureFromConfig(cfg, nullptr));
  auto r =
      Call("modify_log_level", "api-gateway.a",
           R"({"component_log_levels":[{"component":"agent-core:plugin-runtime","level":"error"},)"
           R"({"component":"*","level":"warn"}]})");
  ASSERT_FALSE(r.error) << r.error.Message();
  // Logged at info by the same component, this line must be missing below, which proves that the
  // "*" entry at warn took effect.
  logging::NewModuleLogger("agent-core:agent-control").Info("hidden by the entry for *");
  // Replaces the configuration that writes to log_path before the file is read, and drops the
  // levels set above.
  ASSERT_FALSE(logging::ConfigureFromConfig(logging::DefaultConfig(), nullptr));

  const std::string text = config::testing::ReadFile(log_path.string());
  for (const char* target : {"agent-core:plugin-runtime", "*"}) {
    SCOPED_TRACE(target);
    const std::string attrs = fmt::format("target_component={} level=", target);
    const size_t at = text.find(attrs);
    ASSERT_NE(at, std::string::npos) << text;
    // Cuts out the whole line around the match: with newlines at 40 and 80 it takes 39 characters
    // from 41. On the first line rfind gives npos, and npos + 1 wraps to 0, so the cut starts at
    // the beginning.
    const std::string line =
        text.substr(text.rfind('\n', at) + 1, text.find('\n', at) - text.rfind('\n', at) - 1);
    EXPECT_NE(line.find("[INFO] updated component log level "), std::string::npos) << line;
    EXPECT_NE(line.find("component=agent-core:agent-control"), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("hidden by the entry for *"), std::string::npos) << text;
}

TEST_F(AgentControlTest, UnknownMethodIsNotImplemented) {
  EXPECT_EQ(Call("reboot", "a.b").error.Message(),
            "RPC error from exchange='agent.v1.control' method='reboot': not implemented");
  // Called without the bus, to hand the handler an exchange that the module does not serve; the
  // message then lacks the "RPC error from" prefix.
  EXPECT_TRUE(module_.HandleRpcRequest({"other.v1.x", "stop", "a.b", {}, ""}).error.Message() ==
              "handler received request for unexpected exchange: other.v1.x");
}

}  // namespace
}  // namespace kelmoria::modules::agent_control
