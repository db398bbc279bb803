// Configuration store reads beside a plain std::shared_mutex-guarded
// std::unordered_map lookup in the same run, single-threaded and under 8
// reader threads, so the store's own cost (key folding, three layers, the
// flat-entry search, copying the value out) reads as a ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "config/store.h"

namespace {

namespace config = kelmoria::config;

struct PlainMap {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::string> values;
};

PlainMap& Plain() {
  static auto* m = new PlainMap();
  return *m;
}

// A main file and an override file like a real installation's, in a
// temporary folder that also serves as program-data and program-files.
bool LoadFixture() {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "kelmoria-config-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return false;
  const std::filesystem::path dir = tmpl;
  setenv("ProgramData", dir.c_str(), 1);
  setenv("ProgramFiles", dir.c_str(), 1);
  std::ofstream(dir / "kelmoria.conf") << "UEM_HOST = https://backend.example\n"
                                          "UEM_DEPLOYMENT_KEY = abc123\n"
                                          "agent.heartbeat_interval_seconds = 45\n"
                                          "agent.plugin_start_timeout_seconds = 90\n";
  std::ofstream(dir / "kelmoria-settings.conf")
      << "[logging]\nlevel = \"debug\"\n\n"
         "[logging.components]\n\"agent-core:config\" = \"trace\"\n";
  const bool ok = !config::LoadAgent((dir / "kelmoria.conf").string());
  std::filesystem::remove_all(dir);
  auto& plain = Plain();
  for (const char* key :
       {"agent.heartbeat_interval_seconds", "agent.plugin_start_timeout_seconds",
        "power_events.sleep.stop_plugins", "api_gateway.uem_host", "logging.level"}) {
    plain.values[key] = "45";
  }
  return ok;
}

// A main-file entry, a value of the override's sections, a default-only
// value three levels deep, and a whole section.
const char* const kKeys[] = {"agent.heartbeat_interval_seconds", "logging.level",
                             "power_events.sleep.stop_plugins", "logging"};

void BM_ConfigGet(benchmark::State& state) {
  const char* key = kKeys[state.range(0)];
  for (auto _ : state) {
    auto value = config::Get(key);
    benchmark::DoNotOptimize(value);
  }
  state.SetLabel(key);
}
BENCHMARK(BM_ConfigGet)->DenseRange(0, 3)->Threads(1)->Threads(8)->UseRealTime();

void BM_PlainMapGet(benchmark::State& state) {
  const std::string key = "agent.heartbeat_interval_seconds";
  auto& plain = Plain();
  for (auto _ : state) {
    std::string value;
    {
      std::shared_lock lock(plain.mu);
      auto it = plain.values.find(key);
      if (it != plain.values.end()) value = it->second;
    }
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_PlainMapGet)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!LoadFixture()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
