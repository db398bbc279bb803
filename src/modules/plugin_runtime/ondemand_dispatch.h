// OnDemandDispatcher: the runtime's receiver of "api.v1.ondemand". Each
// command names a method and a plugin in its topic; the dispatcher makes
// sure a routable instance of that plugin exists (one start per name for
// any number of concurrent commands, then a readiness wait), and forwards
// the payload as a request on the plugin's control exchange with the
// router's metadata. Nothing is answered to the sender and nothing retried.
//
// Commands wait in a queue of their plugin and are delivered by a task of
// that plugin, one at a time in the order received; the task ends when the
// queue is empty. A plugin that is slow to start, never becomes ready or
// answers slowly thus holds up only its own commands. Both the commands
// waiting per plugin and the plugins with commands waiting are bounded; a
// command beyond either bound is refused with a WARN naming its plugin and
// topic, and counted. Commands that waited while their plugin's start ran
// share that start's outcome: a failed start drops them all.
//
// The readiness wait subscribes to every instance's ready topics before the
// start, so a plugin that announces readiness while its start is still
// returning is not missed.
//
// Ownership: the runtime owns the dispatcher and hands it the task group
// its loop and plugin tasks run on; the group must be joined before the
// dispatcher goes. The hooks reach the runtime and must stay valid as long.
// Threads: the receive loop, plus one task per plugin with commands waiting
// or in hand (at most `max_busy_plugins`); none while idle but the loop.
// HandleMessage and EnsurePluginRunning may run on any number of tasks at
// once; no lock of the dispatcher is held while starting, waiting or
// forwarding.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_ONDEMAND_DISPATCH_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_ONDEMAND_DISPATCH_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "bus/v1/envelope.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/keyed_mutex.h"
#include "core/message_bus.h"
#include "core/mutex.h"
#include "core/signal.h"
#include "core/task_group.h"
#include "logging/logger.h"
#include "modules/plugin_runtime/ondemand.h"
#include "modules/plugin_runtime/readiness.h"

namespace kelmoria::modules::plugin_runtime {

// The stop reason of an instance that registered but did not become ready.
inline constexpr char kNotReadyStopReason[] = "error";

// What became of the frames the dispatcher received, by outcome. Each count
// only rises, and rises after its outcome was logged.
struct OnDemandCounts {
  uint64_t rejected = 0;        // refused by the frame, envelope or topic check
  uint64_t dropped = 0;         // refused by the per-plugin or the busy-plugin bound
  uint64_t not_started = 0;     // commands given up: no routable instance could be had
  uint64_t forward_failed = 0;  // commands whose forward to the plugin failed
  uint64_t forwarded = 0;       // commands the plugin accepted
};

// One received command that passed the frame, envelope and topic checks.
struct OnDemandCommand {
  std::string topic;
  PluginRoute route;
  bus::v1::Envelope envelope;
  size_t envelope_size = 0;
};

// The commands waiting for each plugin. A plugin is present from its first
// waiting command until its task finds the queue empty, so "present" means
// "its task runs": Push tells the caller when a task must be started.
// Thread-safe; the lock is taken alone and held only for the queue update.
class PluginCommandQueues {
 public:
  enum class Admission {
    kQueued,          // behind others, or taken by the running task
    kQueuedFirst,     // the plugin had no task: the caller starts one
    kPluginFull,      // `per_plugin` commands already wait for the plugin
    kTooManyPlugins,  // `max_plugins` plugins already have commands
  };
  PluginCommandQueues(size_t per_plugin, size_t max_plugins)
      : per_plugin_(per_plugin), max_plugins_(max_plugins) {}
  PluginCommandQueues(const PluginCommandQueues&) = delete;
  PluginCommandQueues& operator=(const PluginCommandQueues&) = delete;

