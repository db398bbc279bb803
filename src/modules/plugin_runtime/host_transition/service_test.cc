// The bus handlers of host transitions: the caller check, decoding, the
// coordinator's creation from the database path, and the answer of
// "expected_host_transition".
#include "modules/plugin_runtime/host_transition/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>

#include "modules/plugin_runtime/host_transition/runtime_lifecycle.h"
#include "modules/plugin_runtime/host_transition/test_util.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::modules::plugin_runtime::host_transition {
namespace {

// A runtime with one running plugin whose stops and starts succeed at once, so a transition can
// run to its end without processes.
class NoPlugins : public HostTransitionLifecycle {
 public:
  std::vector<HostTransitionPlugin> Snapshot() override { return {{"database", true}}; }
  core::Error Start(const std::string&) override { return core::Error(); }
  core::Error Stop(const std::string&) override { return core::Error(); }
};

core::RpcRequest Request(const std::string& method, const std::string& source,
                         const std::string& payload) {
  return core::RpcRequest{kExchange, method, source, {}, payload};
}

std::string PrepareBody(const actions::HostTransitionIdentity& id) {
  actions::HostTransitionPreparationRequest r;
  *r.mutable_identity() = id;
  return r.SerializeAsString();
}

class ServiceTest : public ::testing::Test {
 protected:
  // Builds the service on first use and keeps it for the rest of the test, so successive requests
  // meet the same coordinator.
  HostTransitionService& Service() {
    if (!service_) {
      HostTransitionService::Options o;
      // Reads the member at each call, so a test can change the path between requests, and counts
      // the reads as a measure of attempts to create the coordinator.
      o.database_path = [this] {
        ++path_reads_;
        return db_path_;
      };
      o.lifecycle = std::make_shared<NoPlugins>();
      o.clock = &clock_;
      service_ =
          std::make_unique<HostTransitionService>(std::move(o), logging::NewModuleLogger("test"));
    }
    return *service_;
  }

