// The logging-configuration module on a real bus, with the database
// plugin's configuration store served in-process and the real level filter
// of the logging services.
#include "modules/logging_config/logging_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus/saferecv/saferecv.h"
#include "bus/testing/bus_test_support.h"
#include "bus/testing/injecting_bus.h"
#include "bus/v1/bus.h"
#include "bus/v1/envelope.h"
#include "config/store.h"
#include "config/testing/testing_util.h"
#include "configbridge/core_bus.h"
#include "logging/component_filter.h"
#include "logging/setup.h"
#include "logging/text_handler.h"
#include "sdk/configstore/config_store.h"
#include "testing/configdb/config_db.h"

namespace kelmoria::modules::logging_config {
namespace {

// The agent's configuration even where a file batched before this one
// declared modules::config (the configuration module).
namespace config = ::kelmoria::config;

using namespace std::chrono_literals;
using bus::testing::InjectingBus;

constexpr char kReadyTopic[] = "ready.database.Db12cd34";
// Written out here instead of taken from the module, so a change to the list of levels in the
// error text makes the tests fail.
constexpr char kValidation[] = "must be one of: trace, debug, info, warn, error";

// The messages that end the handling of one readiness event. A degraded load
// logs its warning first and its details after, so the details line is the end.
const std::vector<std::string> kOutcomes = {"persisted log config applied",
                                            "no persisted log config found, using defaults",
                                            "persisted logging configuration load failure details"};

// Runs the module against a served store and lets each test drive it by storing a document and
// calling Ready. Tests then look at three things: the levels in filter_, the captured log lines in
// logs_, and the broadcasts arriving on changed_. The module gets the InjectingBus wrapper, while
// the fixture itself talks to the real bus underneath.
class LoggingConfigModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::testing::WriteFile(root_.path() + "/etc/kelmoria.conf", "");
    ASSERT_FALSE(config::LoadAgent(root_.path() + "/etc/kelmoria.conf"));
    (void)config::Delete("logging.global_level");
    (void)config::Delete("logging.components");
    // The filter is process-wide, so the one in place is kept before ResetLevels replaces it, and
    // TearDown puts it back.
    previous_filter_ = logging::GlobalFilterHandler();
    ResetLevels();

    bus::testing::StaticConfig settings(10);
    auto made = bus::v1::Bus::NewBus(&settings, {.address_prefix = bus::testing::UniquePrefix()});
    ASSERT_TRUE(made);
    real_bus_ = *made;
    bus_ = std::make_shared<InjectingBus>(real_bus_);
    auto db = std::make_shared<testing::ConfigDb>();
    db_ = db;
    // Served before the module starts, so that the load set off by a readiness event finds a store
    // to answer it. The handler captures db by value and so shares its ownership.
    ASSERT_FALSE(real_bus_->Serve(sdk::kConfigStoreExchange, [db](const core::RpcRequest& req) {
      auto reply = db->Handle(req.method, req.source, req.payload);
      return reply ? core::RpcResult::Ok(*reply) : core::RpcResult::Fail(reply.error());
    }));
    // Subscribed before the module starts, because a broadcast sent earlier would not reach this
    // socket.
    auto changed = real_bus_->Subscribe(kInternalExchange, {kLoggingChangedTopic});
    ASSERT_TRUE(changed);
    changed_ = *changed;
    // Bounds each receive, so a broadcast that never comes fails the test after 10 seconds instead
    // of hanging it.
    ASSERT_FALSE(changed_->SetRecvDeadline(10s));
    module_ = std::make_unique<LoggingConfigModule>();
    ASSERT_FALSE(module_->Start(core::Context(), module_->Name(), bus_, nullptr, nullptr));
  }
  // The module stops while its bus is still open, and the old filter returns last, once the module
  // no longer handles events.
  void TearDown() override {
    (void)module_->Stop();
    (void)real_bus_->Close();
    logging::SetGlobalFilterHandler(previous_filter_);
  }

