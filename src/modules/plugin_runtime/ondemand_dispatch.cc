/*
 * Takes on-demand frames from the bus and turns each accepted one into a request on its plugin's
 * control exchange. The receive loop parses and admits; a command whose plugin has no queue entry
 * gets a task spawned, which pops and delivers until the queue is empty. Delivery first makes sure
 * an instance is routable, starting one and waiting for its readiness if not, then forwards. Loop
 * and task share the queue entry, which exists from the first push until the pop that finds
 * nothing. Start must precede any admission, since it sets the task group.
 */
#include "modules/plugin_runtime/ondemand_dispatch.h"

#include <chrono>
#include <stop_token>
#include <utility>

#include "bus/saferecv/saferecv.h"
#include "logging/operational.h"
#include "logging/record.h"
#include "plugincontrol/names.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

// Passes on only the bound, its clock and the reachability hook; the bus, context, stop signal and
// logger reach the waiter straight from the constructor.
ReadinessWaiter::Options ReadinessOptions(const OnDemandDispatcher::Options& o) {
  ReadinessWaiter::Options r;
  r.timeout = o.ready_timeout;
  r.clock = o.clock;
  r.await_reachable = o.await_reachable;
  return r;
}

constexpr char kRefusedAction[] = "reduce the on-demand publishing rate or inspect slow plugins";

}  // namespace

// Push and Pop decide under the same lock, so a command either joins an entry whose task will
// still look at it, or finds no entry and makes the caller start a task. Without that, a command
// could land in a queue just as its task ends.
PluginCommandQueues::Admission PluginCommandQueues::Push(OnDemandCommand& command) {
  core::MutexLock lock(mu_);
  auto it = waiting_.find(command.route.plugin_name);
  if (it == waiting_.end()) {
    // This bound applies only to a plugin not yet present. With a limit of 32 and 32 entries, a
    // command for another plugin is refused, while the 32 may still add to their own queues.
    if (waiting_.size() >= max_plugins_) return Admission::kTooManyPlugins;
    waiting_[command.route.plugin_name].push_back(std::move(command));
    return Admission::kQueuedFirst;
  }
  // The command being delivered has already left the deque: with a capacity of 128, one in hand
  // and 128 waiting, the next is refused.
  if (it->second.size() >= per_plugin_) return Admission::kPluginFull;
  it->second.push_back(std::move(command));
  return Admission::kQueued;
}

std::optional<OnDemandCommand> PluginCommandQueues::Pop(const std::string& plugin) {
  core::MutexLock lock(mu_);
  auto it = waiting_.find(plugin);
  if (it == waiting_.end()) return std::nullopt;
  // The entry goes one Pop after the last command was handed out, not with it. Until then the
  // empty deque keeps the plugin present, so a command that arrives during that last delivery
  // joins the running task instead of starting a second one, which would break the order.
  if (it->second.empty()) {
    waiting_.erase(it);
    return std::nullopt;
  }
  OnDemandCommand next = std::move(it->second.front());
  it->second.pop_front();
  return next;
}

std::deque<OnDemandCommand> PluginCommandQueues::TakeAll(const std::string& plugin) {
  core::MutexLock lock(mu_);
  auto it = waiting_.find(plugin);
  if (it == waiting_.end()) return {};
  // Swaps in an empty deque rather than erasing: the running task still relies on the entry and
  // removes it with its next Pop.
  return std::exchange(it->second, {});
}

// The waiter is built from the members because the parameters have been moved from by then; those
// members must therefore stay declared before readiness_.
OnDemandDispatcher::OnDemandDispatcher(std::shared_ptr<core::MessageBus> bus,
                                       core::Context module_ctx, core::Signal module_stop,
                                       Hooks hooks, logging::Logger logger, Options options)
    : bus_(std::move(bus)),
      module_ctx_(std::move(module_ctx)),
      module_stop_(std::move(module_stop)),
      hooks_(std::move(hooks)),
      logger_(std::move(logger)),
      options_(options),
      readiness_(bus_, module_ctx_, module_stop_, logger_, ReadinessOptions(options)),
      start_keys_(options.start_keys ? *options.start_keys : own_keys_),
      queues_(options.plugin_queue_capacity, options.max_busy_plugins) {}

