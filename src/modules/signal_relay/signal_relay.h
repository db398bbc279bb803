// SignalRelayModule: the built-in module "agent-core:signal-relay".
//
// Plugins publish signals (small events meant for the backend) on
// "signal.v1.events" under any topic. The relay subscribes to all of them
// and forwards each accepted one as a SignalRelayRequest, the request
// "/kelmoria.v1.SignalService/Relay" on "api.v1.rpc" (served by the
// api-gateway plugin). It never queues: a signal over its source's token
// bucket, from a 257th distinct source, with an oversized payload or too
// much metadata, or arriving while all forwarding slots are busy is dropped
// at once. Forwarding is best effort, never retried, never reported back.
//
// Ownership: the module owns its subscription, its two loops and its
// forward tasks; Stop ends the loops and waits for every forward in flight
// (each bounded by its request time-out). Thread safety: Start and Stop are
// called from the module controller's task; everything else runs on the
// module's own tasks.
#ifndef KELMORIA_MODULES_SIGNAL_RELAY_SIGNAL_RELAY_H_
#define KELMORIA_MODULES_SIGNAL_RELAY_SIGNAL_RELAY_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bus/v1/envelope.h"
#include "bus/v1/listener.h"
#include "core/bus_socket.h"
#include "core/clock.h"
#include "core/module.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "logging/logger.h"

namespace kelmoria::modules::signal_relay {

inline constexpr char kModuleName[] = "agent-core:signal-relay";
inline constexpr char kSignalExchange[] = "signal.v1.events";
inline constexpr char kBackendExchange[] = "api.v1.rpc";
inline constexpr char kRelayMethod[] = "/kelmoria.v1.SignalService/Relay";

inline constexpr double kBucketCapacity = 10;   // tokens; a new bucket starts full
inline constexpr double kRefillPerSecond = 10;  // continuous
inline constexpr size_t kMaxSources = 256;      // buckets tracked at once
inline constexpr size_t kMaxPayloadBytes = 65536;
inline constexpr size_t kMaxMetadataEntries = 32;
inline constexpr int kMaxInFlight = 32;  // forwards running at once

// Timings, fixed in production; tests drive them with a fake clock or
// shorten the request time-out.
struct Settings {
  // Token buckets, idle clean-up, log throttles and the loops' pauses.
  core::Clock* clock = &core::RealClock();
  std::chrono::nanoseconds forward_timeout = std::chrono::seconds(2);
  std::chrono::nanoseconds recv_error_pause = std::chrono::milliseconds(100);
  std::chrono::nanoseconds cleanup_period = std::chrono::seconds(60);
  std::chrono::nanoseconds bucket_idle = std::chrono::seconds(300);
  std::chrono::nanoseconds drop_log_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds forward_warn_interval = std::chrono::seconds(30);
};

class SignalRelayModule final : public core::Module {
 public:
  explicit SignalRelayModule(Settings settings = {});
  ~SignalRelayModule() override;
  SignalRelayModule(const SignalRelayModule&) = delete;
  SignalRelayModule& operator=(const SignalRelayModule&) = delete;

  std::string Name() const override { return kModuleName; }
  // Only the bus is used. Fails with "subscribe to %s: %w" or "configure
  // signal subscription socket: %w"; nothing runs then.
  core::Error Start(const core::Context& ctx, const std::string& name,
                    std::shared_ptr<core::MessageBus> bus,
                    std::shared_ptr<const core::AgentConfigInterface> config,
                    std::shared_ptr<core::RpcManagerInterface> rpc) override;
  // Once; returns after the loops and every forward in flight have ended.
  // Afterwards no forward can start. Always succeeds.
  core::Error Stop() override;

 private:
  using MonoTime = core::Clock::MonoTime;

  struct TokenBucket {
    double tokens = kBucketCapacity;
    MonoTime last_fill{};
    MonoTime last_seen{};
    std::optional<MonoTime> last_drop_log;
  };

  void CleanupLoop(std::stop_token stop, MonoTime origin);
  void HandleFrame(const std::string& frame);
  bool AllowSignal(const std::string& source);
  void LogRateLimitDrop(const std::string& source, const std::string& topic);
  void ForwardToBackend(const std::string& topic, const bus::v1::Envelope& envelope);
  bool ShouldWarnForwardFailure();
  void StartForwardTask(std::string topic, bus::v1::Envelope envelope);
  void JoinFinishedTasks();

  const Settings settings_;
  core::Clock& clock_;
  const logging::Logger log_;

  // Guards socket_, stopped_ and the loop handles. Held by Stop
  // throughout, never by the loops.
  core::Mutex life_mu_ KELMORIA_ACQUIRED_BEFORE(tasks_mu_);
  bool stopped_ KELMORIA_GUARDED_BY(life_mu_) = false;
  // Written under life_mu_ before the loops start; the forwards read it
  // without the lock, which Stop holds while it waits for them.
  std::shared_ptr<core::MessageBus> bus_;
  core::BusSocketPtr socket_ KELMORIA_GUARDED_BY(life_mu_);
  // Holds no thread while no signal comes.
  bus::v1::Listener relay_ KELMORIA_GUARDED_BY(life_mu_);
  std::jthread cleanup_loop_ KELMORIA_GUARDED_BY(life_mu_);

  // Forwarding slots: a forward holds one while it runs; Stop takes all.
  std::counting_semaphore<kMaxInFlight> slots_{kMaxInFlight};

  // Guards tokens_ and last_forward_fail_log_; held for updates only, never
  // across a receive, an encoding or a request.
  core::Mutex mu_;
  std::map<std::string, TokenBucket> tokens_ KELMORIA_GUARDED_BY(mu_);
  std::optional<MonoTime> last_forward_fail_log_ KELMORIA_GUARDED_BY(mu_);

  // Never held together with mu_.
  core::Mutex tasks_mu_;
  std::map<uint64_t, std::jthread> forward_tasks_ KELMORIA_GUARDED_BY(tasks_mu_);
  // Ended tasks waiting to be joined.
  std::vector<uint64_t> finished_ KELMORIA_GUARDED_BY(tasks_mu_);
  uint64_t next_task_id_ KELMORIA_GUARDED_BY(tasks_mu_) = 0;
};

}  // namespace kelmoria::modules::signal_relay

#endif  // KELMORIA_MODULES_SIGNAL_RELAY_SIGNAL_RELAY_H_
