// Plugin instance identities: the plugin name, one "." and an instance
// part, both made only of ASCII letters, digits, "-" and "_". Stateless.
#ifndef KELMORIA_PLUGINIDENTITY_PLUGINIDENTITY_H_
#define KELMORIA_PLUGINIDENTITY_PLUGINIDENTITY_H_

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace kelmoria::pluginidentity {

// "invalid plugin instance identity"
const core::Error& ErrInvalidInstanceIdentity();

bool IsValidPart(std::string_view part);
// The identity; the sentinel itself when a part is invalid.
core::Result<std::string> Format(std::string_view plugin_name, std::string_view instance);
// (plugin name, instance part); "%w: %q" of the sentinel and the input.
core::Result<std::pair<std::string, std::string>> Parse(std::string_view identity);
// True when Parse succeeds and the plugin part equals `plugin_name` exactly.
bool BelongsTo(std::string_view identity, std::string_view plugin_name);

// Whether a bus message with this source came from a plugin. A gateway
// stamps every message its plugin sends with the plugin's instance
// identity, and the agent's own senders use names that are none ("core",
// "agent-core:plugin-runtime"), so a source that is no identity was sent
// inside the agent.
bool IsPluginSource(std::string_view source);

// Double-quoted with Go-style escapes, as "%q" prints a text.
std::string Quote(std::string_view s);

}  // namespace kelmoria::pluginidentity

#endif  // KELMORIA_PLUGINIDENTITY_PLUGINIDENTITY_H_