  // The order of these members matters: db_path_ is built from tmp_, and service_ comes last so
  // that it is destroyed before the clock and the path it refers to.
  testsupport::TempDir tmp_;
  std::string db_path_ = tmp_ / "data/agent.db";
  std::atomic<int> path_reads_{0};
  core::FakeClock clock_;
  std::unique_ptr<HostTransitionService> service_;
};

// Besides foreign plugins, the refused sources include near misses: the name without an instance,
// with an empty instance part, and with an extra leading letter.
TEST_F(ServiceTest, OnlyActionsInstancesMayCall) {
  struct Case {
    const char* source;
    bool ok;
  } cases[] = {{"actions.Ab12Cd34", true},
               {"actions", false},
               {"api-gateway.Ab12Cd34", false},
               {"", false},
               {"actions.", false},
               {"xactions.Ab12Cd34", false}};
  for (const auto& c : cases) {
    core::Error err = AuthorizeCaller(c.source);
    EXPECT_EQ(err.ok(), c.ok) << c.source;
    if (!c.ok) {
      // None of these sources holds a character that needs escaping, so plain quotes around the
      // text match the quoted form.
      EXPECT_EQ(err.Message(),
                std::string("unauthorized host transition caller \"") + c.source + "\"");
      // The body is valid, so the caller check is the one thing that can refuse this request.
      auto r =
          Service().HandlePrepare(Request(kMethodPrepare, c.source, PrepareBody(TestIdentity())));
      EXPECT_EQ(r.error.Message(), err.Message());
    }
  }
  EXPECT_EQ(path_reads_, 0) << "a refused caller must not reach the receipts";
  EXPECT_EQ(Service().Handlers().at(kExchange).size(), 3u);
}

// Sends failing requests first, then a full prepare and restore through the same handlers. The
// empty prepare payload decodes and fails on its missing identity, while the single byte 0xff is a
// cut-off varint and fails in decoding. The query takes its body from PrepareBody and must get as
// far as the receipt lookup.
TEST_F(ServiceTest, RequestsAreDecodedAndAnswered) {
  const std::string caller = "actions.Ab12Cd34";
  struct Case {
    const char* method;
    std::string payload;
    const char* error;
  } failures[] = {
      {kMethodPrepare, "", "invalid host transition identity"},
      {kMethodPrepare, "\xff", "decode host transition preparation request: "},
      {kMethodQuery, "\xff", "decode host transition query request: "},
      {kMethodRestore, "\xff", "decode host transition restoration request: "},
      {kMethodQuery, PrepareBody(TestIdentity()), "host transition not found"},
  };
  auto handlers = Service().Handlers().at(kExchange);
  for (const auto& c : failures) {
    auto r = handlers.at(c.method)(Request(c.method, caller, c.payload));
    // Only the start is compared, because the decoding errors go on after this prefix.
    EXPECT_TRUE(r.error.Message().starts_with(c.error)) << c.method << ": " << r.error.Message();
  }

  auto prepared =
      handlers.at(kMethodPrepare)(Request(kMethodPrepare, caller, PrepareBody(TestIdentity())));
  ASSERT_FALSE(prepared.error) << prepared.error.Message();
  EXPECT_TRUE(prepared.metadata.empty());
  actions::HostTransitionReceipt receipt;
  ASSERT_TRUE(receipt.ParseFromString(prepared.payload));
  EXPECT_EQ(receipt.state(), actions::HOST_TRANSITION_RECEIPT_STATE_PREPARED);
  // Encodes the parsed receipt again and expects the same bytes.
  EXPECT_EQ(prepared.payload, Bytes(receipt)) << "replies are deterministic encodings";

  actions::HostTransitionRestorationRequest restore;
  *restore.mutable_identity() = TestIdentity();
  // Restore is given the revision the prepare reply carried, as a real caller would have it.
  restore.set_expected_receipt_revision(receipt.revision());
  auto restored =
      handlers.at(kMethodRestore)(Request(kMethodRestore, caller, restore.SerializeAsString()));
  ASSERT_FALSE(restored.error) << restored.error.Message();
  ASSERT_TRUE(receipt.ParseFromString(restored.payload));
  EXPECT_EQ(receipt.state(), actions::HOST_TRANSITION_RECEIPT_STATE_RESTORED);
  std::ifstream file(tmp_ / "data/host-transition-receipts.json");
  EXPECT_TRUE(file.good()) << "receipts lie beside the database file";
}

// Takes the service through two failed attempts and a successful one, then a request that reuses
// the coordinator: an empty path, a store of version 2, a store of version 1, and the same query
// again.
TEST_F(ServiceTest, NoCoordinatorIsKeptUntilItCanBeMade) {
  const auto req = Request(kMethodQuery, "actions.Ab12Cd34", PrepareBody(TestIdentity()));
  db_path_.clear();
  EXPECT_EQ(Service().HandleQuery(req).error.Message(),
            "database path is unavailable for durable host transition receipts");
  db_path_ = tmp_ / "agent.db";
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the query opens it.
  std::ofstream(tmp_ / "host-transition-receipts.json") << R"({"version":2,"receipts":{}})";
  EXPECT_EQ(Service().HandleQuery(req).error.Message(),
            "unsupported host transition receipt store version 2");
  // Opening the stream truncates the file, so this replaces the version 2 store.
  std::ofstream(tmp_ / "host-transition-receipts.json") << R"({"version":1,"receipts":{}})";
  EXPECT_EQ(Service().HandleQuery(req).error.Message(), "host transition not found");
  EXPECT_EQ(Service().HandleQuery(req).error.Message(), "host transition not found");
  // Four queries but three reads: the last finds the coordinator and does not ask for the path.
  EXPECT_EQ(path_reads_, 3) << "the coordinator is kept once made";
}

// Asks before and after a prepare. The first permitted question finds no coordinator and must
// answer inactive rather than fail; the prepare then creates one.
TEST_F(ServiceTest, ExpectedHostTransition) {
  auto ask = [&](const std::string& source) {
    return Service().HandleExpectedHostTransition(
        core::RpcRequest{"plugin.v1.control", "expected_host_transition", source, {}, ""});
  };
  // A caller refused here gets a different message from that of the receipt methods.
  EXPECT_EQ(ask("plugin_manager").error.Message(),
            R"(unauthorized expected host transition caller "plugin_manager")");
  EXPECT_EQ(ask(kExpectedCaller).payload, R"({"active":false})");
  ASSERT_FALSE(
      Service()
          .HandlePrepare(Request(kMethodPrepare, "actions.Ab12Cd34", PrepareBody(TestIdentity())))
          .error);
  // The identifier comes from the identity that was prepared, and the revision is that of its
  // receipt once the prepare has finished.
  EXPECT_EQ(ask(kExpectedCaller).payload, R"({"active":true,"transition_id":"t-1","revision":2})");
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime::host_transition
