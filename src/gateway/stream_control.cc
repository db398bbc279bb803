// The caller's context is used only for authentication: the bus request has
// its own bound and is not cut short when the plugin cancels its call, so a
// stream the controller already created is still answered for.
#include "gateway/stream_control.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "gateway/plugin_grpc_server.h"
#include "gateway/service.h"
#include "logging/operational.h"

namespace kelmoria::gateway {
namespace {

namespace v1 = ::plugin::v1;

// Copies the pairs into a std::map, so a logged entry lists its keys in sorted order, and the
// caller's metadata stays intact to be sent afterwards.
logging::Value MetadataValue(const core::Metadata& metadata) {
  std::map<std::string, logging::Value> items;
  for (const auto& [key, value] : metadata) items.emplace(key, value);
  return logging::Value::Map(std::move(items));
}

// An absent key and a key with an empty value both come back as "", so callers treat them alike:
// an empty stream_id counts as missing, and an empty error text does not count as a refusal.
std::string MetaValue(const core::Metadata& metadata, const std::string& key) {
  auto it = metadata.find(key);
  return it == metadata.end() ? std::string() : it->second;
}

// The outcome of one control request, classified the same way for all
// three methods.
struct ControlReply {
  // Set when the controller refused: its text.
  std::string refusal;
  // Set for any other failure of the request: the status to answer.
  std::optional<grpc::Status> failure;
  // Holds whatever the bus returned, even on failure. Callers read its payload and metadata only
  // after finding `refusal` empty and `failure` unset.
  core::RpcResult result;
};

// `method` names the request; `failure_text` prefixes the error's text in
// the Internal answer of a request that did not get through.
ControlReply RequestControl(core::MessageBus& bus, const logging::Logger& log,
                            const std::string& source, const std::string& method,
                            core::Metadata metadata, std::chrono::milliseconds timeout,
                            std::string_view failure_text) {
  // Has to come before the request, which moves `metadata` away.
  log.Debug("sending request to streams_controller", {{"exchange", internal::kControlExchange},
                                                      {"method", method},
                                                      {"metadata", MetadataValue(metadata)}});
  ControlReply reply;
  reply.result =
      bus.Request(internal::kControlExchange, method, source, std::move(metadata), {}, timeout);
  // Checked before the error field: if a reply carries both a refusal text and an error, the
  // refusal wins and `failure` stays unset. ConnectParticipant relies on that, since it picks its
  // status code from the text.
  if (std::string refusal = MetaValue(reply.result.metadata, core::kMetaRpcError);
      !refusal.empty()) {
    log.Error(fmt::format("streams_controller '{}' returned error in metadata", method),
              {{"controller_error", refusal}});
    reply.refusal = std::move(refusal);
    return reply;
  }
  // Reached only without a refusal text, so a reply never has both `refusal` and `failure` set.
  // With failure_text "failed to delete stream" and an error reading "timed out", the plugin gets
  // INTERNAL "failed to delete stream: timed out".
  if (reply.result.error) {
    log.Error(fmt::format("failed to call streams_controller '{}'", method),
              {logging::Err(reply.result.error)});
    reply.failure = grpc::Status(grpc::StatusCode::INTERNAL,
                                 fmt::format("{}: {}", failure_text, reply.result.error.Message()));
  }
  // With neither field set, the request got through, but nothing has been checked about its
  // contents yet; each method looks for the metadata it needs.
  return reply;
}

// Shared by the two methods that take a stream id. They return it before calling RequestControl,
// so an empty id costs no bus request.
grpc::Status EmptyStreamID() {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "stream_id cannot be empty");
}

// Records the size but not the bytes of the payload. It is only a warning: the caller goes on and
// takes its answer from the metadata.
void LogUnexpectedPayload(const logging::Logger& log, std::string_view message, size_t size) {
  log.Warn(message,
           {{"reason", "streams controller returned a payload for a metadata-only operation"},
            {"action", "payload was ignored; inspect streams controller protocol compatibility"},
            {"payload_size", size}});
}

}  // namespace

// The gRPC entry points hold no logic of their own; the status StreamControl returns goes to the
// plugin unchanged.
grpc::Status PluginGRPCServer::Service::CreateStream(grpc::ServerContext* context,
                                                     const v1::CreateStreamRequest* request,
                                                     v1::CreateStreamResponse* response) {
  return g_.stream_control_->CreateStream(context, request, response);
}

