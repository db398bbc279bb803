/*
 * Turns event types into display names and lower-case policy keys.
 */
#include "modules/power_events/event_type.h"

#include <cctype>

namespace kelmoria::modules::power_events {

std::string EventTypeName(EventType type) {
  // The generated EventType_Name gives empty text for an unknown value, hence the check first.
  if (!Notification::EventType_IsValid(type)) return std::to_string(static_cast<int>(type));
  return Notification::EventType_Name(type);
}

std::string EventTypeKey(EventType type) {
  std::string key = EventTypeName(type);
  // std::tolower is undefined for negative char values, hence the unsigned cast.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

}  // namespace kelmoria::modules::power_events
