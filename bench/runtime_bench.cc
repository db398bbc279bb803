// Plugin runtime figures, beside the raw process paths in the same run:
//   - start request to registered, for the scriptable test plugin (median
//     of 20), against spawning and reaping /bin/true and against the test
//     plugin's own start-up to its exit without a session;
//   - the agent's resident memory with the runtime idle and with four test
//     plugins running, and the plugins' own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "modules/plugin_runtime/testing/testing_util.h"
#include "platform/child_process.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Harness;
using testing::PluginPackage;
using testing::RegisteringBehaviour;

constexpr int kSamples = 20;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

// VmRSS of a process in KiB; 0 when unreadable.
double RssKib(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

void BM_StartToRegistered(benchmark::State& state) {
  Harness h;
  if (h.StartRuntime()) {
    state.SkipWithError("runtime did not start");
    return;
  }
  h.Install(
      PluginPackage("bench").WithBehaviour("manifest: {name: bench}\nsteps:\n  - register\n"));
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = h.Control("start", "bench");
    auto t1 = Clock::now();
    if (r.error) {
      state.SkipWithError(r.error.Message().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    h.Control("stop", r.payload);
  }
  state.counters["median_ms"] = Median(ms);
}
BENCHMARK(BM_StartToRegistered)
    ->Iterations(kSamples)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void SpawnAndReap(benchmark::State& state, const std::string& path, std::vector<std::string> env) {
  std::vector<double> ms;
  for (auto _ : state) {
    platform::ChildProcessOptions o;
    o.path = path;
    o.env = env;
    platform::ChildProcess p(o);
    auto t0 = Clock::now();
    if (core::Error err = p.Start()) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    if (auto status = p.Wait(); !status) {
      state.SkipWithError(status.error().Message().c_str());
      break;
    }
    auto t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  state.counters["median_ms"] = Median(ms);
}

void BM_RawSpawnTrue(benchmark::State& state) { SpawnAndReap(state, "/bin/true", {}); }
BENCHMARK(BM_RawSpawnTrue)->Iterations(kSamples)->UseManualTime()->Unit(benchmark::kMillisecond);

// The test plugin's own start-up: it loads, finds no behaviour file and
// exits, with no session and no gateway involved.
void BM_RawSpawnTestPluginExit(benchmark::State& state) {
  SpawnAndReap(state, testing::TestPluginExe(),
               {"KELMORIA_TEST_PLUGIN_SCRIPT=/nonexistent/behaviour.yaml"});
}
BENCHMARK(BM_RawSpawnTestPluginExit)
    ->Iterations(kSamples)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_RssWithFourPlugins(benchmark::State& state) {
  for (auto _ : state) {
    Harness h;
    if (h.StartRuntime()) {
      state.SkipWithError("runtime did not start");
      return;
    }
    const double idle = RssKib("self");
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
      std::string name = "rss" + std::to_string(i);
      h.Install(PluginPackage(name).WithBehaviour(RegisteringBehaviour(name)));
      auto r = h.Control("start", name);
      if (r.error) {
        state.SkipWithError(r.error.Message().c_str());
        return;
      }
      ids.push_back(r.payload);
    }
    // Let each plugin's ready event and first exchanges settle.
    for (const auto& id : ids) h.events().WaitFor("ready." + id);
    const double running = RssKib("self");
    double plugins = 0;
    for (const auto& inst : h.runtime().RunningInstances())
      plugins += RssKib(std::to_string(inst.pid));
    state.counters["agent_rss_idle_kib"] = idle;
    state.counters["agent_rss_4_plugins_kib"] = running;
    state.counters["agent_rss_per_plugin_kib"] = (running - idle) / 4;
    state.counters["plugin_rss_each_kib"] = plugins / 4;
  }
}
BENCHMARK(BM_RssWithFourPlugins)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime

BENCHMARK_MAIN();
