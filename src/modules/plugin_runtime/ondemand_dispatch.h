// OnDemandDispatcher: the runtime's receiver of "api.v1.ondemand". Each
// command names a method and a plugin in its topic; the dispatcher makes
// sure a routable instance of that plugin exists (one start per name for
// any number of concurrent commands, then a readiness wait), and forwards
// the payload as a request on the plugin's control exchange with the
// router's metadata. Nothing is answered to the sender and nothing retried.
//
// Frames are handled by a fixed pool of workers fed through a bounded
// queue: a flood beyond what the pool can take is dropped with a WARN and
// counted, so a publisher can never make the agent grow a thread per frame.
//
// The readiness wait subscribes to every instance's ready topics before the
// start, so a plugin that announces readiness while its start is still
// returning is not missed.
//
// Ownership: the runtime owns the dispatcher and hands it the task group
// its loop and workers run on; the group must be joined before the
// dispatcher goes. The hooks reach the runtime and must stay valid as long.
// Threads: HandleMessage and EnsurePluginRunning may run on any number of
// tasks at once; no lock of the dispatcher is held while starting, waiting
// or forwarding.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_ONDEMAND_DISPATCH_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_ONDEMAND_DISPATCH_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/message_bus.h"
#include "core/signal.h"
#include "core/task_group.h"
#include "logging/logger.h"
#include "modules/plugin_runtime/ondemand.h"
#include "modules/plugin_runtime/readiness.h"

namespace kelmoria::modules::plugin_runtime {

// The stop reason of an instance that registered but did not become ready.
inline constexpr char kNotReadyStopReason[] = "error";

class OnDemandDispatcher {
 public:
  struct Hooks {
    // A routable instance of the plugin is in the table (not draining,
    // RPC stream active, process alive).
    std::function<bool(const std::string& plugin)> routable;
    // Starts the plugin at its default version with the default restart
    // policy and waits for its registration: the new instance's id. An
    // empty id: another start of the name (a control start) ran first and
    // left a routable instance, so nothing was started and there is no
    // readiness to wait for.
    std::function<core::Result<std::string>(const std::string& plugin)> start;
    // Stops one instance with the given reason.
    std::function<core::Error(const std::string& instance_id, const std::string& reason)> stop;
  };
  struct Options {
    size_t workers = 16;
    size_t queue_capacity = 256;
    std::chrono::nanoseconds recv_deadline = std::chrono::milliseconds(100);
    std::chrono::nanoseconds ready_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds forward_timeout = std::chrono::seconds(10);
    // The readiness bound runs on it; must outlive the dispatcher.
    core::Clock* clock = &core::RealClock();
    // After readiness, waits (within the bound) until the instance can be
    // reached, so the forward does not race its RPC stream; null: none.
    std::function<void(const std::string& instance_id, core::Clock::MonoTime deadline)>
        await_reachable;
  };

  OnDemandDispatcher(std::shared_ptr<core::MessageBus> bus, core::Context module_ctx,
                     core::Signal module_stop, Hooks hooks, logging::Logger logger,
                     Options options);
  OnDemandDispatcher(const OnDemandDispatcher&) = delete;
  OnDemandDispatcher& operator=(const OnDemandDispatcher&) = delete;

  // Starts the receive loop and the workers on `tasks`. The loop ends on the
  // module's stop or the end of its context (within one receive deadline),
  // or when the subscription fails; the workers then finish what they hold.
  void Start(core::TaskGroup& tasks);

  // One frame ("<topic>\n<envelope>"), handled on the calling task; every
  // outcome is logged.
  void HandleMessage(std::string_view frame);

  // No error once a routable instance of the plugin exists; starts it when
  // none does, sharing a start already in flight.
  core::Error EnsurePluginRunning(const std::string& plugin);

  // Frames dropped because every worker was busy and the queue full.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  void ProcessMessages(std::stop_token st);
  void RunWorker(std::stop_token st);
  // The one start of a name: start, readiness wait, the not-ready stop.
  core::Error StartAndAwaitReady(const std::string& plugin);
  core::Error ForwardCommand(const PluginRoute& route, std::string_view payload,
                             core::Metadata metadata);

  const std::shared_ptr<core::MessageBus> bus_;
  const core::Context module_ctx_;
  const core::Signal module_stop_;
  const Hooks hooks_;
  const logging::Logger logger_;
  const Options options_;
  ReadinessWaiter readiness_;
  StartSingleFlight flights_;
  // Frames waiting for a worker; closed when the receive loop ends.
  core::Channel<std::string> queue_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_ONDEMAND_DISPATCH_H_
