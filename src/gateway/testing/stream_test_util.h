// Test support for the gateway's stream methods: one bus with the real
// streams controller module on it, and any number of plugin instances, each
// with its own gateway served by a real gRPC server over a real socketpair
// and a plugin-side stub. The gateways reach the bus through a recorder of
// their control requests.
#ifndef KELMORIA_GATEWAY_TESTING_STREAM_TEST_UTIL_H_
#define KELMORIA_GATEWAY_TESTING_STREAM_TEST_UTIL_H_

#include <list>
#include <string>
#include <utility>
#include <vector>

#include "bus/testing/forwarding_bus.h"
#include "gateway/testing/gateway_test_util.h"
#include "modules/streams_controller/streams_controller.h"

namespace kelmoria::gateway::testing {

// The bus as the gateways see it: everything passes through, and each
// request on "stream.v1.control" is recorded as "method source stream_id".
class RecordingBus : public bus::testing::ForwardingBus {
 public:
  using ForwardingBus::ForwardingBus;

  core::RpcResult Request(const std::string& exchange, const std::string& method,
                          const std::string& source, core::Metadata metadata,
                          std::string_view payload, std::chrono::nanoseconds timeout) override {
    if (exchange == "stream.v1.control") {
      std::lock_guard lock(mu_);
      auto it = metadata.find("stream_id");
      control_.push_back(method + " " + source + " " + (it == metadata.end() ? "-" : it->second));
    }
    return real().Request(exchange, method, source, std::move(metadata), payload, timeout);
  }
  std::vector<std::string> ControlRequests() const {
    std::lock_guard lock(mu_);
    return control_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> control_;
};

using BridgeStream = grpc::ClientReaderWriter<v1::StreamData, v1::StreamData>;

// The plugin's side of one StreamBridge call.
struct BridgeClient {
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<BridgeStream> stream;

  bool Send(const std::string& payload, bool end_of_send = false) {
    v1::StreamData d;
    d.set_payload(payload);
    d.set_end_of_send(end_of_send);
    return stream->Write(d);
  }
  // What the plugin received, in order: each payload, and "<eos>" for a
  // frame with end_of_send.
  std::vector<std::string> ReadAll() {
    std::vector<std::string> got;
    v1::StreamData d;
    while (stream->Read(&d)) {
      if (!d.payload().empty() || !d.end_of_send()) got.push_back(d.payload());
      if (d.end_of_send()) got.push_back("<eos>");
    }
    return got;
  }
  // Reads until the end of the call and returns its status.
  grpc::Status Finish(std::vector<std::string>* received = nullptr) {
    std::vector<std::string> got = ReadAll();
    if (received != nullptr) *received = std::move(got);
    return stream->Finish();
  }
};

// One plugin instance: its gateway on a gRPC server of its own.
class PluginEnd {
 public:
  PluginEnd(std::string id, std::shared_ptr<core::MessageBus> bus,
            std::shared_ptr<core::RpcManagerInterface> rpc, GatewayOptions options)
      : id_(std::move(id)),
        // Without window growth the plugin's transport takes only its initial
        // window ahead of the plugin's reads, so a plugin that does not read
        // stalls the gateway's writes at once, as a slow plugin does in time.
        link_(NewPluginGRPCServer(id_, kOtp, std::move(bus), std::move(rpc), 0, &controller_,
                                  register_chan_, registration_done_, options),
              /*window_growth=*/false) {}

  void Register(const std::string& name) { link_.Register(name); }

  std::unique_ptr<grpc::ClientContext> Ctx(std::chrono::milliseconds deadline = 10s) const {
    return link_.Ctx(deadline);
  }

  // The stream id, or the failed status.
  std::pair<grpc::Status, std::string> CreateStream(
      const std::map<std::string, std::string>& metadata = {}) {
    auto ctx = Ctx();
    v1::CreateStreamRequest req;
    for (const auto& [k, v] : metadata) (*req.mutable_metadata())[k] = v;
    v1::CreateStreamResponse resp;
    grpc::Status st = stub().CreateStream(ctx.get(), req, &resp);
    return {st, resp.stream_id()};
  }
  std::pair<grpc::Status, v1::ConnectParticipantResponse> Connect(const std::string& stream_id) {
    auto ctx = Ctx();
    v1::ConnectParticipantRequest req;
    req.set_stream_id(stream_id);
    v1::ConnectParticipantResponse resp;
    grpc::Status st = stub().ConnectParticipant(ctx.get(), req, &resp);
    return {st, resp};
  }
  grpc::Status Delete(const std::string& stream_id) {
    auto ctx = Ctx();
    v1::DeleteStreamRequest req;
    req.set_stream_id(stream_id);
    google::protobuf::Empty resp;
    return stub().DeleteStream(ctx.get(), req, &resp);
  }

