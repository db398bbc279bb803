// Configuration pushes through the engine on the real bus: a push published
// on "config.v1.sync", validated, applied, persisted through
// "database.v1.config" (an in-process store served on the same bus) and
// acknowledged on "config.v1.ack", one at a time. Beside it, the content
// hash of a document of the same size alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "bus/v1/bus.h"
#include "configbridge/core_bus.h"
#include "logging/logger.h"
#include "proto/config/config_sync.pb.h"
#include "sdk/configsync/hash.h"
#include "sdk/configsync/manager.h"
#include "testing/configdb/config_db.h"
#include "testsupport/static_agent_config.h"

namespace {

using namespace kelmoria;

class EchoHandler : public configsync::Handler {
 public:
  std::string Type() const override { return "agent.plugins"; }
  std::string Schema() const override { return R"({"type":"object"})"; }
  core::Error Validate(std::string_view) override { return {}; }
  core::Error Apply(std::string_view doc) override {
    current_ = doc;
    return {};
  }
  core::Result<std::optional<std::string>> GetActual() override {
    return std::optional<std::string>(current_);
  }

 private:
  std::string current_ = "{}";
};

// Drops every record: the engine logs each application at INFO.
class Quiet : public logging::Handler {
 public:
  bool Enabled(logging::Level) const override { return false; }
  core::Error Handle(const logging::Record&) override { return {}; }
  // shared_from_this needs the object to be owned by a shared_ptr already, which the make_shared
  // in BM_PushToAcknowledgement provides.
  logging::HandlerPtr WithAttrs(const std::vector<logging::Attr>&) override {
    return shared_from_this();
  }
  logging::HandlerPtr WithGroup(const std::string&) override { return shared_from_this(); }
};

// The number makes each document's content differ: Roster(7) ends in "generation":7}, so
// successive pushes never carry the same text.
std::string Roster(int n) {
  return R"({"autostart":["database","api-gateway","auditor","monitoring"],"generation":)" +
         std::to_string(n) + "}";
}

void BM_PushToAcknowledgement(benchmark::State& state) {
  logging::SetDefaultLogger(logging::Logger(std::make_shared<Quiet>()));
  testsupport::StaticAgentConfig config(10);
  // The benchmark library may call this function several times while it settles on an iteration
  // count; the counter gives each call's bus its own inproc address prefix.
  static std::atomic<int> instance{0};
  auto bus = bus::v1::Bus::NewBus(
      &config, {.address_prefix = "inproc://configsync-bench-" + std::to_string(instance++) + "/"});
  auto db = std::make_shared<testing::ConfigDb>();
  (void)(*bus)->Serve("database.v1.config", [db](const core::RpcRequest& req) {
    auto reply = db->Handle(req.method, req.source, req.payload);
    return reply ? core::RpcResult::Ok(*reply) : core::RpcResult::Fail(reply.error());
  });
  // Subscribed before the first push, so no acknowledgement can go out ahead of its listener.
  auto acks = (*bus)->Subscribe("config.v1.ack", {""});
  (void)(*acks)->SetRecvDeadline(std::chrono::seconds(10));
  auto bridge =
      configbridge::NewCoreBus(**bus, "agent-core:agent-config", logging::DefaultLogger());
  auto store = configbridge::NewDBStore(**bus, "agent-core:agent-config");
  // The no-op deleter leaves ownership with `bridge`, which is declared earlier and therefore
  // outlives the engine.
  configsync::Manager engine(
      std::shared_ptr<configsync::Bus>(bridge.get(), [](configsync::Bus*) {}), store, store,
      std::nullopt, "1.0.0");
  if (engine.Register(std::make_shared<EchoHandler>()) || engine.Initialize()) {
    state.SkipWithError("the configuration sync did not start");
    return;
  }

  int n = 0;
  for (auto _ : state) {
    config::v1::ConfigSyncPush push;
    push.set_config_type("agent.plugins");
    // Versions start at 1 and rise by one per push, and the same number goes into the document.
    push.set_version(static_cast<uint64_t>(++n));
    push.set_desired_config(Roster(n));
    (void)(*bus)->Publish("config.v1.sync", "agent.plugins", "api-gateway.Ab12cd34", {},
                          push.SerializeAsString());
    // Waiting here keeps a single push in flight; the receive deadline turns a lost
    // acknowledgement into an error, not a hang.
    auto frame = (*acks)->Recv();
    if (!frame) {
      state.SkipWithError("no acknowledgement");
      break;
    }
  }
  state.counters["pushes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The bridge was built on the bus, so it is closed first.
  bridge->Close();
  (void)(*bus)->Close();
}
// Wall-clock time, because this thread spends much of a push blocked in Recv, which its CPU time
// would not show.
BENCHMARK(BM_PushToAcknowledgement)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ComputeHash(benchmark::State& state) {
  // Built outside the loop so that only the hashing is timed.
  const std::string doc = Roster(1);
  for (auto _ : state) benchmark::DoNotOptimize(configsync::ComputeHash(doc));
}
BENCHMARK(BM_ComputeHash);

}  // namespace

BENCHMARK_MAIN();
