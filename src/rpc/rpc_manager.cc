/*
 * Routes requests from the message bus to the module or plugin that registered for their exchange
 * and method. Registration fills the handler tables and has the bus serve the exchange;
 * HandleBusRequest then looks the owner up and either calls the module's function or passes the
 * request to ForwardToPlugin. That sends it on the plugin's stream and waits on a pending entry,
 * which HandlePluginResponse, a cancellation or the deadline ends. The tables share one
 * reader-writer lock, which is not held while a handler runs, a send blocks or an answer is
 * awaited.
 */
#include "rpc/rpc_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/source_location.h"
#include "logging/logger.h"
#include "plugin/plugin.pb.h"

namespace kelmoria::rpc {

namespace {

using core::Error;
using core::Metadata;
using core::RpcRequest;
using core::RpcResult;
using logging::Attr;

logging::Logger& Log() {
  static auto* l = new logging::Logger(logging::NewModuleLogger("agent-core:rpc-manager"));
  return *l;
}

// Goes with the failures raised by this manager itself, to tell them apart from an error the
// handler returned.
Metadata InternalFailure() { return Metadata{{core::kMetaRpcErrorSource, "internal"}}; }

// One answer for a pending request: the plugin's own, or one made up
// because the plugin's stream went away first.
struct PluginResult {
  std::shared_ptr<const plugin::v1::RpcCall> call;
  // True only for the answer CancelPendingRequestsLocked makes up; ForwardToPlugin turns it into
  // ErrPluginGone() instead of a handler error.
  bool gone = false;
};

}  // namespace

// Shared by the waiting ForwardToPlugin and the pending table. A deliverer takes its own reference
// out of the table, so it can still write safely when the waiter has just given up.
struct RpcManager::RequestState {
  explicit RequestState(std::string plugin) : plugin_id(std::move(plugin)) {}
  // The instance the request was sent to; only its answer counts.
  const std::string plugin_id;
  // Capacity 1 and only ever written without blocking, so no deliverer
  // waits on the waiter.
  core::Channel<PluginResult> response{1};
};

// Log lines gathered under the manager's lock and written once it is
// released, so logging (which may end in a bus request routed through this
// manager) never runs under the lock. Declare it before the lock guard.
class RpcManager::LogBatch {
 public:
  LogBatch() = default;
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;
  // Locals are destroyed in reverse order, so a lock guard declared after the batch has already
  // released the lock when these lines are written.
  ~LogBatch() {
    for (auto& e : entries_) Log().Log(e.level, e.msg, std::move(e.attrs), e.loc);
  }

  // The default location is evaluated at the call, so a line names the place that added it and not
  // the destructor that writes it.
  void Add(logging::Level level, std::string msg, std::vector<Attr> attrs,
           core::SourceLocation loc = core::SourceLocation::current()) {
    if (!Log().Enabled(level)) return;
    entries_.push_back(Entry{level, std::move(msg), std::move(attrs), loc});
  }

