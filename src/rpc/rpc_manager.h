// RpcManager: the one router of request/reply exchanges whose answers come
// from registered handlers rather than from a module that serves its
// exchange on the bus itself.
//
// Built-in modules record handlers for single methods; plugins record, through
// their gateway, single methods or a whole exchange. The first registration
// on an exchange serves it on the bus with HandleBusRequest, which runs the
// module handler of the method, else forwards the request to the plugin that
// owns the method, else to the plugin that owns the whole exchange, over that
// plugin's registered stream, and waits for its answer.
//
// Made once by the host with NewRpcManager and kept for the life of the
// process; it has no Stop. Every operation may be called from any task. The
// manager's lock is taken before the bus's (registrations call Serve under
// it); no handler call, stream send or wait for an answer happens under it.
#ifndef KELMORIA_RPC_RPC_MANAGER_H_
#define KELMORIA_RPC_RPC_MANAGER_H_

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_config_interface.h"
#include "core/bus_types.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/message_bus.h"
#include "core/mutex.h"
#include "core/plugin_stream.h"
#include "core/rpc_manager_interface.h"
#include "logging/record.h"
#include "rpc/plugin_stream_state.h"
#include "rpc/repeat_gate.h"

namespace kelmoria::rpc {

// "plugin gone": the error of a request whose plugin stopped while it was
// pending wraps it.
const core::Error& ErrPluginGone();

// The next forwarded request id: "agent-" and one process-wide count from 1.
std::string GenerateRequestID();

struct RpcManagerOptions {
  // The wait for a plugin's answer when the settings give no positive RPC
  // default timeout.
  std::chrono::nanoseconds fallback_response_timeout = std::chrono::seconds(10);
  // The send-lane bounds of every registered stream.
  StreamLaneBounds stream_bounds;
  // The exchanges that built-in modules serve on the bus themselves, as the
  // host knows them: no plugin may register a method on one. The bus keeps
  // one reply handler per exchange, so serving one of them for a plugin
  // would take it away from its module.
  std::set<std::string> module_served_exchanges;
  // A request that finds no handler or no stream is reported once per
  // exchange, method and caller in this interval, with the count of those
  // left out since; the clock measures it (the real clock when null).
  std::chrono::nanoseconds unavailable_log_interval = std::chrono::minutes(1);
  core::Clock* clock = nullptr;
};

class RpcManager : public core::RpcManagerInterface,
                   public std::enable_shared_from_this<RpcManager> {
  struct Token {};

 public:
  // Use NewRpcManager.
  RpcManager(Token, std::shared_ptr<core::MessageBus> bus,
             std::shared_ptr<const core::AgentConfigInterface> config, RpcManagerOptions options);
  ~RpcManager() override;

  RpcManager(const RpcManager&) = delete;
  RpcManager& operator=(const RpcManager&) = delete;

  // Routes one request. Failures of the manager itself carry
  // "__rpc_error_source" "internal" in the returned metadata; a plugin's own
  // failure comes back with the plugin's payload and its metadata cleared of
  // "__" keys; a module handler's result is returned unchanged.
  core::RpcResult HandleBusRequest(const core::RpcRequest& request) override;

  // Module handlers: one per exchange and method, whichever module recorded
  // it. Refused when a plugin owns the method.
  core::Error RegisterModuleHandler(const std::string& module_id, const std::string& exchange,
                                    const std::string& method,
                                    core::RpcHandlerFunc handler) override;
  core::Error UnregisterModuleHandler(const std::string& module_id, const std::string& exchange,
                                      const std::string& method) override;

  // Plugin ownership of one method, or with `whole_exchange` of every method
  // of the exchange that no module handler and no other plugin's method
  // claims. The exchanges that built-in modules serve on the bus themselves
  // are refused.
  core::Error RegisterPluginHandler(const std::string& instance_id, const std::string& exchange,
                                    const std::string& method, bool whole_exchange) override;
  // Drops every ownership of the instance; its stream and pending requests stay.
  void UnregisterPluginHandler(const std::string& instance_id) override;

  // Records the instance's stream under the next stream id, replacing an
  // earlier stream of the instance without touching it or its requests.
  core::PluginStreamHandlePtr RegisterPluginStream(
      const std::string& instance_id, std::shared_ptr<core::PluginRpcStream> stream) override;
  // True when a stream was removed: `stream_id` names the current stream, or
  // is 0 for whatever stream is current. Removing it answers the instance's
  // pending requests with the "plugin gone" error naming the recorded stop
  // reason ("crash" when none) and forgets that reason. A stale id changes
  // nothing; an instance without a stream only forgets its reason.
  bool UnregisterPluginStream(const std::string& instance_id, uint64_t stream_id) override;
  void SetPluginStopReason(const std::string& instance_id, const std::string& reason) override;
  // Delivers a PLUGIN_RESPONSE to the request waiting on its id when that
  // request was sent to this instance; anything else is logged and dropped.
  void HandlePluginResponse(const std::string& instance_id,
                            const plugin::v1::RpcCall& call) override;

  // The wait for one plugin answer: the settings' RPC default timeout in
  // seconds, read at each request, or the fallback when it is not positive.
  std::chrono::nanoseconds ResponseTimeout() const;

 private:
  struct RequestState;
  class LogBatch;
  friend std::shared_ptr<RpcManager> NewRpcManager(
      std::shared_ptr<core::MessageBus>, std::shared_ptr<const core::AgentConfigInterface>,
      RpcManagerOptions);

  // Serves the exchange on the bus unless this manager already did.
  core::Error ServeLocked(const std::string& exchange) KELMORIA_REQUIRES(mu_);
  // Answers and forgets the instance's pending requests.
  void CancelPendingRequestsLocked(const std::string& instance_id, LogBatch& logs)
      KELMORIA_REQUIRES(mu_);
  core::RpcResult ForwardToPlugin(const core::RpcRequest& request, const std::string& owner,
                                  const std::shared_ptr<PluginStreamState>& stream);
  void ForgetPending(const std::string& request_id);
  // ERROR `message` for a request that found no handler or no stream,
  // unless the same one was reported within the interval.
  void LogUnavailable(std::string_view message, const core::RpcRequest& request,
                      const core::Error& err, std::vector<logging::Attr> attrs);

  const std::shared_ptr<core::MessageBus> bus_;
  // May be null: then the fallback response timeout applies.
  const std::shared_ptr<const core::AgentConfigInterface> config_;
  const RpcManagerOptions options_;
  // Paces the lines of requests that find no handler or no stream.
  RepeatGate unavailable_logs_;

  mutable core::SharedMutex mu_;
  // The one registered stream of each instance.
  std::map<std::string, std::shared_ptr<PluginStreamState>> plugin_streams_
      KELMORIA_GUARDED_BY(mu_);
  // exchange -> method -> owning instance.
  std::map<std::string, std::map<std::string, std::string>> plugin_method_handlers_
      KELMORIA_GUARDED_BY(mu_);
  // exchange -> instance owning every other method.
  std::map<std::string, std::string> plugin_wildcard_handlers_ KELMORIA_GUARDED_BY(mu_);
  // exchange -> method -> module handler.
  std::map<std::string, std::map<std::string, core::RpcHandlerFunc>> module_method_handlers_
      KELMORIA_GUARDED_BY(mu_);
  // Exchanges served on the bus by this manager; never shrinks.
  std::set<std::string> serving_exchanges_ KELMORIA_GUARDED_BY(mu_);
  // Requests forwarded to plugins and not yet finished, by request id.
  std::map<std::string, std::shared_ptr<RequestState>> pending_requests_ KELMORIA_GUARDED_BY(mu_);
  // Why an instance stopped, until its stream goes.
  std::map<std::string, std::string> plugin_stop_reasons_ KELMORIA_GUARDED_BY(mu_);
};

// The manager, or null (logged) when `bus` is null. `config` may be null.
std::shared_ptr<RpcManager> NewRpcManager(std::shared_ptr<core::MessageBus> bus,
                                          std::shared_ptr<const core::AgentConfigInterface> config,
                                          RpcManagerOptions options = {});

}  // namespace kelmoria::rpc

#endif  // KELMORIA_RPC_RPC_MANAGER_H_