  // Opens a StreamBridge call naming `stream_id` (no header when nullopt).
  BridgeClient OpenBridge(std::optional<std::string> stream_id,
                          std::chrono::milliseconds deadline = 20s) {
    BridgeClient c{Ctx(deadline), nullptr};
    if (stream_id) c.ctx->AddMetadata(std::string(plugin::kStreamIdHeader), *stream_id);
    c.stream = stub().StreamBridge(c.ctx.get());
    return c;
  }

  const std::string& id() const { return id_; }
  PluginGRPCServer& gateway() { return link_.gateway(); }
  v1::PluginService::Stub& stub() { return link_.stub(); }
  const std::shared_ptr<grpc::Channel>& channel() const { return link_.channel(); }
  void set_secret(std::string s) { link_.set_secret(std::move(s)); }

 private:
  const std::string id_;
  RecordingController controller_;
  core::Channel<core::Error> register_chan_{1};
  core::Signal registration_done_;
  PluginLink link_;
};

struct StreamWorldOptions {
  GatewayOptions gateway = TestOptions();
  bool start_controller = true;
};

// One bus, the streams controller module started on it, and the plugins.
class StreamWorld {
 public:
  explicit StreamWorld(StreamWorldOptions options = {}) : options_(std::move(options)) {
    static std::atomic<int> n{0};
    bus::v1::Bus::Options bus_options;
    bus_options.address_prefix =
        "inproc://gateway-stream-test-" + std::to_string(n.fetch_add(1)) + "/";
    auto made = bus::v1::Bus::NewBus(&config_, bus_options);
    EXPECT_TRUE(made.has_value());
    bus_ = *made;
    recording_ = std::make_shared<RecordingBus>(bus_);
    rpc_ = rpc::NewRpcManager(bus_, nullptr);
    if (options_.start_controller) {
      controller_ = modules::streams_controller::NewStreamsControllerModule();
      core::Error err =
          controller_->Start(core::Context::Background(), modules::streams_controller::kModuleName,
                             bus_, nullptr, nullptr);
      EXPECT_FALSE(err) << err.Message();
    }
  }
  ~StreamWorld() {
    plugins_.clear();
    if (controller_) (void)controller_->Stop();
    rpc_.reset();
    (void)bus_->Close();
  }

  // A registered plugin instance named `name` with instance id `id`; its
  // gateway has the world's options unless `gateway` is given.
  PluginEnd& AddPlugin(const std::string& id, const std::string& name, bool registered = true,
                       std::optional<GatewayOptions> gateway = std::nullopt) {
    plugins_.emplace_back(id, recording_, rpc_, gateway.value_or(options_.gateway));
    if (registered) plugins_.back().Register(name);
    return plugins_.back();
  }

  // A subscription of the test itself, with a receive deadline.
  core::BusSocketPtr Watch(const std::string& exchange, const std::string& prefix) {
    return WatchBus(*bus_, exchange, prefix);
  }

  bus::v1::Bus& bus() { return *bus_; }
  std::shared_ptr<core::MessageBus> shared_bus() { return bus_; }
  RecordingBus& recorder() { return *recording_; }
  modules::streams_controller::StreamsController& controller() { return *controller_; }

 private:
  StreamWorldOptions options_;
  TestConfig config_;
  std::shared_ptr<bus::v1::Bus> bus_;
  std::shared_ptr<RecordingBus> recording_;
  std::shared_ptr<rpc::RpcManager> rpc_;
  std::shared_ptr<modules::streams_controller::StreamsController> controller_;
  std::list<PluginEnd> plugins_;
};

// Lines of `message` whose attributes include every pair of `attrs`.
inline std::vector<LogCapture::Line> FindWith(const LogCapture& logs, const std::string& message,
                                              const std::map<std::string, std::string>& attrs) {
  std::vector<LogCapture::Line> out;
  for (auto& line : logs.Find(message)) {
    bool all = true;
    for (const auto& [k, v] : attrs) {
      auto it = line.attrs.find(k);
      all = all && it != line.attrs.end() && it->second == v;
    }
    if (all) out.push_back(std::move(line));
  }
  return out;
}

// True once such a line was logged, within `timeout`.
inline bool WaitForWith(const LogCapture& logs, const std::string& message,
                        const std::map<std::string, std::string>& attrs,
                        std::chrono::milliseconds timeout = 10s) {
  return WaitUntil([&] { return !FindWith(logs, message, attrs).empty(); }, timeout);
}

}  // namespace kelmoria::gateway::testing

#endif  // KELMORIA_GATEWAY_TESTING_STREAM_TEST_UTIL_H_