 private:
  struct Entry {
    logging::Level level;
    std::string msg;
    std::vector<Attr> attrs;
    core::SourceLocation loc;
  };
  std::vector<Entry> entries_;
};

// The cause inside the error a requester gets when the stream went away before the answer, so
// callers can test for it with Is.
const core::Error& ErrPluginGone() {
  static const core::Error* err = new core::Error("plugin gone");
  return *err;
}

std::string GenerateRequestID() {
  // Relaxed order is enough: the number only has to be unique within the process, and it orders no
  // other memory. The first ids are "agent-1" and "agent-2".
  static std::atomic<uint64_t> counter{0};
  return "agent-" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

// Returns null without a bus, so the caller has to check. A null config is accepted;
// ResponseTimeout then uses the fallback.
std::shared_ptr<RpcManager> NewRpcManager(std::shared_ptr<core::MessageBus> bus,
                                          std::shared_ptr<const core::AgentConfigInterface> config,
                                          RpcManagerOptions options) {
  if (!bus) {
    Log().Error("communication manager initialization failed",
                {{"error", "MessageBus instance is nil"}});
    return nullptr;
  }
  return std::make_shared<RpcManager>(RpcManager::Token{}, std::move(bus), std::move(config),
                                      options);
}

RpcManager::RpcManager(Token, std::shared_ptr<core::MessageBus> bus,
                       std::shared_ptr<const core::AgentConfigInterface> config,
                       RpcManagerOptions options)
    : bus_(std::move(bus)),
      config_(std::move(config)),
      options_(options),
      unavailable_logs_(options_.clock ? *options_.clock : core::RealClock(),
                        options_.unavailable_log_interval) {}

RpcManager::~RpcManager() = default;

// Asked anew for each forwarded request, so a changed setting counts from the next one. A
// configured 0 or negative value means the fallback, not an endless or an immediate timeout.
std::chrono::nanoseconds RpcManager::ResponseTimeout() const {
  if (config_) {
    int seconds = config_->GetRpcDefaultTimeoutSeconds();
    if (seconds > 0) return std::chrono::seconds(seconds);
  }
  return options_.fallback_response_timeout;
}

// Has the bus serve the exchange once, however many methods are registered on it. The caller holds
// mu_, which HandleBusRequest also takes, so the bus must not run the handler from inside Serve.
// Unregistering handlers does not end the service: later requests still arrive here and fail as
// having no handler.
Error RpcManager::ServeLocked(const std::string& exchange) {
  if (serving_exchanges_.contains(exchange)) return Error();
  // The bus may outlive the manager; a request arriving after that is a
  // failure of the router, not a crash.
  std::weak_ptr<RpcManager> weak = weak_from_this();
  Error err = bus_->Serve(exchange, [weak](const RpcRequest& request) {
    // The strong reference keeps the manager alive until this request is answered.
    if (auto self = weak.lock()) return self->HandleBusRequest(request);
    return RpcResult::Fail(Error("rpc manager is gone"), InternalFailure());
  });
  if (err) return err;
  // Recorded only after success, so that a later registration tries a failed exchange again.
  serving_exchanges_.insert(exchange);
  return Error();
}

Error RpcManager::RegisterModuleHandler(const std::string& module_id, const std::string& exchange,
                                        const std::string& method, core::RpcHandlerFunc handler) {
  LogBatch logs;
  core::WriterMutexLock lock(mu_);
  if (module_id.empty() || exchange.empty() || method.empty()) {
    return Error("moduleID, exchangeName, and methodTopic cannot be empty");
  }
  if (!handler) return Error("handler function cannot be nil");
  // Only a plugin's claim on this very method stands in the way. A plugin's wildcard does not, as
  // HandleBusRequest asks the module handlers first.
  if (auto it = plugin_method_handlers_.find(exchange);
      it != plugin_method_handlers_.end() && it->second.contains(method)) {
    return core::Errorf("'{}' already handled by plugin", method);
  }

  std::vector<Attr> attrs{{"exchange", exchange}, {"method", method}, {"module_id", module_id}};
  auto& methods = module_method_handlers_[exchange];
  if (methods.contains(method))
    logs.Add(logging::kLevelDebug, "overwriting existing module handler", attrs);
  logs.Add(logging::kLevelDebug, "registering module handler", attrs);
  methods[method] = std::move(handler);

  if (Error err = ServeLocked(exchange)) {
    logs.Add(logging::kLevelError, "failed to start bus listener for exchange",
             {{"exchange", exchange}, logging::Err(err)});
    // Takes the entry back while the lock is still held, so no request finds a handler whose
    // registration was reported as failed.
    methods.erase(method);
    if (methods.empty()) module_method_handlers_.erase(exchange);
    return core::Wrapf(err, "failed to start bus listener for exchange '{}'", exchange);
  }
  logs.Add(logging::kLevelDebug, "bus listener ready", {{"exchange", exchange}});
  return Error();
}

// The exchange and method alone pick the handler; module_id must not be empty but is otherwise
// just logged. Removing a handler that is not there counts as success, so the call can be
// repeated. A request that has already copied the handler still runs it after this returns.
Error RpcManager::UnregisterModuleHandler(const std::string& module_id, const std::string& exchange,
                                          const std::string& method) {
  if (module_id.empty() || exchange.empty() || method.empty()) {
    return Error("moduleID, exchangeName, and methodTopic cannot be empty");
  }
  LogBatch logs;
  core::WriterMutexLock lock(mu_);
  std::vector<Attr> attrs{{"exchange", exchange}, {"method", method}, {"module_id", module_id}};
  auto it = module_method_handlers_.find(exchange);
  if (it == module_method_handlers_.end() || it->second.erase(method) == 0) {
    logs.Add(logging::kLevelDebug, "no module handler found to unregister", std::move(attrs));
    return Error();
  }
  // Dropping the empty inner map keeps the outer table to exchanges that have module methods.
  if (it->second.empty()) module_method_handlers_.erase(it);
  logs.Add(logging::kLevelDebug, "unregistered module handler", std::move(attrs));
  return Error();
}

// Records which instance owns a method or, with whole_exchange, everything on the exchange that
// nobody claimed by name. A claim held by another owner is refused, while the same instance may
// repeat its own. Ownership goes by full instance id: while "database.aB3" holds a method,
// "database.x9" is refused it until UnregisterPluginHandler has run for the first.
Error RpcManager::RegisterPluginHandler(const std::string& instance_id, const std::string& exchange,
                                        const std::string& method, bool whole_exchange) {
  LogBatch logs;
  core::WriterMutexLock lock(mu_);
  if (instance_id.empty() || exchange.empty())
    return Error("pluginID and exchangeName cannot be empty");
  // Checked before either kind of claim, so these exchanges stay closed to plugins even while no
  // module has registered on them yet.
  if (options_.module_served_exchanges.contains(exchange)) {
    return core::Errorf(
        "exchange '{}' is served by a built-in module and cannot be handled by plugin '{}'",
        exchange, instance_id);
  }

  auto wildcard = plugin_wildcard_handlers_.find(exchange);
  // Methods other plugins hold by name do not block a wildcard; the lookup prefers them, so the
  // wildcard receives only the rest.
  if (whole_exchange) {
    if (auto it = module_method_handlers_.find(exchange);
        it != module_method_handlers_.end() && !it->second.empty()) {
      return core::Errorf(
          "cannot register wildcard handler for exchange '{}' because internal modules are "
          "handling methods on "
          "this exchange",
          exchange);
    }
    if (wildcard != plugin_wildcard_handlers_.end() && wildcard->second != instance_id) {
      return core::Errorf("wildcard handler for exchange '{}' is already registered to plugin '{}'",
                          exchange, wildcard->second);
    }
    plugin_wildcard_handlers_[exchange] = instance_id;
    logs.Add(logging::kLevelDebug, "registering plugin wildcard handler",
             {{"exchange", exchange}, {"plugin_id", instance_id}});
  } else {
    if (method.empty()) return Error("methodTopic cannot be empty for non-wildcard handler");
    if (auto it = module_method_handlers_.find(exchange);
        it != module_method_handlers_.end() && it->second.contains(method)) {
      return core::Errorf("'{}' already handled by module", method);
    }
    // A wildcard shuts other instances out of the exchange, but its holder may add methods by
    // name.
    if (wildcard != plugin_wildcard_handlers_.end() && wildcard->second != instance_id) {
      return core::Errorf("exchange '{}' wildcard exists ({})", exchange, wildcard->second);
    }
    auto& methods = plugin_method_handlers_[exchange];
    if (auto it = methods.find(method); it != methods.end() && it->second != instance_id) {
      return core::Errorf("'{}' already handled by '{}'", method, it->second);
    }
    methods[method] = instance_id;
  }

  // The ownership stays recorded when serving fails, and the exchange stays
  // unserved, so the next registration on it tries again.
  if (Error err = ServeLocked(exchange)) {
    return core::Wrapf(err, "failed to setup RPC bus service for exchange '{}'", exchange);
  }
  return Error();
}

// Removes claims only. The stream and the pending requests of the instance stay until
// UnregisterPluginStream is called.
void RpcManager::UnregisterPluginHandler(const std::string& instance_id) {
  LogBatch logs;
  core::WriterMutexLock lock(mu_);
  for (auto it = plugin_method_handlers_.begin(); it != plugin_method_handlers_.end();) {
    std::erase_if(it->second, [&](const auto& entry) { return entry.second == instance_id; });
    // Erasing from a map invalidates only the erased iterator, and erase returns the next one, so
    // the walk can go on.
    it = it->second.empty() ? plugin_method_handlers_.erase(it) : std::next(it);
  }
  std::erase_if(plugin_wildcard_handlers_,
                [&](const auto& entry) { return entry.second == instance_id; });
  logs.Add(logging::kLevelDebug, "unregistered plugin handlers", {{"plugin_id", instance_id}});
}

// Looks for an owner in a fixed order: a module's method, a plugin's method, then a plugin's
// wildcard. Runs on the bus's calling thread and may block there until the plugin answers or the
// deadline passes.
RpcResult RpcManager::HandleBusRequest(const RpcRequest& request) {
  // A copy, so the handler runs without the lock and may itself register handlers or send requests
  // that come back through this manager.
  core::RpcHandlerFunc module_handler;
  {
    core::ReaderMutexLock lock(mu_);
    if (auto it = module_method_handlers_.find(request.exchange);
        it != module_method_handlers_.end()) {
      if (auto m = it->second.find(request.method); m != it->second.end())
        module_handler = m->second;
    }
  }
  if (module_handler) {
    RpcResult result = module_handler(request);
    if (result.error) {
      Log().Debug(
          "module handler returned error",
          {{"exchange", request.exchange}, {"method", request.method}, logging::Err(result.error)});
    }
    return result;
  }

  std::string owner;
  std::shared_ptr<PluginStreamState> stream;
  {
    core::ReaderMutexLock lock(mu_);
    if (auto it = plugin_method_handlers_.find(request.exchange);
        it != plugin_method_handlers_.end()) {
      if (auto m = it->second.find(request.method); m != it->second.end()) owner = m->second;
    }
    if (owner.empty()) {
      if (auto it = plugin_wildcard_handlers_.find(request.exchange);
          it != plugin_wildcard_handlers_.end()) {
        owner = it->second;
      }
    }
    // Owner and stream are read under the same lock and so belong together. The shared reference
    // keeps the stream's handle alive even if it is unregistered before the send.
    if (!owner.empty()) {
      if (auto it = plugin_streams_.find(owner); it != plugin_streams_.end()) stream = it->second;
    }
  }

  if (owner.empty()) {
    Error err =
        core::Errorf("no registered module or plugin handler found for exchange='{}' method='{}'",
                     request.exchange, request.method);
    LogUnavailable("rpc handler unavailable", request, err, {});
    return RpcResult::Fail(std::move(err), InternalFailure());
  }
  // Handlers and streams are registered separately, so an owner can be known before its stream
  // arrives or after it has gone.
  if (!stream) {
    Error err = core::Errorf(
        "plugin handler exists but no active gRPC stream found: "
        "exchange='{}' method='{}' plugin='{}'",
        request.exchange, request.method, owner);
    LogUnavailable("plugin rpc stream unavailable", request, err, {{"plugin_id", owner}});
    return RpcResult::Fail(std::move(err), InternalFailure());
  }
  return ForwardToPlugin(request, owner, stream);
}

// Logs a request that found nobody to take it, held down by the repeat gate. The key includes the
// requester, so one busy caller does not hide the failures of another, and the line breaks keep
// neighbouring fields from running together.
void RpcManager::LogUnavailable(std::string_view message, const RpcRequest& request,
                                const Error& err, std::vector<Attr> attrs) {
  // Every request to a plugin that is down fails here: one line per burst.
  std::optional<uint64_t> left_out = unavailable_logs_.Admit(
      fmt::format("{}\n{}\n{}\n{}", message, request.exchange, request.method, request.source));
  if (!left_out) return;
  // The text outputs hide `exchange`, `method` and `caller`; the error names
  // them where every output shows it.
  attrs.insert(attrs.begin(),
               {{"exchange", request.exchange},
                {"method", request.method},
                {"caller", request.source},
                logging::Err(core::Wrapf(err, "request from '{}'", request.source))});
  // If five equal failures fall within one interval, the first is logged and four are held; the
  // next one due reports 4.
  if (*left_out > 0) attrs.emplace_back("repeats_left_out", *left_out);
  Log().Log(logging::kLevelError, message, std::move(attrs));
}

// Does nothing when the entry is already gone, as it is after an answer or a cancellation took it
// out.
void RpcManager::ForgetPending(const std::string& request_id) {
  core::WriterMutexLock lock(mu_);
  pending_requests_.erase(request_id);
}

// Sends the request under a fresh id and waits for the answer to that id. The response deadline
// starts only once the send has returned, so a caller may wait for the stream's slot bound, its
// send bound and the response timeout added up.
RpcResult RpcManager::ForwardToPlugin(const RpcRequest& request, const std::string& owner,
                                      const std::shared_ptr<PluginStreamState>& stream) {
  const std::string request_id = GenerateRequestID();
  auto state = std::make_shared<RequestState>(owner);
  {
    core::WriterMutexLock lock(mu_);
    // Entered before the send, because the plugin may answer before Send returns and
    // HandlePluginResponse ignores ids it does not find.
    pending_requests_[request_id] = state;
  }
  // Removes the pending entry on every way out, a failed send and a timeout included. It refers to
  // request_id, which is declared earlier and therefore outlives it.
  struct Forget {
    RpcManager* self;
    const std::string& id;
    ~Forget() { self->ForgetPending(id); }
  } forget{this, request_id};

  plugin::v1::RpcCall call;
  call.set_request_id(request_id);
  call.set_call_type(plugin::v1::RpcCall::AGENT_REQUEST);
  call.set_exchange(request.exchange);
  call.set_method_topic(request.method);
  call.set_payload(request.payload);
  auto& metadata = *call.mutable_metadata();
  for (const auto& [key, value] : request.metadata) metadata[key] = value;
  // Set after the copy, so the request's real source replaces any value its metadata had under
  // this key.
  metadata[core::kMetaSource] = request.source;
  if (Log().Enabled(logging::kLevelTrace)) {
    Log().Trace("forwarding request to plugin", {{"req_id", request_id},
                                                 {"plugin_id", owner},
                                                 {"exchange", request.exchange},
                                                 {"method", request.method}});
  }

  if (Error err = stream->Send(call)) {
    Log().Error("error sending request to plugin", {{"plugin_id", owner},
                                                    {"exchange", request.exchange},
                                                    {"method", request.method},
                                                    logging::Err(err)});
    return RpcResult::Fail(core::Wrapf(err, "failed to forward request to plugin {}", owner),
                           InternalFailure());
  }

  // Every answer is delivered with a non-blocking write, so nothing but the
  // deadline leaves this empty.
  std::optional<PluginResult> answer = state->response.RecvFor(ResponseTimeout());
  if (!answer || !answer->call) {
    Log().Error("timeout waiting for response from plugin",
                {{"plugin_id", owner}, {"exchange", request.exchange}, {"method", request.method}});
    return RpcResult::Fail(core::Errorf("timeout waiting for response from plugin {}", owner),
                           InternalFailure());
  }
  const plugin::v1::RpcCall& reply = *answer->call;
  // Tested before the reply is read as a plugin's own, since the made-up call carries an error
  // text too.
  if (answer->gone) {
    return RpcResult::Fail(
        Error(fmt::format("{}: {}", ErrPluginGone().Message(), reply.error()), ErrPluginGone()),
        InternalFailure());
  }

  // A plugin cannot speak for the core: reserved keys it returns are dropped,
  // so its failures always reach the requester as the handler's.
  Metadata reply_metadata;
  for (const auto& [key, value] : reply.metadata()) {
    if (!key.starts_with("__")) reply_metadata.emplace(key, value);
  }
  // Payload and metadata are passed on even when the plugin also reports an error.
  RpcResult result{reply.payload(), std::move(reply_metadata), Error()};
  if (!reply.error().empty())
    result.error = core::Errorf("plugin handler error: {}", reply.error());
  return result;
}

// Makes the stream the instance's current one, replacing an earlier one. Requests still pending
// from the replaced stream are not canceled: they are matched by instance, so an answer may yet
// arrive. The returned handle carries the id that UnregisterPluginStream needs.
core::PluginStreamHandlePtr RpcManager::RegisterPluginStream(
    const std::string& instance_id, std::shared_ptr<core::PluginRpcStream> stream) {
  auto state = std::make_shared<PluginStreamState>(std::move(stream), NextStreamID(),
                                                   options_.stream_bounds);
  // Released after the lock: dropping a handle may wait for its sender task.
  std::shared_ptr<PluginStreamState> replaced;
  LogBatch logs;
  core::WriterMutexLock lock(mu_);
  logs.Add(logging::kLevelDebug, "registering stream for plugin",
           {{"plugin_id", instance_id}, {"stream_id", state->StreamID()}});
  auto& slot = plugin_streams_[instance_id];
  // For a new instance the slot is null and nothing is replaced.
  replaced = std::move(slot);
  slot = state;
  return state;
}

// Ends the instance's current stream and fails its pending requests. A stream_id of 0 fits
// whichever stream is current; another value must match. So when stream 3 was replaced by stream
// 4, a late call for 3 returns false and leaves 4 and its requests untouched.
bool RpcManager::UnregisterPluginStream(const std::string& instance_id, uint64_t stream_id) {
  std::shared_ptr<PluginStreamState> removed;  // released after the lock
  LogBatch logs;
  core::WriterMutexLock lock(mu_);
  auto it = plugin_streams_.find(instance_id);
  if (it == plugin_streams_.end()) {
    // Without a stream there is nothing to cancel, but a reason left behind would wrongly explain
    // a later stop of the same id.
    plugin_stop_reasons_.erase(instance_id);
    return false;
  }
  if (stream_id != 0 && it->second->StreamID() != stream_id) return false;

  logs.Add(logging::kLevelDebug, "unregistering stream for plugin",
           {{"plugin_id", instance_id}, {"stream_id", it->second->StreamID()}});
  removed = std::move(it->second);
  plugin_streams_.erase(it);
  // Must come before the stop reason is erased, because the cancellation reads it.
  CancelPendingRequestsLocked(instance_id, logs);
  plugin_stop_reasons_.erase(instance_id);
  return true;
}

// Has to be called before UnregisterPluginStream to have an effect on the canceled requests; a
// stream that ends with no reason set is reported as "crash". A second call replaces the first
// reason.
void RpcManager::SetPluginStopReason(const std::string& instance_id, const std::string& reason) {
  core::WriterMutexLock lock(mu_);
  plugin_stop_reasons_[instance_id] = reason;
}

void RpcManager::CancelPendingRequestsLocked(const std::string& instance_id, LogBatch& logs) {
  auto reason_it = plugin_stop_reasons_.find(instance_id);
  const std::string reason = reason_it != plugin_stop_reasons_.end() ? reason_it->second : "crash";

  // Ids are gathered first, so erasing entries below does not disturb the walk over the table.
  std::vector<std::string> ids;
  for (const auto& [id, state] : pending_requests_) {
    if (state->plugin_id == instance_id) ids.push_back(id);
  }
  for (const std::string& id : ids) {
    auto it = pending_requests_.find(id);
    if (it == pending_requests_.end()) continue;
    auto call = std::make_shared<plugin::v1::RpcCall>();
    call->set_call_type(plugin::v1::RpcCall::PLUGIN_RESPONSE);
    call->set_request_id(id);
    call->set_error(
        fmt::format("plugin {} stopped ({}) while request was pending", instance_id, reason));
    if (it->second->response.TrySend(PluginResult{std::move(call), true}) ==
        core::ChanStatus::kOk) {
      logs.Add(logging::kLevelDebug, "canceled pending request",
               {{"plugin_id", instance_id}, {"request_id", id}, {"reason", reason}});
    } else {
      logs.Add(logging::kLevelWarn, "plugin disconnect response not delivered",
               {{"reason", "pending response channel is blocked"},
                {"action", "inspect plugin rpc response handling and caller timeouts"},
                {"plugin_id", instance_id},
                {"request_id", id},
                {"disconnect_reason", reason}});
    }
    // Erased whether or not the answer was delivered; a real answer that comes later is then
    // ignored as unexpected.
    pending_requests_.erase(it);
  }
  if (!ids.empty()) {
    logs.Add(logging::kLevelInfo, "pending requests canceled for stopped plugin",
             {{"plugin_id", instance_id}, {"count", ids.size()}, {"reason", reason}});
  }
}

// Hands a plugin's answer to the request waiting for it. The answer must come from the instance
// the request was sent to: one from another instance is ignored and leaves the entry in place for
// the right one.
void RpcManager::HandlePluginResponse(const std::string& instance_id,
                                      const plugin::v1::RpcCall& call) {
  const std::string& request_id = call.request_id();
  std::shared_ptr<RequestState> state;
  {
    core::WriterMutexLock lock(mu_);
    auto it = pending_requests_.find(request_id);
    if (it != pending_requests_.end() && it->second->plugin_id == instance_id) {
      // Taken out under the lock, so this is the one answer it gets.
      state = std::move(it->second);
      pending_requests_.erase(it);
    }
  }
  // Reached by a second answer to the same id, by one that comes after the deadline or a
  // cancellation, and by an id that was never issued.
  if (!state) {
    Log().Debug("unexpected plugin response ignored",
                {{"request_id", request_id}, {"plugin_id", instance_id}});
    return;
  }
  // Outside the lock: the waiter wakes to a free manager.
  if (state->response.TrySend(PluginResult{std::make_shared<const plugin::v1::RpcCall>(call),
                                           false}) != core::ChanStatus::kOk) {
    Log().Debug("plugin response arrived without a listener",
                {{"request_id", request_id}, {"plugin_id", instance_id}});
  }
}

}  // namespace kelmoria::rpc
