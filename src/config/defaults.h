// The built-in defaults of the configuration store: a tree of maps built
// afresh on every call, so a caller may keep or change what it gets.
//
// GetCommonDefaults builds every section; GetOSDefaults then puts in the
// platform's paths (plugin folder, main file, database file, log file).
// GetDefaults is what the store, DefaultConfigPath and the settings
// reader use. Thread-safe (reads the environment; see platform/paths.h).
#ifndef KELMORIA_CONFIG_DEFAULTS_H_
#define KELMORIA_CONFIG_DEFAULTS_H_

#include <string>
#include <vector>

#include "config/value.h"
#include "platform/paths.h"

namespace kelmoria::config {

Value::Map GetCommonDefaults();
// The common defaults with the paths of `folders`.
Value::Map GetOSDefaults(const platform::AppFolders& folders);
// With the folders of the running host.
Value::Map GetOSDefaults();
Value::Map GetDefaults();

// "database", "api-gateway", "auditor", "monitoring".
std::vector<std::string> FallbackAutostartPlugins();

// The text under "agent.config_file_path" in the defaults, or the bare
// name "kelmoria.conf" when there is none.
std::string DefaultConfigPath();

inline constexpr char kMainConfigFileName[] = "kelmoria.conf";
inline constexpr char kOverrideConfigFileName[] = "kelmoria-settings.conf";

}  // namespace kelmoria::config

#endif  // KELMORIA_CONFIG_DEFAULTS_H_
