// The "agent.plugins" configuration type: the autostart roster, kept under
// the store key "agent.plugins".
#ifndef KELMORIA_MODULES_AGENT_CONFIG_PLUGINS_HANDLER_H_
#define KELMORIA_MODULES_AGENT_CONFIG_PLUGINS_HANDLER_H_

#include <functional>
#include <string>
#include <vector>

#include "sdk/configsync/handler.h"

namespace kelmoria::modules::agent_config {

inline constexpr char kPluginsType[] = "agent.plugins";
inline constexpr char kPluginsKey[] = "agent.plugins";

struct PluginsConfig {
  std::vector<std::string> autostart;
};

// The roster in force while no document has been applied.
std::vector<std::string> DefaultAutostart();

class PluginsHandler final : public configsync::Handler {
 public:
  // Run after every successful Apply, on the applying task.
  std::function<void()> OnApplied;

  std::string Type() const override { return kPluginsType; }
  std::string Schema() const override;
  core::Error Validate(std::string_view document) override;
  core::Error Apply(std::string_view document) override;
  core::Result<std::optional<std::string>> GetActual() override;
};

}  // namespace kelmoria::modules::agent_config

#endif  // KELMORIA_MODULES_AGENT_CONFIG_PLUGINS_HANDLER_H_
