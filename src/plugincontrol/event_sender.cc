/*
 * Decides whether an event may be believed by cutting the instance id out of its topic and
 * comparing it with the source.
 */
#include "plugincontrol/event_sender.h"

#include "plugincontrol/names.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::plugincontrol {

std::optional<std::string_view> AnnouncedInstance(std::string_view topic) {
  for (std::string_view prefix :
       {kTopicReadyPrefix, kTopicStartFailedPrefix, kTopicHeartbeatPrefix}) {
    // The rest may be empty: "ready." gives an empty id, not nullopt. The view points into the
    // caller's topic.
    if (topic.starts_with(prefix)) return topic.substr(prefix.size());
  }
  return std::nullopt;
}

bool MayAnnounce(std::string_view topic, std::string_view source) {
  std::optional<std::string_view> instance = AnnouncedInstance(topic);
  // The whole id must match: "ready.database" from "database.Ab12Cd34" names "database" and is
  // refused.
  return !instance || source == *instance || !pluginidentity::IsPluginSource(source);
}

bool BelieveAnnouncement(const logging::Logger& logger, std::string_view topic,
                         std::string_view source) {
  if (MayAnnounce(topic, source)) return true;
  logger.Warn("plugin event refused",
              {{"reason", "the event names a plugin instance other than the one that sent it"},
               {"action", "event was discarded; find the plugin that announces other instances"},
               {"topic", std::string(topic)},
               {"source", std::string(source)}});
  return false;
}

}  // namespace kelmoria::plugincontrol
