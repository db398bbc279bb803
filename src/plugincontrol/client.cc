/*
 * Turns typed calls on plugins into requests on the bus exchange kExchange, and their replies into
 * values or errors. A public method encodes its arguments, sends them through Call and then reads
 * the reply in one of three ways: as a fixed word through ExpectWord, as plain text that must not
 * be empty, or as JSON through a Decode function of messages.cc. The bus error is looked at before
 * the payload, so a failed request is never mistaken for a bad reply.
 */
#include "plugincontrol/client.h"

#include <utility>

#include "plugincontrol/names.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::plugincontrol {

ControlClient::ControlClient(std::shared_ptr<core::MessageBus> bus, std::string source)
    : bus_(std::move(bus)), source_(std::move(source)) {}

core::RpcResult ControlClient::Call(const char* method, core::Metadata metadata,
                                    std::string_view payload,
                                    std::chrono::nanoseconds timeout) const {
  // The constructor accepts a null bus; it shows up here as an ordinary failed result, which the
  // callers hand on like any other request error.
  if (!bus_) return core::RpcResult::Fail(core::Error("message bus is not initialized"));
  return bus_->Request(kExchange, method, source_, std::move(metadata), payload, timeout);
}

core::Error ControlClient::ExpectWord(const core::RpcResult& reply, std::string_view word) const {
  // Must come before the comparison: the payload of a failed request would otherwise be reported
  // as a wrong word and hide the bus's error.
  if (reply.error) return reply.error;
  if (reply.payload == word) return core::Error();
  // Both words are quoted so that an empty reply still shows. The second argument is the cause
  // that makes Is(ErrInvalidReply()) true.
  return core::Error(fmt::format("unexpected reply {} (want {})",
                                 pluginidentity::Quote(reply.payload), pluginidentity::Quote(word)),
                     ErrInvalidReply());
}

core::Result<std::string> ControlClient::Start(const StartRequest& request,
                                               std::chrono::nanoseconds timeout) const {
  auto reply = Call(kMethodStart, StartMetadata(request), request.name, timeout);
  if (reply.error) return core::Unexpected(reply.error);
  // A success without an identity is refused, since the caller would have nothing to name the
  // instance by in a later Stop.
  if (reply.payload.empty()) {
    return core::Unexpected(
        core::Error("empty instance identity in start reply", ErrInvalidReply()));
  }
  return reply.payload;
}

core::Error ControlClient::Stop(const std::string& instance_id,
                                std::chrono::nanoseconds timeout) const {
  return ExpectWord(Call(kMethodStop, {}, instance_id, timeout), kReplyStopped);
}

core::Error ControlClient::StopAllOrdered(const PluginListRequest& selection, bool suspend,
                                          std::chrono::nanoseconds timeout) const {
  core::Metadata meta;
  // When false the key is left out, not sent with another word.
  if (suspend) meta[kMetaSuspend] = kTrue;
  return ExpectWord(
      Call(kMethodStopAllOrdered, std::move(meta), EncodePluginListRequest(selection), timeout),
      kReplyStopped);
}

core::Result<AutostartResult> ControlClient::StartAllOrdered(
    const AutostartRequest& request, std::chrono::nanoseconds timeout) const {
  auto reply = Call(kMethodStartAllOrdered, {}, EncodeAutostartRequest(request), timeout);
  if (reply.error) return core::Unexpected(reply.error);
  return DecodeAutostartResult(reply.payload);
}

core::Error ControlClient::StartAllListed(const PluginListRequest& selection,
                                          std::chrono::nanoseconds timeout) const {
  // Shares its method with StartAllOrdered; the body tells the two forms apart. This one has
  // "only" and "except" but no "ordered_names", so ParseAutostartRequest gives nullopt for it.
  return ExpectWord(Call(kMethodStartAllOrdered, {}, EncodePluginListRequest(selection), timeout),
                    kReplyStarted);
}

core::Result<PluginsStoppedStatus> ControlClient::ArePluginsStopped(
    std::chrono::nanoseconds timeout, const std::vector<std::string>& monitored) const {
  // The conditional makes a temporary std::string that lives until this statement ends, so the
  // view that Call takes stays valid for the whole request.
  auto reply = Call(kMethodArePluginsStopped, {},
                    monitored.empty() ? "" : EncodeMonitoredPlugins(monitored), timeout);
  if (reply.error) return core::Unexpected(reply.error);
  return DecodePluginsStoppedStatus(reply.payload);
}

core::Result<std::vector<RunningPluginStatus>> ControlClient::GetRunningPlugins(
    std::chrono::nanoseconds timeout) const {
  auto reply = Call(kMethodGetRunningPlugins, {}, "", timeout);
  if (reply.error) return core::Unexpected(reply.error);
  return DecodeRunningPlugins(reply.payload);
}

core::Result<WorkloadStateReply> ControlClient::GetWorkloadState(
    const std::string& plugin, std::chrono::nanoseconds timeout) const {
  auto reply = Call(kMethodGetWorkloadState, {}, plugin, timeout);
  if (reply.error) return core::Unexpected(reply.error);
  return DecodeWorkloadStateReply(reply.payload);
}

core::Error ControlClient::SetPendingUpgrade(const PendingUpgradeStatus& status,
                                             std::chrono::nanoseconds timeout) const {
  return ExpectWord(
      Call(kMethodSetPendingUpgrade, {}, EncodePendingUpgradeRequest(status), timeout), kReplyOk);
}

core::Error ControlClient::ClearPendingUpgrade(const std::string& plugin,
                                               std::chrono::nanoseconds timeout) const {
  return ExpectWord(Call(kMethodClearPendingUpgrade, {}, plugin, timeout), kReplyOk);
}

core::Result<InstanceRef> ControlClient::GetPluginInstanceId(
    const std::string& plugin, std::chrono::nanoseconds timeout) const {
  auto reply = Call(kMethodGetPluginInstanceId, {}, plugin, timeout);
  if (reply.error) return core::Unexpected(reply.error);
  if (reply.payload.empty()) {
    return core::Unexpected(
        core::Error("empty instance identity in get_plugin_instance_id reply", ErrInvalidReply()));
  }
  InstanceRef ref{reply.payload, ""};
  // The version is optional: without the key it stays empty and the call still succeeds, while a
  // missing identity fails above.
  if (auto it = reply.metadata.find(kMetaVersion); it != reply.metadata.end()) {
    ref.version = it->second;
  }
  return ref;
}

core::Result<ExpectedHostTransitionReply> ControlClient::ExpectedHostTransition(
    std::chrono::nanoseconds timeout) const {
  auto reply = Call(kMethodExpectedHostTransition, {}, "", timeout);
  if (reply.error) return core::Unexpected(reply.error);
  return DecodeExpectedHostTransitionReply(reply.payload);
}

}  // namespace kelmoria::plugincontrol
