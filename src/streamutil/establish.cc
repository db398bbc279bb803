/*
 * Connects one participant to a stream. It asks the controller over the message bus for a role and
 * an address, opens a pair socket, and listens or dials as the role demands. The socket is then
 * wrapped and the wrapper registered under the stream and participant ids before it is returned.
 * Each step needs the result of the one before, and a failure after the socket opens closes it
 * before the error goes back to the caller.
 */
#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>

#include "streamutil/stream_socket.h"

namespace kelmoria::streamutil {

namespace {

// An absent key reads as an empty string, so callers cover both missing and blank values with one
// empty() test.
std::string MetaValue(const core::Metadata& metadata, const std::string& key) {
  auto it = metadata.find(key);
  return it == metadata.end() ? std::string() : it->second;
}

// Log form of the metadata, such as "map[address:x role:y]"; no entries give "map[]".
std::string MetadataText(const core::Metadata& metadata) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : metadata) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

}  // namespace

core::Result<WrappedStreamSocketPtr> EstablishAndRegisterHandle(
    const core::Context&, std::shared_ptr<core::MessageBus> bus,
    const logging::Logger* operator_logger, const logging::Logger* diagnostic_logger,
    const std::string& stream_id, std::optional<std::chrono::nanoseconds> ping_interval,
    const std::string& participant_id, const ParticipantOptions& options) {
  // Must come before the With call below, which dereferences the diagnostic logger.
  if (operator_logger == nullptr || diagnostic_logger == nullptr) {
    return core::Unexpected(core::Error("operator and diagnostic loggers cannot be nil"));
  }
  if (!bus) return core::Unexpected(core::Error("socket, bus, and logger cannot be nil"));
  const logging::Logger log =
      diagnostic_logger->With({{"stream_id", stream_id}, {"participant_id", participant_id}});
  log.Debug("attempting to establish stream handle");

  core::Metadata request{{"stream_id", stream_id}};
  log.Debug("sending connect_participant request to controller",
            {{"metadata", MetadataText(request)}});
  core::RpcResult reply = bus->Request(kControlExchange, "connect_participant", participant_id,
                                       request, {}, options.connect_timeout);
  // A failed request can still carry metadata. Text under kMetaRpcError is reported as the
  // controller's refusal; without it the error is passed on as a failure of the request itself.
  if (reply.error) {
    std::string refusal = MetaValue(reply.metadata, core::kMetaRpcError);
    if (!refusal.empty()) {
      log.Debug("connect participant request rejected", {{"controller_error", refusal}});
      return core::Unexpected(core::Errorf("controller rejected connect: {}", refusal));
    }
    log.Debug("connect participant request failed", {logging::Err(reply.error)});
    return core::Unexpected(core::Wrap(reply.error, "connect_participant request failed"));
  }
  // The answer is read from metadata alone, so a payload is logged by size and does not fail the
  // connect.
  if (!reply.payload.empty()) {
    log.Debug("unexpected connect participant payload ignored",
              {{"payload_size", reply.payload.size()}});
  }
  std::string role = MetaValue(reply.metadata, "role");
  std::string address = MetaValue(reply.metadata, "address");
  // The role picks listen or dial and the address says where, so neither can be defaulted. No
  // socket is open yet, hence no cleanup on this return.
  if (role.empty() || address.empty()) {
    log.Debug("connect participant response metadata invalid",
              {{"metadata", MetadataText(reply.metadata)}});
    return core::Unexpected(core::Error(
        "invalid connect response from controller (missing role or address in metadata)"));
  }
  log.Debug("received connection details from controller", {{"role", role}, {"address", address}});

  nng_socket raw;
  int rv = nng_pair1_open(&raw);
  if (rv != 0)
    return core::Unexpected(core::Wrap(bus::v1::FromNng(rv), "failed to open pair socket"));
  auto socket = std::make_shared<bus::v1::NngSocket>(raw);

  if (role == kRoleListen) {
    // Nothing else holds the socket yet; the close guard is used anyway so
    // that no start on a stream socket depends on who holds it.
    rv = NNG_ECLOSED;
    // rv still held 0 from the open, so it was preset to an error: if Start does not run the
    // callback, the check below takes the failure path instead of reporting a listener that was
    // never started.
    socket->Start([&](nng_socket s) { rv = nng_listen(s, address.c_str(), nullptr, 0); });
    if (rv != 0) {
      core::Error err = bus::v1::FromNng(rv);
      (void)socket->Close();
      log.Debug("stream listen endpoint initialization failed",
                {{"address", address}, logging::Err(err)});
      return core::Unexpected(core::Wrapf(err, "failed to listen on pair socket {}", address));
    }
    log.Debug("successfully listening on pair socket", {{"address", address}});
  } else if (role == kRoleDial) {
    // The dialer may hear its role before the listener listens, and an
    // in-process dial with nobody listening fails at once.
    core::Error last;
    // The pause grows with each attempt, and none follows the last: with 4 attempts and a step of
    // 10 ms, the waits are 10, 20 and 30 ms. Only the last error is kept for the report.
    for (int attempt = 1; attempt <= options.dial_attempts; ++attempt) {
      last = socket->Dial(address);
      if (!last) break;
      if (attempt < options.dial_attempts)
        options.clock->SleepFor(attempt * options.dial_pause_step);
    }
    if (last) {
      (void)socket->Close();
      log.Debug("stream dial endpoint connection failed",
                {{"address", address}, logging::Err(last)});
      return core::Unexpected(core::Wrapf(last, "failed to dial pair socket {}", address));
    }
    log.Debug("successfully dialed pair socket", {{"address", address}});
  } else {
    (void)socket->Close();
    return core::Unexpected(core::Errorf("controller assigned unknown role: {}", role));
  }

  auto wrapper = NewWrappedStreamSocket(socket, stream_id, role, participant_id, operator_logger,
                                        bus, ping_interval, options);
  // Without a wrapper, the raw socket still has to be closed here.
  if (!wrapper) {
    (void)socket->Close();
    log.Debug("stream wrapper creation failed", {logging::Err(wrapper.error())});
    return core::Unexpected(core::Wrap(wrapper.error(), "failed to create wrapped socket"));
  }
  // Registration comes last, so a handle is entered only once its endpoint has started and its
  // wrapper exists. From here on, cleanup goes through the wrapper instead of the raw socket.
  if (core::Error err = RegisterStreamHandle(stream_id, participant_id, *wrapper)) {
    (void)(*wrapper)->Close();
    log.Debug("stream handle registration failed", {logging::Err(err)});
    return core::Unexpected(core::Wrap(err, "failed to register stream handle"));
  }
  log.Debug("successfully established and registered stream handle");
  return *wrapper;
}

}  // namespace kelmoria::streamutil