grpc::Status PluginGRPCServer::Service::ConnectParticipant(
    grpc::ServerContext* context, const v1::ConnectParticipantRequest* request,
    v1::ConnectParticipantResponse* response) {
  return g_.stream_control_->ConnectParticipant(context, request, response);
}

grpc::Status PluginGRPCServer::Service::DeleteStream(grpc::ServerContext* context,
                                                     const v1::DeleteStreamRequest* request,
                                                     google::protobuf::Empty* response) {
  return g_.stream_control_->DeleteStream(context, request, response);
}

// The three request methods are const and keep the state of a call in locals, so calls share
// nothing here but the gateway context.
StreamControl::StreamControl(GatewayContext gateway) : gw_(std::move(gateway)) {}

// Sets `response` only on the path that returns OK; every earlier return leaves it untouched.
grpc::Status StreamControl::CreateStream(grpc::ServerContext* context,
                                         const v1::CreateStreamRequest* request,
                                         v1::CreateStreamResponse* response) const {
  // Comes first, so an oversized request is turned away before authentication and before anything
  // reaches the bus. The same order holds in all three methods.
  if (auto refused = internal::CheckInboundSize(request->ByteSizeLong())) return *refused;
  auto name = gw_.authenticate(internal::CredentialsOf(*context));
  if (!name) {
    // Uses the gateway's own logger, because no plugin name is known until authentication
    // succeeds.
    logging::LogDegradation(gw_.logger, "create stream authentication rejected",
                            "plugin credentials were invalid or unavailable",
                            "request was rejected; restart or re-register the plugin",
                            "create stream authentication failure details", name.error());
    return internal::Unauthenticated(name.error());
  }
  // Handed on to RequestControl as well, so the lines logged there also carry the plugin's name.
  const logging::Logger log = gw_.logger.With({{"plugin_name", *name}});
  log.Debug("received createstream request");

  // The controller reads none of these; they travel as the plugin gave them.
  core::Metadata metadata(request->metadata().begin(), request->metadata().end());
  ControlReply reply =
      RequestControl(*gw_.bus, log, gw_.plugin_id, "create", std::move(metadata),
                     gw_.options->stream_control_timeout, "failed to initiate stream creation");
  // Every refusal becomes INTERNAL here, with the controller's text appended: "limit reached" is
  // answered as "stream creation failed: limit reached". Only ConnectParticipant tells refusals
  // apart.
  if (!reply.refusal.empty()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "stream creation failed: " + reply.refusal);
  }
  if (reply.failure) return *reply.failure;
  if (!reply.result.payload.empty()) {
    LogUnexpectedPayload(log, "unexpected create stream payload ignored",
                         reply.result.payload.size());
  }
  std::string stream_id = MetaValue(reply.result.metadata, "stream_id");
  // A reply without an id is a failure even though the request itself succeeded, as the plugin
  // would have nothing to name the stream by in later calls.
  if (stream_id.empty()) {
    log.Error("streams_controller 'create' response metadata missing 'stream_id'");
    return grpc::Status(grpc::StatusCode::INTERNAL, "stream creation response missing stream_id");
  }
  log.Debug("successfully created stream via controller", {{"stream_id", stream_id}});
  // Moves the id out, so the log line that prints it has to stay above.
  response->set_stream_id(std::move(stream_id));
  return grpc::Status::OK;
}

