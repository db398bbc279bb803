// HostTransitionService: the runtime's host-transition methods on
// "actions.v1.core" ("prepare_host_transition", "query_host_transition",
// "restore_host_transition", module handlers through the RPC manager) and
// the answer of "expected_host_transition" on the control exchange.
//
// The coordinator is made at the first host-transition request, from the
// receipts file beside the database file, and kept; when the database path
// is unavailable or the file cannot be read, no coordinator is kept and the
// next request tries again.
//
// Threads: every handler may run on any request task at once. Lock:
// `mu_` guards the coordinator reference only (taken before the
// coordinator's own locks, never held across an operation).
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_HOST_TRANSITION_SERVICE_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_HOST_TRANSITION_SERVICE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/bus_types.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "logging/logger.h"
#include "modules/plugin_runtime/host_transition/coordinator.h"

namespace kelmoria::modules::plugin_runtime::host_transition {

inline constexpr char kExchange[] = "actions.v1.core";
inline constexpr char kMethodPrepare[] = "prepare_host_transition";
inline constexpr char kMethodQuery[] = "query_host_transition";
inline constexpr char kMethodRestore[] = "restore_host_transition";
// The only plugin whose instances may call the methods above.
inline constexpr char kCallerPlugin[] = "actions";
// The only source that may ask "expected_host_transition".
inline constexpr char kExpectedCaller[] = "agent-core:power-events";

// Accepts only a source that parses as an instance identity of "actions":
// "unauthorized host transition caller %q" otherwise.
core::Error AuthorizeCaller(std::string_view source);

class HostTransitionService {
 public:
  struct Options {
    // The setting "database.db_file_path" read afresh (empty: unavailable).
    std::function<std::string()> database_path;
    std::shared_ptr<HostTransitionLifecycle> lifecycle;
    // Time stamps of the receipts; must outlive the service.
    core::Clock* clock = &core::RealClock();
  };
  HostTransitionService(Options options, logging::Logger logger);
  HostTransitionService(const HostTransitionService&) = delete;
  HostTransitionService& operator=(const HostTransitionService&) = delete;

  // {"actions.v1.core": the three handlers below}.
  core::RpcHandlerTable Handlers();
  // Caller check, payload decoding, coordinator, operation, log line,
  // deterministic encoding of the receipt; the first failure is the error.
  core::RpcResult HandlePrepare(const core::RpcRequest& request);
  core::RpcResult HandleQuery(const core::RpcRequest& request);
  core::RpcResult HandleRestore(const core::RpcRequest& request);
  // "expected_host_transition": {"active":false} until a coordinator exists
  // and remembers a prepared transition.
  core::RpcResult HandleExpectedHostTransition(const core::RpcRequest& request);

  // The coordinator, made on first use: "database path is unavailable for
  // durable host transition receipts" or the store's open errors.
  core::Result<std::shared_ptr<HostTransitionCoordinator>> Coordinator();

 private:
  // One receipt request, in the order above: the caller, `request`'s
  // payload decoded as `Request` (`what` names it in the decoding error),
  // the coordinator, then `op` on both, whose receipt Finish answers.
  template <typename Request, typename Op>
  core::RpcResult Serve(const core::RpcRequest& request, const char* what, const char* log_message,
                        bool info, const Op& op);
  core::RpcResult Finish(const core::Result<actions::HostTransitionReceipt>& receipt,
                         const char* log_message, bool info);

  const Options options_;
  const logging::Logger logger_;

  core::Mutex mu_;  // guards coordinator_
  std::shared_ptr<HostTransitionCoordinator> coordinator_ KELMORIA_GUARDED_BY(mu_);
};

}  // namespace kelmoria::modules::plugin_runtime::host_transition

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_HOST_TRANSITION_SERVICE_H_
