// The "agent.runtime" configuration type: the heartbeat, start, RPC and
// manifest timings, kept under five "agent." store keys as integers.
#ifndef KELMORIA_MODULES_AGENT_CONFIG_RUNTIME_HANDLER_H_
#define KELMORIA_MODULES_AGENT_CONFIG_RUNTIME_HANDLER_H_

#include <cstdint>
#include <string>

#include "sdk/configsync/handler.h"

namespace kelmoria::modules::agent_config {

inline constexpr char kRuntimeType[] = "agent.runtime";

struct RuntimeConfig {
  int64_t heartbeat_interval_seconds = 0;
  int64_t plugin_start_timeout_seconds = 0;
  int64_t rpc_default_timeout_seconds = 0;
  int64_t manifest_interval_seconds = 0;
  int64_t manifest_connect_jitter_seconds = 0;
};

// The values in force while the store holds none of the keys.
RuntimeConfig DefaultRuntimeConfig();

class RuntimeHandler final : public configsync::Handler {
 public:
  std::string Type() const override { return kRuntimeType; }
  std::string Schema() const override;
  core::Error Validate(std::string_view document) override;
  core::Error Apply(std::string_view document) override;
  core::Result<std::optional<std::string>> GetActual() override;
};

}  // namespace kelmoria::modules::agent_config

#endif  // KELMORIA_MODULES_AGENT_CONFIG_RUNTIME_HANDLER_H_