  // Global level info, no component entries.
  void ResetLevels() {
    // A new filter object each time, so levels set by an earlier case cannot linger. filter_ keeps
    // hold of the installed one for the tests to read.
    filter_ = std::make_shared<logging::ComponentFilterHandler>(
        logging::NewSimpleTextHandler(nullptr), logging::kLevelInfo, logging::ComponentLevels{});
    logging::SetGlobalFilterHandler(filter_);
  }
  // Adds up the end messages seen so far. Each event that reaches the load logs exactly one of
  // them, so the sum grows by one per event; frames refused earlier add nothing.
  size_t Outcomes() const {
    size_t n = 0;
    for (const auto& m : kOutcomes) n += logs_->Count(m);
    return n;
  }
  // Publishes a readiness event and waits until the module has handled it.
  void Ready() {
    // Counted before publishing: if the module finished first, its message would already be in the
    // count and the wait below would run to its deadline.
    const size_t before = Outcomes();
    ASSERT_FALSE(real_bus_->Publish("plugin.v1.event", kReadyTopic, "database.Db12cd34", {}, ""));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Outcomes() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // A failed ASSERT leaves only this helper, not the test that called it, so the later checks
    // still run.
    ASSERT_GT(Outcomes(), before) << "readiness event not handled";
  }
  // Fills the two slots independently: a stored version of 0 skips the stored slot, and leaving
  // out applied skips the applied one.
  void Store(const std::string& doc, uint64_t stored_version,
             std::optional<std::string> applied = {}, uint64_t applied_version = 0) {
    auto store = configbridge::NewDBStore(*real_bus_, "test");
    if (stored_version != 0) {
      ASSERT_FALSE(store->SetStored(kLogLevelsType, doc, stored_version, "h"));
    }
    if (applied) {
      ASSERT_FALSE(store->SetApplied(kLogLevelsType, *applied, applied_version, "h", 0));
    }
  }
  // Takes the next unread broadcast, in order of arrival, and checks its envelope on the way. It
  // uses EXPECT because gtest's ASSERT macros need a function that returns void; after a failed
  // receive it returns false with the failure already recorded.
  bool NextHasTrace() {
    auto frame = saferecv::Recv(*changed_);
    EXPECT_TRUE(frame) << frame.error().Message();
    if (!frame) return false;
    auto published = bus::v1::ParseFrame(*frame);
    EXPECT_TRUE(published);
    EXPECT_EQ(published->envelope.source, kModuleName);
    EXPECT_TRUE(published->envelope.metadata.empty());
    auto body = nlohmann::json::parse(published->envelope.payload);
    // Exactly one key is allowed, so an additional field in the payload is caught.
    EXPECT_EQ(body.size(), 1u) << body.dump();
    return body.at("has_trace").get<bool>();
  }
  // The capture keeps lines from earlier events, so the last one belongs to the latest failed
  // load.
  std::string LastDetailError() {
    auto lines = logs_->Find("persisted logging configuration load failure details");
    return lines.empty() ? "<none>" : lines.back().Text("error");
  }
  // Gives the level as number text, or "<unset>" when the component has no entry, so one string
  // comparison covers both.
  std::string Component(const std::string& name) {
    auto table = filter_->ComponentLevelTable();
    auto it = table->find(name);
    return it == table->end() ? "<unset>" : std::to_string(it->second);
  }

  bus::testing::ScopedLogCapture logs_;
  config::testing::TempRoot root_;
  std::shared_ptr<logging::ComponentFilterHandler> previous_filter_;
  std::shared_ptr<logging::ComponentFilterHandler> filter_;
  std::shared_ptr<core::MessageBus> real_bus_;
  std::shared_ptr<InjectingBus> bus_;
  std::shared_ptr<testing::ConfigDb> db_;
  core::BusSocketPtr changed_;
  // Declared last and so destroyed first, while the buses and the log capture still exist.
  std::unique_ptr<LoggingConfigModule> module_;
};

// The first event finds no document and leaves the level at info; the second finds stored version
// 1 and sets warn.
TEST_F(LoggingConfigModuleTest, NoStoredDocumentChangesNothingAndTellsNobody) {
  Ready();
  EXPECT_EQ(logs_->Count("no persisted log config found, using defaults"), 1u);
  EXPECT_EQ(filter_->GlobalLevel(), logging::kLevelInfo);
  // Nothing applied, so no broadcast: the first one arrives only with the
  // first document, and says false.
  Store(R"({"global_level":"warn"})", 1);
  Ready();
  EXPECT_FALSE(NextHasTrace());
  EXPECT_EQ(filter_->GlobalLevel(), logging::kLevelWarn);
}

