// A configuration push as the backend sends it to the sync engine. The
// first byte picks the form of the rest: an encoded push of any content
// (0), or the desired JSON document of a push for a record type that is
// built here: without a content hash (1), with the document's own hash
// (2, the no-change check), forced (3); bit 2 sends it to a report-only
// type instead. Every push must be answered by exactly one acknowledgement.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "proto/config/config_sync.pb.h"
#include "sdk/configsync/hash.h"
#include "sdk/configsync/manager.h"
#include "sdk/configsync/record.h"

namespace {

namespace cs = kelmoria::configsync;
using kelmoria::core::Error;

class CountingBus : public cs::Bus {
 public:
  Error Publish(const std::string&, const std::string&, std::string_view, const Headers&) override {
    published.fetch_add(1);
    return {};
  }
  Error Subscribe(const std::string&, const std::string&, Callback) override { return {}; }
  std::atomic<int> published{0};
};

// A handler with a record of each field kind; it keeps what it applied and
// reports it as its actual state.
class RecordHandler : public cs::Handler {
 public:
  RecordHandler(std::string type, std::string schema)
      : type_(std::move(type)), schema_(std::move(schema)) {}
  std::string Type() const override { return type_; }
  std::string Schema() const override { return schema_; }
  Error Validate(std::string_view document) override { return Decoder().Decode(document); }
  Error Apply(std::string_view document) override {
    if (auto err = Decoder().Decode(document)) return err;
    applied_ = std::string(document);
    return {};
  }
  kelmoria::core::Result<std::optional<std::string>> GetActual() override { return applied_; }

 private:
  cs::RecordDecoder Decoder() {
    return cs::RecordDecoder()
        .String("name", &name_)
        .Bool("enabled", &enabled_)
        .Int64("interval_seconds", &interval_)
        .Uint64("limit", &limit_)
        .StringList("items", &items_);
  }
  const std::string type_;
  const std::string schema_;
  std::string name_;
  bool enabled_ = false;
  int64_t interval_ = 0;
  uint64_t limit_ = 0;
  std::vector<std::string> items_;
  std::optional<std::string> applied_;
};

struct Engine {
  std::shared_ptr<CountingBus> bus = std::make_shared<CountingBus>();
  std::unique_ptr<cs::Manager> manager;
  Engine() {
    manager = std::make_unique<cs::Manager>(bus, nullptr, nullptr, kelmoria::fuzz::QuietLogger(),
                                            "1.0.0");
    (void)manager->Register(std::make_shared<RecordHandler>("fuzz.record", R"({"type":"object"})"));
    (void)manager->Register(std::make_shared<RecordHandler>(
        "fuzz.report", R"({"type":"object","x-management-mode":"report_only"})"));
    (void)manager->Initialize();
  }
};

Engine& TheEngine() {
  static Engine* engine = new Engine();
  return *engine;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelmoria::fuzz::SilenceDefaultLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static uint64_t version = 0;
  const int mode = data[0] & 3;
  const bool report_only = (data[0] & 4) != 0;
  std::string_view rest = kelmoria::fuzz::AsText(data + 1, size - 1);

  std::string payload;
  if (mode == 0) {
    payload = std::string(rest);
  } else {
    kelmoria::config::v1::ConfigSyncPush push;
    push.set_config_type(report_only ? "fuzz.report" : "fuzz.record");
    push.set_version(++version);
    push.set_desired_config(std::string(rest));
    if (mode == 2) {
      if (auto hash = cs::ComputeHash(rest)) push.set_content_hash(*hash);
    }
    push.set_force(mode == 3);
    payload = push.SerializeAsString();
  }
  Engine& engine = TheEngine();
  const int before = engine.bus->published.load();
  engine.manager->HandlePush("fuzz.record", payload);
  if (engine.bus->published.load() - before != 1)
    kelmoria::fuzz::Fail("a push was not answered exactly once");
  return 0;
}