  // Queues the command unless a bound refuses it (the command is then left
  // untouched in `command`).
  Admission Push(OnDemandCommand& command);
  // The plugin's next command. Nothing once its queue is empty: the plugin
  // is then no longer present and its task must end.
  std::optional<OnDemandCommand> Pop(const std::string& plugin);
  // Every command waiting for the plugin; the plugin stays present.
  std::deque<OnDemandCommand> TakeAll(const std::string& plugin);

 private:
  const size_t per_plugin_;
  const size_t max_plugins_;
  core::Mutex mu_;  // guards waiting_
  // Plugin name -> commands not yet taken by its task.
  std::map<std::string, std::deque<OnDemandCommand>> waiting_ KELMORIA_GUARDED_BY(mu_);
};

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
    // Commands waiting for one plugin (besides the one its task holds).
    size_t plugin_queue_capacity = 128;
    // Plugins with commands waiting or in hand, each with its own task.
    size_t max_busy_plugins = 32;
    std::chrono::nanoseconds ready_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds forward_timeout = std::chrono::seconds(10);
    // The readiness bound runs on it; must outlive the dispatcher.
    core::Clock* clock = &core::RealClock();
    // After readiness, waits (within the bound) until the instance can be
    // reached, so the forward does not race its RPC stream; null: none.
    std::function<void(const std::string& instance_id, core::Clock::MonoTime deadline)>
        await_reachable;
    // The per-name locks that the owner's other starts take too: the
    // concurrent commands for one plugin share one start through it
    // (KeyedMutex::Share). Null: the dispatcher's own. Must outlive it.
    core::KeyedMutex* start_keys = nullptr;
  };

  OnDemandDispatcher(std::shared_ptr<core::MessageBus> bus, core::Context module_ctx,
                     core::Signal module_stop, Hooks hooks, logging::Logger logger,
                     Options options);
  OnDemandDispatcher(const OnDemandDispatcher&) = delete;
  OnDemandDispatcher& operator=(const OnDemandDispatcher&) = delete;

  // Subscribes to "api.v1.ondemand" (so a command published once this has
  // returned is received) and starts the receive loop on `tasks`, where the
  // plugins' tasks run too. A failed subscription is logged and starts no
  // loop. The loop ends on the module's stop or the end of its context (within
  // one receive deadline), or when the subscription fails. A plugin's task
  // finishes the command it holds; from the module's stop on it drops what
  // still waits.
  void Start(core::TaskGroup& tasks);

  // One frame ("<topic>\n<envelope>"), handled on the calling task; every
  // outcome is logged.
  void HandleMessage(std::string_view frame);

  // No error once a routable instance of the plugin exists; starts it when
  // none does, sharing a start already in flight.
  core::Error EnsurePluginRunning(const std::string& plugin);

  OnDemandCounts Counts() const;

 private:
  void ProcessMessages(const core::BusSocketPtr& socket, std::stop_token st);
  // Checks a frame; a refused one is logged and gives nothing.
  std::optional<OnDemandCommand> ParseFrame(std::string_view frame);
  // Queues a received command, starting its plugin's task when it has none.
  void Admit(OnDemandCommand command);
  // A plugin's task: delivers its commands in order until none waits.
  void RunPlugin(const std::string& plugin, std::stop_token st);
  bool Stopping(const std::stop_token& st) const;
  void LogRouting(const OnDemandCommand& command);
  // Ensures the plugin runs and forwards; a failed ensure drops whatever
  // else waited for the plugin meanwhile (`queued`: the plugin's queue).
  void Deliver(const OnDemandCommand& command, bool queued);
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
  core::KeyedMutex own_keys_;
  core::KeyedMutex& start_keys_;
  PluginCommandQueues queues_;
  // Set by Start; the plugins' tasks run on it.
  core::TaskGroup* tasks_ = nullptr;
  std::atomic<uint64_t> rejected_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> not_started_{0};
  std::atomic<uint64_t> forward_failed_{0};
  std::atomic<uint64_t> forwarded_{0};
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_ONDEMAND_DISPATCH_H_
