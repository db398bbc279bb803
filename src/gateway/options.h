// The gateway's settings and what every call hands to authentication: plain
// values, shared by the face (plugin_grpc_server.h) and the call owners
// (rpc_stream.h, stream_bridge.h, stream_control.h) without gRPC headers.
#ifndef KELMORIA_GATEWAY_OPTIONS_H_
#define KELMORIA_GATEWAY_OPTIONS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace kelmoria::gateway {

// PLUGIN_REQUEST frames of one plugin handled at once; more are refused.
inline constexpr int kMaxPluginRequestsInFlight = 256;

// How much one plugin instance may make the agent hold at once
// (gateway/plugin_bounds.h); the defaults are ones a sound plugin never
// meets: 4 MiB messages fit 16 at once.
struct BoundLimits {
  uint64_t open_subscriptions = 1024;
  uint64_t request_bytes_in_flight = 64ull << 20;
  uint64_t rpc_streams = 4;
};

// Timing and sources; the defaults are the production values. Tests shorten
// the bounds so the slow paths run in milliseconds.
struct GatewayOptions {
  // Heartbeat ticks and the pause after a faulted socket receive.
  core::Clock* clock = &core::RealClock();
  // One send to the plugin on its Receive stream; past it the stream is reset.
  std::chrono::milliseconds receive_send_timeout{10000};
  // A forwarder waits this much longer than the send bound for room in the
  // receive queue, so the stream's reset normally comes first.
  std::chrono::milliseconds forwarder_send_grace{2000};
  // Pause of a forwarder after a receive error.
  std::chrono::milliseconds forwarder_error_pause{200};
  // The bus request of one PLUGIN_REQUEST.
  std::chrono::milliseconds plugin_request_timeout{5000};
  int max_plugin_requests_in_flight = kMaxPluginRequestsInFlight;
  // The instance secret source: n characters from the OS's cryptographic
  // source. Replaced only by tests of its failure.
  std::function<core::Result<std::string>(size_t)> random_string;
  // The streams controller's answer to CreateStream, ConnectParticipant and
  // DeleteStream.
  std::chrono::milliseconds stream_control_timeout{5000};
  // Each delete request a stream bridge sends on its way out.
  std::chrono::milliseconds stream_delete_timeout{2000};
  // How long an ending stream bridge waits for its socket-to-plugin task.
  std::chrono::milliseconds bridge_drain_timeout{5000};
  // What the plugin may make the agent hold at once.
  BoundLimits bounds;
  // Runs in a stream bridge's plugin-to-socket task after the plugin's
  // half-close went out and before the bridge hears of it. Only tests set
  // it, to hold the task up right there.
  std::function<void()> after_local_half_close;
};

// What authentication reads of one call's request headers.
struct CallCredentials {
  bool has_metadata = false;
  std::optional<std::string> secret;  // the first "x-plugin-secret" value
  std::string peer;                   // gRPC's text for the connection's other end
};

// Whether a call's connection came through the plugin's own session (see
// yamux::GrpcStreamEndpoint::Trusts), given gRPC's peer text.
using PeerCheck = std::function<bool(std::string_view peer)>;

}  // namespace kelmoria::gateway

#endif  // KELMORIA_GATEWAY_OPTIONS_H_