grpc::Status StreamControl::ConnectParticipant(grpc::ServerContext* context,
                                               const v1::ConnectParticipantRequest* request,
                                               v1::ConnectParticipantResponse* response) const {
  if (auto refused = internal::CheckInboundSize(request->ByteSizeLong())) return *refused;
  auto name = gw_.authenticate(internal::CredentialsOf(*context));
  if (!name) {
    logging::LogDegradation(gw_.logger, "connect participant authentication rejected",
                            "plugin credentials were invalid or unavailable",
                            "request was rejected; restart or re-register the plugin",
                            "connect participant authentication failure details", name.error());
    return internal::Unauthenticated(name.error());
  }
  logging::Logger log = gw_.logger.With({{"plugin_name", *name}});
  // A reference into the request, which outlives this call, so no copy is needed.
  const std::string& stream_id = request->stream_id();
  if (stream_id.empty()) {
    log.Debug("connect participant request rejected with empty stream id");
    return EmptyStreamID();
  }
  // From here on each line, including those of RequestControl, names the stream too; this
  // reassignment is why `log` is not const.
  log = log.With({{"stream_id", stream_id}});
  log.Debug("received connectparticipant request");

  ControlReply reply = RequestControl(
      *gw_.bus, log, gw_.plugin_id, "connect_participant", {{"stream_id", stream_id}},
      gw_.options->stream_control_timeout, "failed to connect participant");
  if (!reply.refusal.empty()) {
    const std::string& text = reply.refusal;
    // The controller's wording decides the status code, by case-sensitive substring, and the first
    // match wins: a text with both "not found" and "terminal state" gives NOT_FOUND. Rewording
    // these phrases in the controller would silently turn the answers into INTERNAL. This branch
    // answers with its own message, while the others pass the controller's text on.
    if (text.find("not found") != std::string::npos) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND,
                          fmt::format("stream {} not found", stream_id));
    }
    // For example, "dialer already provided" is answered as FAILED_PRECONDITION "stream role
    // already filled: dialer already provided".
    if (text.find("already provided") != std::string::npos) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                          "stream role already filled: " + text);
    }
    if (text.find("terminal state") != std::string::npos) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                          "stream is in a terminal state: " + text);
    }
    // Any refusal that matches none of the phrases above ends here.
    return grpc::Status(grpc::StatusCode::INTERNAL, "connect participant failed: " + text);
  }
  if (reply.failure) return *reply.failure;
  // Logged at debug level, unlike the warning that create and delete give, and likewise ignored.
  if (!reply.result.payload.empty()) {
    log.Debug("received unexpected payload from streams_controller 'connect_participant'",
              {{"payload_size", reply.result.payload.size()}});
  }
  std::string role = MetaValue(reply.result.metadata, "role");
  std::string address = MetaValue(reply.result.metadata, "address");
  // Both values are required: a role without an address, or the reverse, fails the call and leaves
  // both response fields unset.
  if (role.empty() || address.empty()) {
    log.Error("streams_controller 'connect_participant' response missing 'role' or 'address'");
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "connect participant response missing role or address");
  }
  log.Debug("successfully connected participant via controller",
            {{"role", role}, {"address", address}});
  response->set_role(std::move(role));
  response->set_address(std::move(address));
  return grpc::Status::OK;
}

// The response parameter is unnamed because Empty has no fields to fill; the status alone is the
// answer.
grpc::Status StreamControl::DeleteStream(grpc::ServerContext* context,
                                         const v1::DeleteStreamRequest* request,
                                         google::protobuf::Empty*) const {
  if (auto refused = internal::CheckInboundSize(request->ByteSizeLong())) return *refused;
  auto name = gw_.authenticate(internal::CredentialsOf(*context));
  if (!name) {
    logging::LogDegradation(gw_.logger, "delete stream authentication rejected",
                            "plugin credentials were invalid or unavailable",
                            "request was rejected; restart or re-register the plugin",
                            "delete stream authentication failure details", name.error());
    return internal::Unauthenticated(name.error());
  }
  logging::Logger log = gw_.logger.With({{"plugin_name", *name}});
  const std::string& stream_id = request->stream_id();
  if (stream_id.empty()) {
    log.Debug("delete stream request rejected with empty stream id");
    return EmptyStreamID();
  }
  log = log.With({{"stream_id", stream_id}});

  ControlReply reply =
      RequestControl(*gw_.bus, log, gw_.plugin_id, "delete", {{"stream_id", stream_id}},
                     gw_.options->stream_control_timeout, "failed to delete stream");
  if (!reply.refusal.empty()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "stream deletion failed: " + reply.refusal);
  }
  if (reply.failure) return *reply.failure;
  if (!reply.result.payload.empty()) {
    LogUnexpectedPayload(log, "unexpected delete stream payload ignored",
                         reply.result.payload.size());
  }
  // Looks the key up directly because the iterator serves both the check and the log line; it is
  // compared with end() before each dereference, and an absent status is logged as "".
  auto status = reply.result.metadata.find("status");
  // A missing or different status does not fail the call: a reply with status "pending" logs this
  // warning, and the plugin still gets OK. Only a refusal or a failed request makes deletion
  // return an error after this point's checks.
  if (status == reply.result.metadata.end() || status->second != "deleted") {
    log.Warn("delete stream response status invalid",
             {{"reason", "streams controller response omitted the expected deleted status"},
              {"action", "delete remains idempotent; inspect streams controller response metadata"},
              {"status", status == reply.result.metadata.end() ? std::string() : status->second}});
  }
  log.Debug("successfully deleted stream via controller (or stream did not exist)");
  return grpc::Status::OK;
}

}  // namespace kelmoria::gateway
