// The bus beside raw nng inproc sockets doing the same work in the same
// run, so its overhead reads as a ratio:
//   publish throughput (publisher side, one subscriber draining; raw with
//   nng_send and with a kept aio as the bus does),
//   publish -> receive latency (one frame in flight),
//   request/reply round trip (raw: long-lived sockets, and a fresh request
//   socket per call as the bus makes).
#include <benchmark/benchmark.h>
#include <nng/nng.h>
#include <nng/protocol/pubsub0/pub.h>
#include <nng/protocol/pubsub0/sub.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bus/v1/bus.h"
#include "bus/v1/envelope.h"
#include "bus/v1/socket.h"
#include "testsupport/static_agent_config.h"

namespace {

using kelmoria::bus::v1::Bus;

using BenchConfig = kelmoria::testsupport::StaticAgentConfig;

std::string UniqueAddress(const char* what) {
  static std::atomic<int> n{0};
  return "inproc://bench-" + std::string(what) + "-" + std::to_string(n.fetch_add(1));
}

std::shared_ptr<Bus> NewBenchBus() {
  BenchConfig config;
  return *Bus::NewBus(&config, {.address_prefix = UniqueAddress("bus") + "/"});
}

// A frame of the size the bus would send for `payload`.
std::string RawFrame(size_t payload) {
  // Encoded once by each raw benchmark before its timed loop, so the raw figures carry no
  // formatting cost. The frame is longer than `payload`, as it also holds the topic, the source
  // and the envelope.
  return *kelmoria::bus::v1::FormatPublishMessage("heartbeat.x", "core", {},
                                                  std::string(payload, 'p'));
}

// Drains a socket until it is closed.
class Drainer {
 public:
  // socket_ is declared before thread_, so it is set by the time the new thread reads it.
  explicit Drainer(nng_socket s)
      : socket_(s), thread_([this] {
          // A received message belongs to the receiver, so each one is freed here. Any receive
          // error ends the loop, including the one that closing the socket causes.
          nng_msg* m;
          while (nng_recvmsg(socket_, &m, 0) == 0) nng_msg_free(m);
        }) {}
  ~Drainer() {
    // The close has to come first: it wakes a receive that would otherwise block for good, and the
    // join would then never return.
    nng_close(socket_);
    thread_.join();
  }

