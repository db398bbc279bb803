// On-demand dispatch latency, beside a plain bus request in the same run:
// a command published on "api.v1.ondemand" for a plugin that already runs,
// until the plugin has the request, against a bus request sent straight to
// the same method of the same plugin's control exchange.
//
// The plugin answers each request on its control exchange by calling the
// benchmark's own exchange at once; the arrival there is the end of a
// sample. Both paths carry that same call back, so the difference between
// the two medians is what the dispatcher adds (subscriber, worker queue,
// routability check, metadata, its own bus request).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modules/plugin_runtime/testing/testing_util.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Harness;
using testing::PluginPackage;

constexpr int kSamples = 100;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

// The benchmark's exchange: remembers when each payload arrived.
class Sink {
 public:
  core::RpcResult Handle(const core::RpcRequest& r) {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    arrived_[r.payload] = now;
    cv_.notify_all();
    return core::RpcResult::Ok("");
  }
  std::optional<Clock::time_point> WaitFor(const std::string& payload) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 30s, [&] { return arrived_.contains(payload); })) return std::nullopt;
    return arrived_[payload];
  }

 private:
  std::mutex mu_;  // guards arrived_
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> arrived_;
};

void BM_OnDemandBesideBusRequest(benchmark::State& state) {
  // Outlives the harness, whose bus calls it until it closes.
  Sink sink;
  RuntimeOptions options;
  options.plugin_stop_timeout = 2s;
  options.server_stop_grace = 1s;
  Harness h(std::move(options));
  if (h.StartRuntime()) {
    state.SkipWithError("runtime did not start");
    return;
  }
  if (h.bus().Serve("bench.v1.sink", [&](const core::RpcRequest& r) { return sink.Handle(r); })) {
    state.SkipWithError("cannot serve the sink");
    return;
  }
  h.Install(PluginPackage("bench").WithBehaviour(
      "manifest: {name: bench, version: 1.0.0}\nsteps:\n  - register\n"
      "  - serve: {exchange: bench.v1.control, wildcard: true, reply: forward, to: bench.v1.sink}\n"
      "  - call: {exchange: bench.v1.probe, method: ping, timeout_ms: 10000}\n"
      "  - notify_ready\n"));
  h.SetPointer("bench", "active.version", "1.0.0");
  // Ready once its stream carried a call: the plugin serves by then.
  auto started = h.Control("start", "bench");
  if (started.error) {
    state.SkipWithError(started.error.Message().c_str());
    return;
  }
  if (!h.events().WaitFor("ready." + started.payload, 30s)) {
    state.SkipWithError("the plugin did not say ready");
    return;
  }
  int seq = 0;
  // One sample of each path: send, then the plugin's call arriving here.
  auto on_demand = [&]() -> std::optional<double> {
    const std::string payload = "o-" + std::to_string(seq++);
    const auto t0 = Clock::now();
    if (h.bus().Publish("api.v1.ondemand", "collect_bench", "bench", {}, payload))
      return std::nullopt;
    auto t1 = sink.WaitFor(payload);
    if (!t1) return std::nullopt;
    return std::chrono::duration<double, std::micro>(*t1 - t0).count();
  };
  auto request = [&]() -> std::optional<double> {
    const std::string payload = "r-" + std::to_string(seq++);
    const auto t0 = Clock::now();
    auto reply = h.bus().Request("bench.v1.control", "collect", "bench", {}, payload, 10s);
    if (reply.error) return std::nullopt;
    auto t1 = sink.WaitFor(payload);
    if (!t1) return std::nullopt;
    return std::chrono::duration<double, std::micro>(*t1 - t0).count();
  };
  // The first command after the start may still wait for the plugin's
  // stream; warm both paths up outside the figures.
  for (int i = 0; i < 5; ++i) {
    if (!on_demand() || !request()) {
      state.SkipWithError("warm-up failed: the plugin did not call back");
      return;
    }
  }
  // A sample ends when the plugin's call arrives; the reply still travels
  // back behind it (to the dispatcher's forward or to our request). The
  // pause keeps that tail out of the next sample, for both paths alike.
  auto settle = [] { std::this_thread::sleep_for(5ms); };
  std::vector<double> od, rq;
  for (auto _ : state) {
    auto a = on_demand();
    settle();
    auto b = request();
    settle();
    if (!a || !b) {
      state.SkipWithError("a sample did not arrive");
      break;
    }
    od.push_back(*a);
    rq.push_back(*b);
    state.SetIterationTime(*a / 1e6);
  }
  const double od_median = Median(od), rq_median = Median(rq);
  state.counters["ondemand_median_us"] = od_median;
  state.counters["request_median_us"] = rq_median;
  state.counters["ratio"] = rq_median > 0 ? od_median / rq_median : 0;
}
BENCHMARK(BM_OnDemandBesideBusRequest)
    ->Iterations(kSamples)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime

BENCHMARK_MAIN();
