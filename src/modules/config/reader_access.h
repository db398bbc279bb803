// What a caller of "config.v1.service" may read, by the request's source
// (pluginidentity::IsPluginSource): the agent's own modules and the
// "api-gateway" plugin, which enrols the agent, read every value as
// stored; any other plugin is refused the deployment key and reads URLs
// without their user-info. Stateless; safe from any thread.
#ifndef KELMORIA_MODULES_CONFIG_READER_ACCESS_H_
#define KELMORIA_MODULES_CONFIG_READER_ACCESS_H_

#include <string>
#include <string_view>

#include "config/value.h"

namespace kelmoria::modules::config {

// Whether the request's source reads every value as stored.
bool ReadsEverything(std::string_view source);

// Whether `key`, in any case, names the deployment key (its store key or
// the main file's short name).
bool IsDeploymentKey(std::string_view key);

// The value of `key` as a restricted caller gets it: the deployment key
// left out of a section that holds it, and every text passed through
// RedactUserInfo.
kelmoria::config::Value ForRestrictedReader(std::string_view key,
                                            const kelmoria::config::Value& value);

// A URL's user name and password each replaced by "REDACTED"
// ("https://REDACTED:REDACTED@host/path"); any other text as it is.
std::string RedactUserInfo(std::string_view text);

}  // namespace kelmoria::modules::config

#endif  // KELMORIA_MODULES_CONFIG_READER_ACCESS_H_
