// The configuration-sync engine's contracts bound to the core: CoreBus is
// the engine's Bus over the core's MessageBus, with one receive task per
// subscription, and NewDBStore binds a configuration-store client to the
// "database" plugin's "database.v1.config" exchange.
//
// CoreBus threads: Publish, Subscribe and Close may be called from any task.
// Each subscription's callback runs on that subscription's own receive task,
// one frame after the other; callbacks of different subscriptions run at
// the same time. Close must not be called from inside a callback of the
// same bridge (it waits for the task that is calling it).
#ifndef KELMORIA_CONFIGBRIDGE_CORE_BUS_H_
#define KELMORIA_CONFIGBRIDGE_CORE_BUS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/bus_socket.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/message_bus.h"
#include "core/mutex.h"
#include "logging/logger.h"
#include "sdk/configstore/config_store.h"
#include "sdk/configsync/contracts.h"

namespace kelmoria::configbridge {

// Each store request is bounded by this, for the send and for the reply.
inline constexpr std::chrono::seconds kStoreTimeout{5};
// The pause after a receive error. Receives wait with no deadline; Close
// closes the sockets, which ends them.
inline constexpr std::chrono::seconds kReceiveErrorPause{1};

// A published frame's topic and payload.
struct BusMessage {
  std::string topic;
  std::string payload;
  // The envelope's source; the engine never sees it, the bridge's source
  // check reads it.
  std::string source;
};

// Splits "<topic>\n<envelope>" at the first newline and decodes the
// envelope: "malformed bus frame (len=N, no topic separator)" or "decode bus
// envelope: <cause>".
core::Result<BusMessage> DecodeBusMessage(std::string_view frame);

class CoreBus final : public configsync::Bus {
 public:
  struct Options {
    // Paces the pause after a receive error.
    core::Clock* clock = &core::RealClock();
    // Frames whose envelope source this refuses are dropped with the
    // degradation line "configuration bus message rejected"; empty accepts
    // every source.
    std::function<bool(std::string_view source)> accept_source;
  };

  // `bus` must outlive the bridge. Everything published carries `source`.
  CoreBus(core::MessageBus& bus, std::string source, const logging::Logger& logger,
          Options options);
  ~CoreBus() override;
  CoreBus(const CoreBus&) = delete;
  CoreBus& operator=(const CoreBus&) = delete;

  // Publishes with the bridge's source and `headers` as metadata; works
  // after Close too.
  core::Error Publish(const std::string& exchange, const std::string& topic,
                      std::string_view payload, const Headers& headers) override;
  // One byte-prefix subscription to `topic` with its receive task;
  // "configbridge bus is closed" after Close.
  core::Error Subscribe(const std::string& exchange, const std::string& topic,
                        Callback callback) override;
  // Ends every subscription and waits for their tasks; idempotent.
  void Close();

 private:
  void Receive(std::stop_token stop, std::string exchange, core::BusSocketPtr socket,
               Callback callback);
  void Reject(const std::string& exchange, std::string_view reason, std::string_view action,
              std::string_view detail, const core::Error& err);

  core::MessageBus& bus_;
  const std::string source_;  // of everything published
  const logging::Logger logger_;
  const Options options_;
  std::stop_source stop_;  // raised by Close; every receive task watches it

  core::Mutex mu_;  // never held across a bus call or a join
  // Of the live subscriptions, closed by Close.
  std::vector<core::BusSocketPtr> sockets_ KELMORIA_GUARDED_BY(mu_);
  std::vector<std::jthread> tasks_ KELMORIA_GUARDED_BY(mu_);  // one receive task per subscription
  bool stopped_ KELMORIA_GUARDED_BY(mu_) = false;             // set by Close, for good
};

std::unique_ptr<CoreBus> NewCoreBus(core::MessageBus& bus, std::string source,
                                    const logging::Logger& logger, CoreBus::Options options = {});

// Accepts the sources that are instances of `plugin_name` ("<name>.<id>").
std::function<bool(std::string_view)> FromPluginInstances(std::string plugin_name);

// A store client whose every call is a request on "database.v1.config"
// with the store method as method, `caller_name` as source, no metadata and
// a 5 s timeout; the reply metadata is dropped. `bus` must outlive it.
std::shared_ptr<sdk::ConfigStore> NewDBStore(core::MessageBus& bus, std::string caller_name);

}  // namespace kelmoria::configbridge

#endif  // KELMORIA_CONFIGBRIDGE_CORE_BUS_H_