void OnDemandDispatcher::Start(core::TaskGroup& tasks) {
  // Set before the loop is spawned, because Admit uses it from the loop as soon as a first frame
  // arrives.
  tasks_ = &tasks;
  // A missing bus is turned into an ordinary subscription error, so both cases end in the same log
  // line and without a loop.
  auto socket = bus_ ? bus_->Subscribe(kOnDemandExchange, {})
                     : core::Result<core::BusSocketPtr>(
                           core::Unexpected(core::Error("message bus is not initialized")));
  if (!socket) {
    logger_.Error("failed to subscribe to on-demand exchange", {logging::Err(socket.error())});
    return;
  }
  logger_.Debug("on-demand handler ready", {{"exchange", kOnDemandExchange}});
  // The lambda holds its own copy of the socket pointer, which keeps the socket alive after this
  // call returns. If no task starts, nothing else would close the subscription, so the failure
  // branch does.
  if (core::Error err = tasks.Spawn("ondemand-recv", [this, socket = *socket](std::stop_token st) {
        ProcessMessages(socket, st);
      })) {
    logger_.Error("failed to start on-demand handler", {logging::Err(err)});
    (void)(*socket)->Close();
  }
}

OnDemandCounts OnDemandDispatcher::Counts() const {
  // Five separate loads, not one snapshot: commands that finish in between can show in one count
  // and not yet in another.
  return {.rejected = rejected_.load(),
          .dropped = dropped_.load(),
          .not_started = not_started_.load(),
          .forward_failed = forward_failed_.load(),
          .forwarded = forwarded_.load()};
}

bool OnDemandDispatcher::Stopping(const std::stop_token& st) const {
  return module_stop_.IsClosed() || module_ctx_.StopToken().stop_requested() || st.stop_requested();
}

void OnDemandDispatcher::ProcessMessages(const core::BusSocketPtr& socket, std::stop_token st) {
  // No deadline: each of the three stops closes the socket, which ends the
  // receive under way.
  if (core::Error err = socket->SetRecvDeadline(std::chrono::nanoseconds::zero())) {
    logger_.Error("failed to set receive timeout", {logging::Err(err)});
    readiness_.CloseSocketNonBlocking(socket);
    return;
  }
  auto close = [this, s = socket] { readiness_.CloseSocketNonBlocking(s); };
  // A stop callback runs on the thread that requests the stop, or right here if the stop was
  // already requested, so it must not block. Its destructor waits for a run under way on another
  // thread, so the loop does not return while a callback still uses the dispatcher.
  std::stop_callback on_signal(module_stop_.Token(), close);
  std::stop_callback on_ctx(module_ctx_.StopToken(), close);
  std::stop_callback on_task(st, close);
  auto stop_reason = [&]() -> const char* {
    if (module_stop_.IsClosed()) return "received stop signal, exiting message processing loop";
    if (module_ctx_.StopToken().stop_requested() || st.stop_requested()) {
      return "module context cancelled, exiting message processing loop";
    }
    return nullptr;
  };
  while (true) {
    // Tested before each receive, so a stop that came while a frame was being admitted is seen
    // without waiting for another frame.
    if (const char* why = stop_reason()) {
      logger_.Debug(why);
      readiness_.CloseSocketNonBlocking(socket);
      return;
    }
    auto frame = saferecv::Recv(*socket);
    if (!frame) {
      if (stop_reason()) continue;  // ends at the top, as a stop does
      logger_.Error("error receiving message", {logging::Err(frame.error())});
      // A closed socket (the bus went away) fails every receive at once:
      // retrying would only spin.
      if (frame.error().Is(core::ErrSocketClosed())) return;
      // Other receive errors do not end the subscription: the loop logs them and goes on with the
      // next frame.
      continue;
    }
    // Checked here, not on the plugin's task: the plugin a command waits
    // for is known only from its topic.
    if (auto command = ParseFrame(*frame)) Admit(std::move(*command));
  }
}

void OnDemandDispatcher::Admit(OnDemandCommand command) {
  // Copied first, since an accepting Push moves the command away, while the log lines and the
  // task's lambda still need both strings.
  const std::string plugin = command.route.plugin_name;
  const std::string topic = command.topic;
  switch (queues_.Push(command)) {
    case PluginCommandQueues::Admission::kQueued:
      return;
    case PluginCommandQueues::Admission::kQueuedFirst:
      if (core::Error err = tasks_->Spawn(
              "ondemand-run", [this, plugin](std::stop_token st) { RunPlugin(plugin, st); })) {
        // No task will take the queue: empty it, so the plugin is not left
        // counted as busy with nobody to deliver.
        const size_t lost = queues_.TakeAll(plugin).size();
        // TakeAll leaves the entry behind with an empty queue, and this Pop erases it. Only the
        // receive loop pushes, so nothing can slip in between the two calls, and the plugin's next
        // command tries again to start a task.
        queues_.Pop(plugin);
        dropped_.fetch_add(lost);
        logger_.Error("on-demand message dropped",
                      {{"reason", "no task could be started for the plugin's commands"},
                       {"action", kRefusedAction},
                       {"plugin", plugin},
                       {"topic", topic},
                       logging::Err(err)});
      }
      return;
    case PluginCommandQueues::Admission::kPluginFull: {
      // fetch_add returns the count before the addition; the added 1 makes the logged total
      // include this command, so 4 earlier drops give 5.
      const uint64_t dropped = dropped_.fetch_add(1) + 1;
      logger_.Warn("on-demand message dropped",
                   {{"reason", "the plugin's on-demand queue is full"},
                    {"action", kRefusedAction},
                    {"plugin", plugin},
                    {"topic", topic},
                    {"queue_capacity", static_cast<int64_t>(options_.plugin_queue_capacity)},
                    {"dropped_total", static_cast<int64_t>(dropped)}});
      return;
    }
    case PluginCommandQueues::Admission::kTooManyPlugins: {
      const uint64_t dropped = dropped_.fetch_add(1) + 1;
      logger_.Warn("on-demand message dropped",
                   {{"reason", "too many plugins have on-demand commands waiting"},
                    {"action", kRefusedAction},
                    {"plugin", plugin},
                    {"topic", topic},
                    {"plugin_limit", static_cast<int64_t>(options_.max_busy_plugins)},
                    {"dropped_total", static_cast<int64_t>(dropped)}});
      return;
    }
  }
}

