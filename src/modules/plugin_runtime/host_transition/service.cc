/*
 * Serves the bus requests of host transitions. Prepare, query and restore share one path: Serve
 * checks the caller, decodes the payload, obtains the coordinator, runs the operation on it and
 * lets Finish log and encode the receipt. The coordinator is the state they share; it is opened on
 * first need under the lock and then reused. The expected-transition request stands apart, with
 * its own caller rule, and looks only at a coordinator that already exists.
 */
#include "modules/plugin_runtime/host_transition/service.h"

#include <utility>

#include "actionsproto/receipt.h"
#include "plugincontrol/messages.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::plugin_runtime::host_transition {

core::Error AuthorizeCaller(std::string_view source) {
  // The source must parse as an identity and its plugin part must match, so "actions.Ab12Cd34"
  // passes while the bare "actions" does not.
  auto parsed = pluginidentity::Parse(source);
  if (parsed && parsed->first == kCallerPlugin) return core::Error();
  return core::Errorf("unauthorized host transition caller {}", pluginidentity::Quote(source));
}

HostTransitionService::HostTransitionService(Options options, logging::Logger logger)
    : options_(std::move(options)), logger_(std::move(logger)) {}

core::RpcHandlerTable HostTransitionService::Handlers() {
  // The handlers capture this, so the service must outlive every copy of the table.
  return {{kExchange,
           {{kMethodPrepare, [this](const core::RpcRequest& r) { return HandlePrepare(r); }},
            {kMethodQuery, [this](const core::RpcRequest& r) { return HandleQuery(r); }},
            {kMethodRestore, [this](const core::RpcRequest& r) { return HandleRestore(r); }}}}};
}

core::Result<std::shared_ptr<HostTransitionCoordinator>> HostTransitionService::Coordinator() {
  // Held through the path read and the opening of the store, so that simultaneous first requests
  // end up with one coordinator over the receipts file.
  core::MutexLock lock(mu_);
  if (coordinator_) return coordinator_;
  // An unset function is treated like an empty path.
  const std::string db = options_.database_path ? options_.database_path() : std::string();
  if (db.empty()) {
    return core::Unexpected(
        core::Error("database path is unavailable for durable host transition receipts"));
  }
  auto store = FileHostTransitionStore::Open(ReceiptsPathFor(db));
  if (!store) return core::Unexpected(store.error());
  // Assigned only after the store has opened, so a failure leaves the member null and the next
  // request starts again.
  coordinator_ = std::make_shared<HostTransitionCoordinator>(std::move(*store), options_.lifecycle,
                                                             *options_.clock);
  return coordinator_;
}

core::RpcResult HostTransitionService::Finish(
    const core::Result<actions::HostTransitionReceipt>& receipt, const char* log_message,
    bool info) {
  if (!receipt) return core::RpcResult::Fail(receipt.error());
  std::vector<logging::Attr> attrs = {{"transition_id", receipt->identity().transition_id()},
                                      {"state", StateName(receipt->state())},
                                      {"revision", receipt->revision()}};
  // Queries log at debug level, operations that record something at info.
  logger_.Log(info ? logging::kLevelInfo : logging::kLevelDebug, log_message, std::move(attrs));
  return core::RpcResult::Ok(actionsproto::EncodeReceipt(*receipt));
}

template <typename Request, typename Op>
core::RpcResult HostTransitionService::Serve(const core::RpcRequest& request, const char* what,
                                             const char* log_message, bool info, const Op& op) {
  // Comes first so that a refused caller causes neither decoding nor a read of the database path.
  if (core::Error err = AuthorizeCaller(request.source)) return core::RpcResult::Fail(err);
  Request req;
  // An empty payload is a valid encoding with every field unset, so it passes here and is left to
  // the operation's own checks.
  if (!req.ParseFromString(request.payload)) {
    return core::RpcResult::Fail(core::Errorf(
        "decode host transition {} request: the payload is not a valid encoding", what));
  }
  auto coordinator = Coordinator();
  if (!coordinator) return core::RpcResult::Fail(coordinator.error());
  // The local shared pointer keeps the coordinator alive during the operation, which runs after
  // Coordinator() has released the lock.
  return Finish(op(**coordinator, req), log_message, info);
}

core::RpcResult HostTransitionService::HandlePrepare(const core::RpcRequest& request) {
  // An absent identity fails the coordinator's identity check.
  return Serve<actions::HostTransitionPreparationRequest>(
      request, "preparation", "host transition preparation recorded", true,
      [](HostTransitionCoordinator& c, const actions::HostTransitionPreparationRequest& req) {
        return c.Prepare(req.identity());
      });
}

core::RpcResult HostTransitionService::HandleQuery(const core::RpcRequest& request) {
  return Serve<actions::HostTransitionQueryRequest>(
      request, "query", "host transition receipt queried", false,
      [](HostTransitionCoordinator& c, const actions::HostTransitionQueryRequest& req) {
        return c.Query(req.identity());
      });
}

core::RpcResult HostTransitionService::HandleRestore(const core::RpcRequest& request) {
  return Serve<actions::HostTransitionRestorationRequest>(
      request, "restoration", "host transition restoration recorded", true,
      [](HostTransitionCoordinator& c, const actions::HostTransitionRestorationRequest& req) {
        // The caller sends back the revision it expects the receipt to have, along with the
        // identity.
        return c.Restore(req.identity(), req.expected_receipt_revision());
      });
}

core::RpcResult HostTransitionService::HandleExpectedHostTransition(
    const core::RpcRequest& request) {
  // Compared as a whole string, unlike AuthorizeCaller, which accepts different instances of one
  // plugin.
  if (request.source != kExpectedCaller) {
    return core::RpcResult::Fail(
        plugincontrol::UnauthorizedExpectedHostTransitionCaller(request.source));
  }
  std::shared_ptr<HostTransitionCoordinator> coordinator;
  {
    core::MutexLock lock(mu_);
    // Copies the member instead of calling Coordinator(), so this question never opens the
    // receipts file. The lock is released before Expected() runs.
    coordinator = coordinator_;
  }
  plugincontrol::ExpectedHostTransitionReply reply;
  // With no coordinator or no expected transition, the default reply goes out as {"active":false}.
  if (coordinator) {
    if (auto expected = coordinator->Expected()) {
      reply.active = true;
      reply.transition_id = expected->identity.transition_id();
      reply.revision = expected->revision;
    }
  }
  return core::RpcResult::Ok(plugincontrol::EncodeExpectedHostTransitionReply(reply));
}

}  // namespace kelmoria::modules::plugin_runtime::host_transition
