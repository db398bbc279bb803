// The "agent.plugin-lifecycle" configuration type: the deferral cap and
// stop grace of each known workload class, kept under the
// "plugin_lifecycle." store keys that the lifecycle policy reads.
#ifndef KELMORIA_MODULES_AGENT_CONFIG_LIFECYCLE_HANDLER_H_
#define KELMORIA_MODULES_AGENT_CONFIG_LIFECYCLE_HANDLER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sdk/configsync/handler.h"

namespace kelmoria::modules::agent_config {

inline constexpr char kLifecycleType[] = "agent.plugin-lifecycle";

struct ClassPolicyConfig {
  int64_t deferral_cap_seconds = 0;
  int64_t stop_grace_seconds = 0;
};

// Workload class name to its policy.
using LifecycleConfig = std::map<std::string, ClassPolicyConfig>;

// The only classes that are checked, written and reported.
std::vector<std::string> KnownLifecycleClasses();

class LifecycleHandler final : public configsync::Handler {
 public:
  std::string Type() const override { return kLifecycleType; }
  std::string Schema() const override;
  core::Error Validate(std::string_view document) override;
  core::Error Apply(std::string_view document) override;
  core::Result<std::optional<std::string>> GetActual() override;
};

}  // namespace kelmoria::modules::agent_config

#endif  // KELMORIA_MODULES_AGENT_CONFIG_LIFECYCLE_HANDLER_H_