void OnDemandDispatcher::RunPlugin(const std::string& plugin, std::stop_token st) {
  int64_t dropped_at_stop = 0;
  // Pop runs to the empty queue even when stopping, so that the plugin is
  // no longer counted as busy once this task ends.
  while (auto command = queues_.Pop(plugin)) {
    if (Stopping(st)) {
      ++dropped_at_stop;
      continue;
    }
    Deliver(*command, /*queued=*/true);
  }
  // These commands appear in this one line only; they are not added to the `dropped` count.
  if (dropped_at_stop > 0) {
    logger_.Debug("on-demand commands dropped at stop",
                  {{"plugin", plugin}, {"count", dropped_at_stop}});
  }
}

// The checks run in the order separator, envelope, topic, and the first failure returns, so a
// frame with several defects is logged and counted as rejected once.
std::optional<OnDemandCommand> OnDemandDispatcher::ParseFrame(std::string_view frame) {
  auto parts = bus::v1::SplitFrame(frame);
  if (!parts) {
    logger_.Warn("on-demand message rejected",
                 {{"reason", "message framing separator is missing"},
                  {"action", "inspect the on-demand message publisher"},
                  {"message_length", static_cast<int64_t>(frame.size())}});
    rejected_.fetch_add(1);
    return std::nullopt;
  }
  std::string topic(parts->topic);
  auto envelope = bus::v1::DecodeEnvelope(parts->envelope);
  if (!envelope) {
    logging::LogDegradation(
        logger_, "on-demand message rejected", "message envelope is invalid",
        "inspect the on-demand message publisher", "failed to parse on-demand message envelope",
        envelope.error(),
        {{"topic", topic}, {"envelope_size", static_cast<int64_t>(parts->envelope.size())}});
    rejected_.fetch_add(1);
    return std::nullopt;
  }
  auto route = ParseTopic(topic);
  if (!route) {
    logging::LogDegradation(logger_, "on-demand message rejected", "message topic is invalid",
                            "inspect the on-demand message publisher",
                            "failed to parse on-demand message topic", route.error(),
                            {{"topic", topic}});
    rejected_.fetch_add(1);
    return std::nullopt;
  }
  // The topic can be moved because the route holds its own strings, not views into it. The encoded
  // envelope's size is kept for LogRouting, which sees only the decoded envelope.
  return OnDemandCommand{std::move(topic), std::move(*route), std::move(*envelope),
                         parts->envelope.size()};
}

// Bypasses the queues: a failed start gives up this command alone, and concurrent calls for one
// plugin may forward at the same time, in no fixed order.
void OnDemandDispatcher::HandleMessage(std::string_view frame) {
  if (auto command = ParseFrame(frame)) Deliver(*command, /*queued=*/false);
}

void OnDemandDispatcher::LogRouting(const OnDemandCommand& command) {
  logger_.Debug("routing message",
                {{"topic", command.topic},
                 {"plugin", command.route.plugin_name},
                 {"exchange", command.route.exchange},
                 {"method", command.route.method},
                 {"payload_size", static_cast<int64_t>(command.envelope.payload.size())},
                 {"envelope_size", static_cast<int64_t>(command.envelope_size)}});
}

