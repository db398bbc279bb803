// ReadinessWaiter: waits for a plugin instance to announce that it is ready
// ("ready." + instance id on "plugin.v1.event") or that its start failed
// ("startfailed." + instance id), for at most 30 s on the injected clock.
// An announcement counts only from that instance or from the agent itself
// (plugincontrol/event_sender.h); any other sender's is logged and skipped.
// Ordered start subscribes to both prefixes before it starts a plugin
// (PreSubscribe, then WaitOnSocket), so an announcement made while the
// start is still running is not missed; on-demand starts can do the same.
//
// Each receive runs on a task of the waiter's own group and reports
// through a one-slot queue, so a wait ends at once on the module's stop or
// at its bound while a receive is still blocked. Receives wait with no
// deadline: the receive still blocked ends when the caller closes the
// socket (every wait is followed by that close), and its result is
// dropped. The group is joined when the waiter goes.
//
// Threads: any number of waits at once, from any task.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_READINESS_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_READINESS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/bus_socket.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/message_bus.h"
#include "core/signal.h"
#include "core/task_group.h"
#include "logging/logger.h"
#include "logging/operational.h"

namespace kelmoria::modules::plugin_runtime {

// Matched by identity by the callers that must tell the outcomes apart.
const core::Error& ErrPluginSignaledStartFailure();  // "plugin signaled start failure"
const core::Error& ErrModuleStopping();              // "module stopping"

class ReadinessWaiter {
 public:
  struct Options {
    std::chrono::nanoseconds timeout = std::chrono::seconds(30);
    // The 30 s bound runs on this clock; must outlive the waiter.
    core::Clock* clock = &core::RealClock();
    // Called once the instance announced readiness, before the wait
    // succeeds, with the wait's bound: returns when whoever reacts to the
    // readiness can reach the plugin (its RPC stream is admitted) or at the
    // bound. Null: readiness alone counts.
    std::function<void(const std::string& instance_id, core::Clock::MonoTime deadline)>
        await_reachable;
  };
  // `module_ctx` ending ends a wait as its bound does; `module_stop`
  // closing ends it with "module stopping".
  ReadinessWaiter(std::shared_ptr<core::MessageBus> bus, core::Context module_ctx,
                  core::Signal module_stop, logging::Logger logger, Options options);
  ~ReadinessWaiter();
  ReadinessWaiter(const ReadinessWaiter&) = delete;
  ReadinessWaiter& operator=(const ReadinessWaiter&) = delete;

  // A subscription to every instance's readiness topics.
  core::Result<core::BusSocketPtr> PreSubscribe();

  // Waits on an already subscribed socket, which it does not close. No
  // error: ready. Otherwise "plugin %s failed to start" (matching
  // ErrPluginSignaledStartFailure()), "module stopping",
  // "timeout waiting for plugin %s to become ready",
  // "interrupted while waiting for plugin ready" (the socket was closed) or
  // "failed to set recv deadline: %w".
  core::Error WaitOnSocket(const core::BusSocketPtr& socket, const std::string& instance_id);

  // Subscribes to exactly the instance's two topics, waits, closes.
  // "failed to subscribe to plugin events: %w" besides the above.
  core::Error WaitForPluginReady(const std::string& instance_id);

  // Closes the socket on a task of its own and returns at once.
  void CloseSocketNonBlocking(core::BusSocketPtr socket);

 private:
  const std::shared_ptr<core::MessageBus> bus_;
  const core::Context module_ctx_;
  const core::Signal module_stop_;
  const logging::Logger logger_;
  const Options options_;
  // Receives, bound timers and closes; last member, joined first.
  core::TaskGroup tasks_{logging::TaskStopReport(logger_)};
};

// The topic-interest log of a ready event's payload (logs only).
void LogTopicInterests(const logging::Logger& logger, const std::string& instance_id,
                       std::string_view payload);

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_READINESS_H_
