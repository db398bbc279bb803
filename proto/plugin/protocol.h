// Protocol-level facts of the plugin protocol that the plugin runtime, the
// gateway and the plugin SDK must agree on. Constants only, so any package
// may include this without pulling in gRPC or protobuf.
#ifndef KELMORIA_PROTO_PLUGIN_PROTOCOL_H_
#define KELMORIA_PROTO_PLUGIN_PROTOCOL_H_

#include <cstddef>
#include <string_view>

namespace kelmoria::plugin {

// Fully qualified service name; a call's full method name is "/", this, "/"
// and the method name.
inline constexpr std::string_view kServiceName = "plugin.v1.PluginService";

// Request header carrying the instance secret; every method but Register.
inline constexpr std::string_view kSecretHeader = "x-plugin-secret";

// Request header naming the stream that a StreamBridge call carries.
inline constexpr std::string_view kStreamIdHeader = "x-plugin-stream-id";

// Environment variable through which a plugin receives its one-time password.
inline constexpr std::string_view kOtpEnvVar = "KELMORIA_AGENT_OTP";

// Largest encoded message in either direction (4 MiB); the runtime builds
// each gateway server with this as its receive and send limit.
inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

}  // namespace kelmoria::plugin

#endif  // KELMORIA_PROTO_PLUGIN_PROTOCOL_H_