void OnDemandDispatcher::Deliver(const OnDemandCommand& command, bool queued) {
  const std::string& plugin = command.route.plugin_name;
  LogRouting(command);
  // An Error tests true when it holds a failure, so this branch is the failed start and falling
  // through means the plugin can be reached.
  if (core::Error err = EnsurePluginRunning(plugin)) {
    logger_.Error("failed to ensure plugin is running", {{"plugin", plugin}, logging::Err(err)});
    not_started_.fetch_add(1);
    if (!queued) return;
    // What queued up behind this command waited for the same start, as
    // concurrent commands wait on one start in flight: it shares the
    // outcome instead of paying a readiness wait each.
    for (const OnDemandCommand& waited : queues_.TakeAll(plugin)) {
      LogRouting(waited);
      logger_.Error("failed to ensure plugin is running", {{"plugin", plugin}, logging::Err(err)});
      // With one command in hand and four waiting, one failed start raises the count by 5.
      not_started_.fetch_add(1);
    }
    // The plugin's entry is still present, so a command pushed after TakeAll is found by the
    // task's next Pop and gets a start attempt of its own.
    return;
  }
  core::Metadata metadata = ForwardMetadata(command.envelope.metadata, command.topic,
                                            command.envelope.source, command.envelope.timestamp);
  if (core::Error err =
          ForwardCommand(command.route, command.envelope.payload, std::move(metadata))) {
    logger_.Error("failed to forward command",
                  {{"plugin", plugin}, {"method", command.route.method}, logging::Err(err)});
    forward_failed_.fetch_add(1);
    return;
  }
  logger_.Debug("successfully routed and forwarded message",
                {{"plugin", plugin}, {"method", command.route.method}});
  forwarded_.fetch_add(1);
}

core::Error OnDemandDispatcher::EnsurePluginRunning(const std::string& plugin) {
  // Commands for one plugin that arrive while its start runs share that
  // start's outcome instead of paying for one each.
  return start_keys_.Share(plugin, [&] {
    // The test sits inside the shared call, so for a plugin that already runs the call ends here,
    // without a subscription or a start.
    if (hooks_.routable(plugin)) return core::Error();
    return StartAndAwaitReady(plugin);
  });
}

// Every path after a successful subscription must close the socket: the failed or empty start does
// so at once, the others right after the wait and before any stop of the instance.
core::Error OnDemandDispatcher::StartAndAwaitReady(const std::string& plugin) {
  // Subscribed before the start: the ready event may be published before
  // the start has returned the instance's id.
  auto socket = readiness_.PreSubscribe();
  if (!socket) {
    logger_.Error("failed to subscribe to plugin events",
                  {{"plugin", plugin}, logging::Err(socket.error())});
    return core::Wrap(socket.error(), "failed to subscribe to plugin events");
  }
  auto id = hooks_.start(plugin);
  // Only a failed start passes on an error. An empty id counts as success, and the caller goes on
  // to forward the command.
  if (!id || id->empty()) {
    readiness_.CloseSocketNonBlocking(*socket);
    return id ? core::Error() : id.error();
  }
  core::Error not_ready = readiness_.WaitOnSocket(*socket, *id);
  readiness_.CloseSocketNonBlocking(*socket);
  if (!not_ready) return core::Error();
  logger_.Error("plugin registered but failed to become ready, stopping instance",
                {{"plugin", plugin}, {"instance_id", *id}, logging::Err(not_ready)});
  // A registered instance could pass the routable test, so leaving it running would let the next
  // command be forwarded to a plugin that never became ready.
  if (core::Error err = hooks_.stop(*id, kNotReadyStopReason)) {
    logging::LogDegradation(logger_, "not-ready plugin cleanup incomplete",
                            "plugin instance could not be stopped after readiness failure",
                            "inspect the plugin process and stop it if it remains active",
                            "failed to stop not-ready plugin instance", err,
                            {{"plugin", plugin}, {"instance_id", *id}});
  }
  // The readiness error is returned even when the stop failed as well; the stop's own error is
  // only logged, since it does not explain why the command was given up.
  return not_ready;
}

core::Error OnDemandDispatcher::ForwardCommand(const PluginRoute& route, std::string_view payload,
                                               core::Metadata metadata) {
  if (!bus_) return core::Error("message bus is not initialized");
  // The caller blocks here for the reply, with forward_timeout (10 seconds by default) as the
  // bound. For a queued command the caller is the plugin's task, so its next command waits too.
  core::RpcResult reply = bus_->Request(route.exchange, route.method, plugincontrol::kRuntimeModule,
                                        std::move(metadata), payload, options_.forward_timeout);
  if (reply.error) {
    // Names the full target, as in "failed to forward to billing.v1.control.reload", and keeps the
    // cause.
    return core::Wrapf(reply.error, "failed to forward to {}.{}", route.exchange, route.method);
  }
  // Success means only that the reply carried no error; anything else in it is ignored.
  return core::Error();
}

}  // namespace kelmoria::modules::plugin_runtime