// Runs every case through one module and one store, so each round first resets the levels, the
// local setting and the stored entry. A refused document leaves the global level at info, the
// value ResetLevels has just set.
TEST_F(LoggingConfigModuleTest, StoredDocumentsAndLocalOverrides) {
  struct Case {
    std::string name;
    std::string stored;                  // stored slot, version 5 (empty: none)
    std::optional<std::string> applied;  // applied slot, version 3
    std::optional<std::string> local_global;
    logging::Level want_global;
    std::string want_component_c;  // level number text or "<unset>"
    std::string want_error;        // in the degradation details; empty: applied
    std::string want_local_error;  // why the local settings were not used; empty: no fallback
  };
  const std::string error_level = std::to_string(logging::kLevelError);
  // The text that is not UTF-8 is joined from two literals because a \x escape takes in all hex
  // digits that follow it, and d, e and b are such digits.
  const Case cases[] = {
      {"stored slot when nothing applied, level trimmed and lower-cased",
       R"({"global_level":"  DEBUG "})", std::nullopt, std::nullopt, logging::kLevelDebug,
       "<unset>", "", ""},
      {"applied slot wins over the stored one", R"({"global_level":"debug"})",
       R"({"global_level":"error","components":{"c":"error"}})", std::nullopt, logging::kLevelError,
       error_level, "", ""},
      {"warning is not a level here", R"({"global_level":"warning"})", std::nullopt, std::nullopt,
       logging::kLevelInfo, "<unset>",
       std::string("persisted config validation failed: invalid global_level: \"warning\", ") +
           kValidation,
       ""},
      {"empty component level", R"({"components":{"x":""}})", std::nullopt, std::nullopt,
       logging::kLevelInfo, "<unset>",
       "persisted config validation failed: log level for component \"x\" cannot be empty", ""},
      {"bad component level", R"({"components":{"x":"loud"}})", std::nullopt, std::nullopt,
       logging::kLevelInfo, "<unset>",
       std::string(
           "persisted config validation failed: invalid level \"loud\" for component \"x\", ") +
           kValidation,
       ""},
      {"not a text", R"({"global_level":5})", std::nullopt, std::nullopt, logging::kLevelInfo,
       "<unset>", "failed to unmarshal log config: ", ""},
      {"local settings replace the document whole",
       R"({"global_level":"error","components":{"c":"error"},"allow_local_overrides":true})",
       std::nullopt, "debug", logging::kLevelDebug, "<unset>", "", ""},
      {"an unusable local setting falls back to the document",
       R"({"global_level":"error","components":{"c":"error"},"allow_local_overrides":true})",
       std::nullopt, "verbose", logging::kLevelError, error_level, "",
       std::string("local config validation failed: invalid global_level: \"verbose\", ") +
           kValidation},
      {"a local setting that is not UTF-8 is named, not thrown",
       R"({"global_level":"error","components":{"c":"error"},"allow_local_overrides":true})",
       std::nullopt, "\xff" + std::string("debug"), logging::kLevelError, error_level, "",
       std::string("local config validation failed: invalid global_level: \"\\xffdebug\", ") +
           kValidation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLevels();
    (void)config::Delete("logging.global_level");
    if (c.local_global) {
      ASSERT_FALSE(config::Set("logging.global_level", config::Value(*c.local_global)));
    }
    auto store = configbridge::NewDBStore(*real_bus_, "test");
    // Clears the entry first: an applied slot left by an earlier case would win over this case's
    // stored document.
    ASSERT_FALSE(store->Delete(kLogLevelsType));
    // Version 3 is used only when the case has an applied document; otherwise just stored version
    // 5 is written.
    Store(c.stored, 5, c.applied, 3);
    // Captured lines pile up over the cases, so the checks below compare against these starting
    // counts.
    const size_t degraded = logs_->Count("persisted logging configuration unavailable");
    const size_t fallbacks = logs_->Count("failed to load local override config; using dsm");
    Ready();
    EXPECT_EQ(filter_->GlobalLevel(), c.want_global);
    EXPECT_EQ(Component("c"), c.want_component_c);
    if (c.want_error.empty()) {
      EXPECT_EQ(logs_->Count("persisted logging configuration unavailable"), degraded);
      auto found = logs_->Find("found persisted log config");
      ASSERT_FALSE(found.empty());
      // The logged version shows which slot was read: 3 for the applied one, 5 for the stored one.
      EXPECT_EQ(found.back().Text("version"), c.applied ? "3" : "5");
    } else {
      ASSERT_EQ(logs_->Count("persisted logging configuration unavailable"), degraded + 1);
      // rfind from position 0 tests for a prefix, so a case may leave out the decoder's own
      // wording after "failed to unmarshal log config: ".
      EXPECT_EQ(LastDetailError().rfind(c.want_error, 0), 0u) << LastDetailError();
    }
    auto fallback = logs_->Find("failed to load local override config; using dsm");
    // One more line when a fallback is expected and none otherwise, so an unexpected fallback
    // fails the case too.
    ASSERT_EQ(fallback.size(), fallbacks + (c.want_local_error.empty() ? 0 : 1));
    if (!c.want_local_error.empty()) {
      EXPECT_EQ(fallback.back().Text("error"), c.want_local_error);
    }
  }
}

TEST_F(LoggingConfigModuleTest, TraceStateIsBroadcastWhenItChanges) {
  Store(R"({"global_level":"debug"})", 1);
  Ready();
  EXPECT_FALSE(NextHasTrace());
  // The module logs this line before it publishes, so it is already captured once the broadcast
  // has been received.
  EXPECT_EQ(logs_->Find("broadcasting initial logging state to plugins")[0].Text("reason"),
            "first_broadcast_after_startup");
  // The same document again: the trace state did not change, so nothing is
  // published; the next message seen is the one after the trace change.
  Ready();
  // Names no global level, so that stays at debug; the single component at trace is enough to turn
  // the state to true. The capitals are accepted because levels are normalized.
  Store(R"({"components":{"agent-core:plugin-runtime":"TRACE"}})", 2);
  Ready();
  // Had the repeated document caused a broadcast, its false would be read here first and fail the
  // check.
  EXPECT_TRUE(NextHasTrace());
  EXPECT_EQ(logs_->Count("trace state changed, broadcasting event"), 1u);
}

TEST_F(LoggingConfigModuleTest, FramesThatAreNotReadinessEventsAreRefused) {
  // Waits for the log line instead of calling Ready, because a refused frame logs none of the
  // outcome messages. The text has no newline and is 32 bytes long, the value expected in raw_len.
  bus_->Inject("ready.database-without-separator");
  ASSERT_TRUE(logs_->WaitFor("database ready event rejected"));
  auto line = logs_->Find("database ready event rejected")[0];
  EXPECT_EQ(line.level, logging::kLevelWarn);
  EXPECT_EQ(line.Text("reason"), "ready event did not contain the required topic separator");
  EXPECT_EQ(line.Text("action"),
            "event was discarded; database readiness will be retried on the next event");
  EXPECT_EQ(line.Text("raw_len"), "32");

  // The newline lets the frame split into topic and envelope, so this one gets past the first
  // check and fails at the envelope decode.
  bus_->Inject(std::string(kReadyTopic) + "\n\xff\xff\xff");
  ASSERT_TRUE(logs_->WaitFor("failed to parse ready event"));
  // Neither frame led to a load, so the store was never asked for a configuration.
  EXPECT_EQ(db_->Requests(sdk::kMethodGetConfig), 0u);
}

TEST(LogLevelsConfigTest, ValidationOfAMissingConfig) {
  EXPECT_EQ(ValidateLogLevelsConfig(nullptr).Message(), "config is nil");
  LogLevelsConfig empty_name;
  // The global level stays empty, which validation allows, so the check reaches the component
  // name.
  empty_name.components = {{"", "info"}};
  EXPECT_EQ(ValidateLogLevelsConfig(&empty_name).Message(), "component name cannot be empty");
  EXPECT_EQ(NormalizeLogLevel("\t Warn \n"), "warn");
}

}  // namespace
}  // namespace kelmoria::modules::logging_config
