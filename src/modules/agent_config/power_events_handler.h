// The "agent.power-events" configuration type: what the agent does on
// sleep, suspend, hibernate, resume, screen off and screen on, kept under
// thirteen "power_events." store keys.
#ifndef KELMORIA_MODULES_AGENT_CONFIG_POWER_EVENTS_HANDLER_H_
#define KELMORIA_MODULES_AGENT_CONFIG_POWER_EVENTS_HANDLER_H_

#include <string>
#include <vector>

#include "sdk/configsync/handler.h"

namespace kelmoria::modules::agent_config {

inline constexpr char kPowerEventsType[] = "agent.power-events";

struct PowerEventPolicy {
  std::vector<std::string> keep_running_plugins;
  bool stop_plugins = false;
  bool notify_backend = false;
};

struct NotifyPolicy {
  bool notify_backend = false;
};

struct ScreenOffPolicy {
  bool stop_plugins = false;
  bool notify_backend = false;
};

struct PowerEventsConfig {
  PowerEventPolicy sleep;
  PowerEventPolicy suspend;
  PowerEventPolicy hibernate;
  NotifyPolicy resume;
  ScreenOffPolicy screen_off;
  NotifyPolicy screen_on;
};

// What Apply and GetActual start from; the store's built-in defaults hold
// the same values.
PowerEventsConfig DefaultPowerEventsConfig();

// The policy of `event` ("sleep", "suspend" or "hibernate") from its store
// keys, each falling back to the field of `def`.
PowerEventPolicy PowerPolicyFromConfig(const std::string& event, const PowerEventPolicy& def);

class PowerEventsHandler final : public configsync::Handler {
 public:
  std::string Type() const override { return kPowerEventsType; }
  std::string Schema() const override;
  core::Error Validate(std::string_view document) override;
  core::Error Apply(std::string_view document) override;
  core::Result<std::optional<std::string>> GetActual() override;
};

}  // namespace kelmoria::modules::agent_config

#endif  // KELMORIA_MODULES_AGENT_CONFIG_POWER_EVENTS_HANDLER_H_
