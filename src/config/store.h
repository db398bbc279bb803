// The process-wide configuration store of the agent and its command-line
// tool.
//
// Three layers, highest first: values given to Set (and the paths a load
// records), the two files, and the built-in defaults (defaults.h). Keys are
// dotted paths such as "agent.plugin_dir", compared without regard to
// case. The main file's flat entries are found before the same path
// through the override file's sections; a section read ("logging")
// returns the whole map of the first layer that holds it.
//
// All functions are thread-safe. Get and IsLoaded share one process-wide
// reader/writer lock; loads, Set, Delete and the file writers (writers.h)
// hold it exclusively for their whole run, file access included. Values
// that Get returns are immutable and stay valid after later changes.
// Nothing here logs, and no value is ever written to a log.
#ifndef KELMORIA_CONFIG_STORE_H_
#define KELMORIA_CONFIG_STORE_H_

#include <optional>
#include <string_view>

#include "config/value.h"
#include "core/error.h"

namespace kelmoria::config {

// "config not loaded - call Load() first".
const core::Error& ErrNotLoaded();

// The agent's load: the main file at `path` (empty: the default path) and
// the override file "kelmoria-settings.conf" beside it, both optional.
// Records "agent.config_file_path", "agent.config_override_file_path" and,
// when the logging section has a file output, "agent.log_file_path".
core::Error LoadAgent(std::string_view path);

// The command-line load: the main file at `path`, which must exist when
// given (empty: "kelmoria.conf" in the current folder, optional), and the
// override file beside it. Records only "agent.config_file_path".
core::Error Load(std::string_view path);

// The current value of `key`; nothing before the first successful load or
// when no layer holds the key.
std::optional<Value> Get(std::string_view key);

// Stores `value` in memory (never in a file), map keys lower-cased.
core::Error Set(std::string_view key, Value value);

// Removes `key` from every layer but the defaults: a key with a built-in
// default reads as that default again.
core::Error Delete(std::string_view key);

bool IsLoaded();

// Set("agent.version", version).
core::Error SetAgentVersion(std::string_view version);

}  // namespace kelmoria::config

#endif  // KELMORIA_CONFIG_STORE_H_
