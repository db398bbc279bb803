// Configuration pushes through the whole path with real processes: the
// api-gateway test plugin publishes a push of "agent.runtime" on
// "config.v1.sync", the built agent's engine validates and applies it,
// stores the actual state through "database.v1.config" in the database test
// plugin (documents on disk) and acknowledges it on "config.v1.ack"; the
// api-gateway publishes the next push only once that acknowledgement
// arrived. Every push is forced, so each one is applied and stored.
//
// One repetition is one agent run with a batch of pushes; its time is the
// batch as the api-gateway measured it (manual time), without the agent's
// start and stop. The in-process engine over an in-process store is in
// configsync_bench, for comparison.
#include <benchmark/benchmark.h>

#include <string>

#include "modules/agent_config/testing_agent.h"
#include "testsupport/built_program.h"

namespace {

using namespace kelmoria::modules::agent_config::testing;

constexpr char kRuntime[] = R"({"heartbeat_interval_seconds":30,"plugin_start_timeout_seconds":60,)"
                            R"("rpc_default_timeout_seconds":10,"manifest_interval_seconds":330,)"
                            R"("manifest_connect_jitter_seconds":60})";

void BM_PushesThroughAgentAndDatabasePlugin(benchmark::State& state) {
  const int64_t pushes = state.range(0);
  double per_second = 0;
  for (auto _ : state) {
    AgentInstallation agent(kelmoria::testsupport::BuiltProgram("KELMORIA_AGENT_EXE"),
                            kelmoria::testsupport::BuiltProgram("KELMORIA_TEST_PLUGIN_EXE"),
                            "kelmoria-config-sync-bench");
    const std::string pace = (agent.root() / "pace.jsonl").string();
    const std::string acks = (agent.root() / "acks.jsonl").string();
    const std::string go = (agent.root() / "go").string();
    agent.Install("database",
                  "  - serve_database: {dir: " + Quote((agent.root() / "db").string()) + "}\n");
    agent.Install("api-gateway",
                  "  - subscribe: {exchange: config.v1.ack, topic: agent.runtime, record: " +
                      Quote(acks) + ", decode: config_ack}\n",
                  "  - wait_file: {path: " + Quote(go) + ", timeout_ms: 300000}\n" +
                      "  - push_config: {type: agent.runtime, document: " + Quote(kRuntime) +
                      ", force: true, count: " + std::to_string(pushes) +
                      ", await_ack_ms: 60000, record: " + Quote(pace) + "}\n");
    // Production logs at info.
    if (auto err = agent.Start(agent.root() / "agent.log", {"database", "api-gateway"}, "info")) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    // Pushes published before the engine subscribed would reach nobody.
    if (!WaitForEngineDeclarations(agent.root() / "db" / "config.json")) {
      state.SkipWithError("the engine never initialized");
      return;
    }
    WriteFile(go, "");
    if (!WaitUntil([&] { return !ReadLines(pace).empty(); }, std::chrono::minutes(5))) {
      state.SkipWithError("the batch did not finish");
      return;
    }
    const auto line = ReadLines(pace)[0];
    int64_t applied = 0;
    for (const auto& ack : ReadLines(acks)) {
      applied += ack["ack"]["result"] == "SYNC_RESULT_APPLIED" ? 1 : 0;
    }
    (void)agent.Stop();
    if (applied != pushes) {
      state.SkipWithError("not every push was applied");
      return;
    }
    state.SetIterationTime(line["seconds"].get<double>());
    per_second = line["per_second"].get<double>();
  }
  state.counters["pushes_per_second"] = per_second;
}
// Three agent runs; the median is the figure.
BENCHMARK(BM_PushesThroughAgentAndDatabasePlugin)
    ->Arg(500)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
