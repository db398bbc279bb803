// Who may announce what on "plugin.v1.event". The announcements a gateway
// makes for its plugin ("ready.", "startfailed.", "heartbeat." followed by
// the instance id) name their instance in the topic, and a plugin may
// publish any topic there itself: such an event is believed only when its
// source, which the gateway stamps, is the instance it names, or when the
// agent itself sent it. Stateless; safe from any thread.
#ifndef KELMORIA_PLUGINCONTROL_EVENT_SENDER_H_
#define KELMORIA_PLUGINCONTROL_EVENT_SENDER_H_

#include <optional>
#include <string_view>

#include "logging/logger.h"

namespace kelmoria::plugincontrol {

// The instance id that an announcement topic names; nullopt for a topic
// that names none.
std::optional<std::string_view> AnnouncedInstance(std::string_view topic);

// Whether an event with `topic`, published with `source`, may be acted on:
// always for a topic that names no instance.
bool MayAnnounce(std::string_view topic, std::string_view source);

// MayAnnounce for a listener that drops what it may not act on: a refusal
// is logged through `logger` as a WARN "plugin event refused" with the
// topic and the source.
bool BelieveAnnouncement(const logging::Logger& logger, std::string_view topic,
                         std::string_view source);

}  // namespace kelmoria::plugincontrol

#endif  // KELMORIA_PLUGINCONTROL_EVENT_SENDER_H_
