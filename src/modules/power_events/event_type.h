// The kinds of power event, as the backend notification names them, and
// their lower-case forms that the policy keys use ("sleep", "screen_off").
#ifndef KELMORIA_MODULES_POWER_EVENTS_EVENT_TYPE_H_
#define KELMORIA_MODULES_POWER_EVENTS_EVENT_TYPE_H_

#include <string>

#include "power_events.pb.h"

namespace kelmoria::modules::power_events {

using Notification = ::power_events::v1::PowerEventNotification;
using EventType = Notification::EventType;

// "SUSPEND"; a number without a name in decimal.
std::string EventTypeName(EventType type);
// "suspend".
std::string EventTypeKey(EventType type);

}  // namespace kelmoria::modules::power_events

#endif  // KELMORIA_MODULES_POWER_EVENTS_EVENT_TYPE_H_