 private:
  nng_socket socket_;
  std::thread thread_;
};

void BM_BusPublish(benchmark::State& state) {
  auto bus = NewBenchBus();
  auto sub = bus->Subscribe("plugin.v1.event", {});
  // Reads the nng socket under the subscription directly, so that the draining side costs the same
  // here as in the raw benchmarks and only the publishing side differs.
  auto* raw = dynamic_cast<kelmoria::bus::v1::NngSocket*>(sub->get());
  // Declared after `sub` and so destroyed before it: the thread has been joined by the time the
  // subscription goes away.
  Drainer drain(raw->raw());
  const std::string payload(state.range(0), 'p');
  for (auto _ : state) {
    auto err = bus->Publish("plugin.v1.event", "heartbeat.x", "core", {}, payload);
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
  // Counts payload bytes, not frame bytes, here and in the raw versions, so that the byte rates
  // compare directly.
  state.SetBytesProcessed(state.iterations() * state.range(0));
  (void)bus->Close();
}

// A publisher listening on `address` with the bus's send queue, and a
// subscriber to everything dialled in to it.
nng_socket OpenRawPublisher(const std::string& address, nng_socket* sub) {
  nng_socket pub;
  nng_pub0_open(&pub);
  nng_socket_set_int(pub, NNG_OPT_SENDBUF, Bus::kPublishQueue);
  nng_listen(pub, address.c_str(), nullptr, 0);
  nng_sub0_open(sub);
  // A sub socket drops whatever matches none of its subscriptions; the zero-length prefix matches
  // every frame.
  nng_socket_set(*sub, NNG_OPT_SUB_SUBSCRIBE, "", 0);
  // Needs the listener above to exist already, as an inproc dial to a name nobody listens on is
  // refused.
  nng_dial(*sub, address.c_str(), nullptr, 0);
  return pub;
}

void BM_RawPublish(benchmark::State& state) {
  const std::string address = UniqueAddress("pub");
  nng_socket sub;
  nng_socket pub = OpenRawPublisher(address, &sub);
  Drainer drain(sub);
  const std::string frame = RawFrame(state.range(0));
  for (auto _ : state) {
    // Without NNG_FLAG_ALLOC nng copies the buffer, so the const_cast is harmless and one frame
    // serves every iteration. A pub socket drops frames for a slow subscriber instead of waiting,
    // so this is the publisher's rate, not the delivery rate.
    int rv = nng_send(pub, const_cast<char*>(frame.data()), frame.size(), 0);
    benchmark::DoNotOptimize(rv);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
  nng_close(pub);
}

// The raw path with the aio kept across sends, as the bus keeps it.
void BM_RawPublishOwnAio(benchmark::State& state) {
  const std::string address = UniqueAddress("pubaio");
  nng_socket sub;
  nng_socket pub = OpenRawPublisher(address, &sub);
  Drainer drain(sub);
  const std::string frame = RawFrame(state.range(0));
  nng_aio* aio;
  nng_aio_alloc(&aio, nullptr, nullptr);
  for (auto _ : state) {
    nng_msg* m;
    // A new message for each send, since a successful send takes ownership of it.
    nng_msg_alloc(&m, frame.size());
    std::copy(frame.begin(), frame.end(), static_cast<char*>(nng_msg_body(m)));
    nng_aio_set_msg(aio, m);
    nng_send_aio(pub, aio);
    // The aio can carry one operation at a time, and its result is valid only once that has
    // finished.
    nng_aio_wait(aio);
    // After a failed send the message is still the caller's to free.
    if (nng_aio_result(aio) != 0) nng_msg_free(m);
  }
  nng_aio_free(aio);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
  nng_close(pub);
}

void BM_BusPublishToReceive(benchmark::State& state) {
  auto bus = NewBenchBus();
  auto sub = bus->Subscribe("plugin.v1.event", {});
  const std::string payload(state.range(0), 'p');
  for (auto _ : state) {
    (void)bus->Publish("plugin.v1.event", "heartbeat.x", "core", {}, payload);
    // Receiving before the next publish keeps one frame in flight, so an iteration is one full
    // trip and not a queue filling up.
    auto frame = (*sub)->Recv();
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
  (void)(*sub)->Close();
  (void)bus->Close();
}

void BM_RawPublishToReceive(benchmark::State& state) {
  const std::string address = UniqueAddress("lat");
  nng_socket pub, sub;
  nng_pub0_open(&pub);
  nng_listen(pub, address.c_str(), nullptr, 0);
  nng_sub0_open(&sub);
  nng_socket_set(sub, NNG_OPT_SUB_SUBSCRIBE, "", 0);
  nng_dial(sub, address.c_str(), nullptr, 0);
  // Wait for the attach the bus waits for in Subscribe.
  while (true) {
    // A pub socket discards frames while no subscriber is attached, so the probe is repeated until
    // one arrives. If the first two are lost, the loop spends about 20 ms in timeouts and ends on
    // the third, all before timing starts.
    nng_send(pub, const_cast<char*>("x"), 1, 0);
    nng_socket_set_ms(sub, NNG_OPT_RECVTIMEO, 10);
    nng_msg* m;
    if (nng_recvmsg(sub, &m, 0) == 0) {
      nng_msg_free(m);
      break;
    }
  }
  // With the 10 ms limit left in place, a late frame would make the timed receive return without
  // setting `m`, which is then freed.
  nng_socket_set_ms(sub, NNG_OPT_RECVTIMEO, NNG_DURATION_INFINITE);
  const std::string frame = RawFrame(state.range(0));
  for (auto _ : state) {
    nng_send(pub, const_cast<char*>(frame.data()), frame.size(), 0);
    nng_msg* m;
    nng_recvmsg(sub, &m, 0);
    nng_msg_free(m);
  }
  state.SetItemsProcessed(state.iterations());
  nng_close(sub);
  nng_close(pub);
}

void BM_BusRequestReply(benchmark::State& state) {
  auto bus = NewBenchBus();
  (void)bus->Serve("bench.v1.echo", [](const kelmoria::core::RpcRequest& r) {
    return kelmoria::core::RpcResult::Ok(r.payload);
  });
  const std::string payload(state.range(0), 'p');
  for (auto _ : state) {
    auto got = bus->Request("bench.v1.echo", "echo", "bench", {}, payload, std::chrono::seconds(5));
    // Marks the run as failed, so that calls which end early with an error are not reported as
    // fast round trips.
    if (got.error) state.SkipWithError(got.error.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  (void)bus->Close();
}

// An echo server: one thread, one request at a time.
class RawEchoServer {
 public:
  explicit RawEchoServer(const std::string& address) {
    nng_rep0_open(&rep_);
    // Listening before the thread starts, and before the constructor returns, lets the caller dial
    // straight away.
    nng_listen(rep_, address.c_str(), nullptr, 0);
    thread_ = std::thread([this] {
      nng_msg* m;
      while (nng_recvmsg(rep_, &m, 0) == 0) {
        // The request message itself goes back as the reply, with no copy; it is freed here only
        // if the send did not take it.
        if (nng_sendmsg(rep_, m, 0) != 0) nng_msg_free(m);
      }
    });
  }
  ~RawEchoServer() {
    nng_close(rep_);
    thread_.join();
  }

 private:
  nng_socket rep_;
  std::thread thread_;
};

void BM_RawRequestReplyLongLived(benchmark::State& state) {
  const std::string address = UniqueAddress("rr");
  RawEchoServer server(address);
  nng_socket req;
  nng_req0_open(&req);
  // Dialled once outside the loop, so an iteration is only the exchange. The gap to the
  // fresh-socket version is the price of opening, dialling and closing a socket.
  nng_dial(req, address.c_str(), nullptr, 0);
  const std::string request = RawFrame(state.range(0));
  for (auto _ : state) {
    nng_send(req, const_cast<char*>(request.data()), request.size(), 0);
    nng_msg* m;
    if (nng_recvmsg(req, &m, 0) != 0)
      state.SkipWithError("recv");
    else
      nng_msg_free(m);
  }
  state.SetItemsProcessed(state.iterations());
  nng_close(req);
}

void BM_RawRequestReplyFreshSocket(benchmark::State& state) {
  const std::string address = UniqueAddress("rrf");
  RawEchoServer server(address);
  const std::string request = RawFrame(state.range(0));
  for (auto _ : state) {
    // Everything from open to close is inside the timed loop on purpose: the setup for each call
    // is what this measures.
    nng_socket req;
    nng_req0_open(&req);
    nng_dial(req, address.c_str(), nullptr, 0);
    nng_send(req, const_cast<char*>(request.data()), request.size(), 0);
    nng_msg* m;
    if (nng_recvmsg(req, &m, 0) != 0)
      state.SkipWithError("recv");
    else
      nng_msg_free(m);
    nng_close(req);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawPublish)->Arg(256)->Arg(65536);
BENCHMARK(BM_RawPublishOwnAio)->Arg(256)->Arg(65536);
BENCHMARK(BM_BusPublish)->Arg(256)->Arg(65536);
// Real time from here on, because these benchmarks spend much of an iteration waiting for another
// thread or for delivery, which the CPU time of the benchmark's own thread would leave out. The
// publish benchmarks above keep the default CPU time for their rates.
BENCHMARK(BM_RawPublishToReceive)->Arg(256)->Arg(65536)->UseRealTime();
BENCHMARK(BM_BusPublishToReceive)->Arg(256)->Arg(65536)->UseRealTime();
BENCHMARK(BM_RawRequestReplyLongLived)->Arg(256)->UseRealTime();
BENCHMARK(BM_RawRequestReplyFreshSocket)->Arg(256)->UseRealTime();
BENCHMARK(BM_BusRequestReply)->Arg(256)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
