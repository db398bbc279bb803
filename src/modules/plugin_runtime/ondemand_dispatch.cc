#include "modules/plugin_runtime/ondemand_dispatch.h"

#include <utility>

#include "bus/saferecv/saferecv.h"
#include "bus/v1/envelope.h"
#include "logging/operational.h"
#include "logging/record.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

ReadinessWaiter::Options ReadinessOptions(const OnDemandDispatcher::Options& o) {
  ReadinessWaiter::Options r;
  r.timeout = o.ready_timeout;
  r.clock = o.clock;
  r.await_reachable = o.await_reachable;
  return r;
}

}  // namespace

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
      flights_(logger_),
      queue_(options.queue_capacity) {}

void OnDemandDispatcher::Start(core::TaskGroup& tasks) {
  tasks.Spawn([this](std::stop_token st) { ProcessMessages(st); });
  for (size_t i = 0; i < options_.workers; ++i) {
    tasks.Spawn([this](std::stop_token st) { RunWorker(st); });
  }
}

void OnDemandDispatcher::ProcessMessages(std::stop_token st) {
  // The workers finish what is queued and end once the loop is gone.
  struct CloseQueue {
    core::Channel<std::string>& queue;
    ~CloseQueue() { queue.Close(); }
  } close_queue{queue_};

  auto socket = bus_ ? bus_->Subscribe(kOnDemandExchange, {})
                     : core::Result<core::BusSocketPtr>(
                           core::Unexpected(core::Error("message bus is not initialized")));
  if (!socket) {
    logger_.Error("failed to subscribe to on-demand exchange", {logging::Err(socket.error())});
    return;
  }
  logger_.Debug("on-demand handler ready", {{"exchange", kOnDemandExchange}});
  if (core::Error err = (*socket)->SetRecvDeadline(options_.recv_deadline)) {
    logger_.Error("failed to set receive timeout", {logging::Err(err)});
    readiness_.CloseSocketNonBlocking(*socket);
    return;
  }
  auto stop_reason = [&]() -> const char* {
    if (module_stop_.IsClosed()) return "received stop signal, exiting message processing loop";
    if (module_ctx_.StopToken().stop_requested() || st.stop_requested()) {
      return "module context cancelled, exiting message processing loop";
    }
    return nullptr;
  };
  while (true) {
    if (const char* why = stop_reason()) {
      logger_.Debug(why);
      readiness_.CloseSocketNonBlocking(*socket);
      return;
    }
    auto frame = saferecv::Recv(**socket);
    if (!frame) {
      if (frame.error().Is(core::ErrRecvTimeout())) continue;
      if (stop_reason()) continue;  // ends at the top, as a stop does
      logger_.Error("error receiving message", {logging::Err(frame.error())});
      // A closed socket (the bus went away) fails every receive at once:
      // retrying would only spin.
      if (frame.error().Is(core::ErrSocketClosed())) return;
      continue;
    }
    if (queue_.TrySend(std::move(*frame)) != core::ChanStatus::kOk) {
      const uint64_t dropped = dropped_.fetch_add(1) + 1;
      logger_.Warn("on-demand message dropped",
                   {{"reason", "every on-demand worker is busy and the dispatch queue is full"},
                    {"action", "reduce the on-demand publishing rate or inspect slow plugins"},
                    {"workers", static_cast<int64_t>(options_.workers)},
                    {"queue_capacity", static_cast<int64_t>(options_.queue_capacity)},
                    {"dropped_total", static_cast<int64_t>(dropped)}});
    }
  }
}

void OnDemandDispatcher::RunWorker(std::stop_token st) {
  while (auto frame = queue_.Recv(st)) HandleMessage(*frame);
}

void OnDemandDispatcher::HandleMessage(std::string_view frame) {
  auto parts = bus::v1::SplitFrame(frame);
  if (!parts) {
    logger_.Warn("on-demand message rejected",
                 {{"reason", "message framing separator is missing"},
                  {"action", "inspect the on-demand message publisher"},
                  {"message_length", static_cast<int64_t>(frame.size())}});
    return;
  }
  const std::string topic(parts->topic);
  auto envelope = bus::v1::DecodeEnvelope(parts->envelope);
  if (!envelope) {
    logging::LogDegradation(logger_, "on-demand message rejected", "message envelope is invalid",
                            "inspect the on-demand message publisher",
                            "failed to parse on-demand message envelope", envelope.error(),
                            {{"topic", topic},
                             {"envelope_size", static_cast<int64_t>(parts->envelope.size())}});
    return;
  }
  auto route = ParseTopic(topic);
  if (!route) {
    logging::LogDegradation(logger_, "on-demand message rejected", "message topic is invalid",
                            "inspect the on-demand message publisher",
                            "failed to parse on-demand message topic", route.error(),
                            {{"topic", topic}});
    return;
  }
  logger_.Debug("routing message",
                {{"topic", topic},
                 {"plugin", route->plugin_name},
                 {"exchange", route->exchange},
                 {"method", route->method},
                 {"payload_size", static_cast<int64_t>(envelope->payload.size())},
                 {"envelope_size", static_cast<int64_t>(parts->envelope.size())}});
  if (core::Error err = EnsurePluginRunning(route->plugin_name)) {
    logger_.Error("failed to ensure plugin is running",
                  {{"plugin", route->plugin_name}, logging::Err(err)});
    return;
  }
  core::Metadata metadata =
      ForwardMetadata(envelope->metadata, topic, envelope->source, envelope->timestamp);
  if (core::Error err = ForwardCommand(*route, envelope->payload, std::move(metadata))) {
    logger_.Error("failed to forward command",
                  {{"plugin", route->plugin_name}, {"method", route->method}, logging::Err(err)});
    return;
  }
  logger_.Debug("successfully routed and forwarded message",
                {{"plugin", route->plugin_name}, {"method", route->method}});
}

core::Error OnDemandDispatcher::EnsurePluginRunning(const std::string& plugin) {
  return flights_.Ensure(
      plugin, [&] { return hooks_.routable(plugin); },
      [&] { return StartAndAwaitReady(plugin); });
}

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
  if (!id || id->empty()) {
    readiness_.CloseSocketNonBlocking(*socket);
    return id ? core::Error() : id.error();
  }
  core::Error not_ready = readiness_.WaitOnSocket(*socket, *id);
  readiness_.CloseSocketNonBlocking(*socket);
  if (!not_ready) return core::Error();
  logger_.Error("plugin registered but failed to become ready, stopping instance",
                {{"plugin", plugin}, {"instance_id", *id}, logging::Err(not_ready)});
  if (core::Error err = hooks_.stop(*id, kNotReadyStopReason)) {
    logging::LogDegradation(logger_, "not-ready plugin cleanup incomplete",
                            "plugin instance could not be stopped after readiness failure",
                            "inspect the plugin process and stop it if it remains active",
                            "failed to stop not-ready plugin instance", err,
                            {{"plugin", plugin}, {"instance_id", *id}});
  }
  return not_ready;
}

core::Error OnDemandDispatcher::ForwardCommand(const PluginRoute& route, std::string_view payload,
                                               core::Metadata metadata) {
  if (!bus_) return core::Error("message bus is not initialized");
  core::RpcResult reply = bus_->Request(route.exchange, route.method, kRouterModule,
                                        std::move(metadata), payload, options_.forward_timeout);
  if (reply.error) {
    return core::Wrapf(reply.error, "failed to forward to {}.{}", route.exchange, route.method);
  }
  return core::Error();
}

}  // namespace kelmoria::modules::plugin_runtime
