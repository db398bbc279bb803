// How the plugin runtime puts one gateway on its gRPC server. Includes
// gRPC's builder header; include it only where the server is built.
#ifndef KELMORIA_GATEWAY_SERVER_SETUP_H_
#define KELMORIA_GATEWAY_SERVER_SETUP_H_

#include <cstddef>

#include "gateway/plugin_grpc_server.h"

namespace grpc {
class ServerBuilder;
}  // namespace grpc

namespace kelmoria::gateway {

// gRPC's own receive ceiling. Messages between the plugin message limit and
// this reach the gateway, which refuses them itself and reports both exact
// sizes; gRPC's own refusal would give the gateway no sizes at all. Above
// the ceiling gRPC ends the call without them.
inline constexpr size_t kGrpcReceiveCeilingBytes = 64 * 1024 * 1024;

// Sets the message limits (receive: the ceiling above; send: the plugin
// message limit, which the gateway also checks before every write) and
// registers `gateway` as the server's only PluginService. Call before
// BuildAndStart; `gateway` must outlive the server.
void ConfigurePluginServer(grpc::ServerBuilder& builder, PluginGRPCServer& gateway);

}  // namespace kelmoria::gateway

#endif  // KELMORIA_GATEWAY_SERVER_SETUP_H_
