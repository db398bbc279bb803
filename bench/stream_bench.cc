// Bytes per second through a brokered stream (two participants joined
// through the streams controller, one sending with WrappedStreamSocket::Send,
// one receiving with Receive) beside a raw nng pair socket pair doing the
// same in the same run, so the participant's overhead reads as a ratio of
// the two bytes_per_second figures at each message size. Both use nng's
// default pair queues, as the participant does.
#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bus/v1/bus.h"
#include "core/agent_config_interface.h"
#include "logging/logger.h"
#include "modules/streams_controller/streams_controller.h"
#include "streamutil/stream_socket.h"

namespace {

namespace core = kelmoria::core;
namespace streamutil = kelmoria::streamutil;
using kelmoria::bus::v1::Bus;

class BenchConfig : public core::AgentConfigInterface {
 public:
  std::string GetConfigFilePath() const override { return ""; }
  int GetHeartbeatIntervalSeconds() const override { return 30; }
  std::string GetPluginDir() const override { return ""; }
  int GetPluginStartTimeoutSeconds() const override { return 60; }
  std::vector<std::string> GetPlugins() const override { return {}; }
  int GetRpcDefaultTimeoutSeconds() const override { return 10; }
};

std::string UniqueName(const char* what) {
  static std::atomic<int> n{0};
  return "inproc://stream-bench-" + std::string(what) + "-" + std::to_string(n.fetch_add(1));
}

// The end of a run: the receiver leaves on this one-byte message.
const std::string kStop = "\x01";

void SetCounters(benchmark::State& state, size_t size) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_StreamParticipants(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  BenchConfig config;
  auto bus = *Bus::NewBus(&config, {.address_prefix = UniqueName("bus") + "/"});
  auto controller = kelmoria::modules::streams_controller::NewStreamsControllerModule();
  if (controller->Start(core::Context::Background(), "agent-core:streams-controller", bus, nullptr, nullptr)) {
    state.SkipWithError("controller did not start");
    return;
  }
  // Its DEBUG lines fall below the default logger's level.
  kelmoria::logging::Logger logger = kelmoria::logging::NewModuleLogger("bench");
  auto created = bus->Request(streamutil::kControlExchange, "create", "sender", {}, {}, std::chrono::seconds(5));
  std::string id = created.metadata["stream_id"];
  auto sender = streamutil::EstablishAndRegisterHandle(core::Context::Background(), bus, &logger, &logger, id,
                                                       std::nullopt, "sender");
  auto receiver = streamutil::EstablishAndRegisterHandle(core::Context::Background(), bus, &logger, &logger, id,
                                                         std::nullopt, "receiver");
  if (!sender || !receiver) {
    state.SkipWithError("join failed");
    return;
  }
  std::jthread drain([r = *receiver] {
    core::Context bg = core::Context::Background();
    while (true) {
      auto got = r->Receive(bg, std::chrono::seconds(0));
      if (!got || *got == kStop) return;
    }
  });
  const std::string data(size, 'd');
  core::Context bg = core::Context::Background();
  for (auto _ : state) {
    if ((*sender)->Send(bg, data, std::chrono::seconds(0))) {
      state.SkipWithError("send failed");
      break;
    }
  }
  (*sender)->Send(bg, kStop, std::chrono::seconds(0));
  drain.join();
  SetCounters(state, size);
  (*sender)->Close();
  (*receiver)->Close();
  controller->Stop();
  bus->Close();
}

void BM_RawPair(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string address = UniqueName("raw");
  nng_socket listener, dialer;
  nng_pair1_open(&listener);
  nng_pair1_open(&dialer);
  if (nng_listen(listener, address.c_str(), nullptr, 0) != 0 || nng_dial(dialer, address.c_str(), nullptr, 0) != 0) {
    state.SkipWithError("raw pair did not connect");
    return;
  }
  std::jthread drain([listener] {
    while (true) {
      char* buf = nullptr;
      size_t len = 0;
      if (nng_recv(listener, &buf, &len, NNG_FLAG_ALLOC) != 0) return;
      std::string got(buf, len);  // the participant hands out a copy too
      nng_free(buf, len);
      if (got == kStop) return;
    }
  });
  const std::string data(size, 'd');
  for (auto _ : state) {
    if (nng_send(dialer, const_cast<char*>(data.data()), data.size(), 0) != 0) {
      state.SkipWithError("send failed");
      break;
    }
  }
  nng_send(dialer, const_cast<char*>(kStop.data()), kStop.size(), 0);
  drain.join();
  SetCounters(state, size);
  nng_close(dialer);
  nng_close(listener);
}

BENCHMARK(BM_StreamParticipants)->RangeMultiplier(16)->Range(64, 1 << 20)->UseRealTime();
BENCHMARK(BM_RawPair)->RangeMultiplier(16)->Range(64, 1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
