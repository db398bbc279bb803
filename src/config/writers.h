// The writers that edit the two configuration files in place, leaving
// every other line as it was, comments included. None changes the
// in-memory store: callers Set or Delete the keys themselves.
//
// Each builds the new text in memory and replaces the file through a
// temporary file beside it (file_util.h): the target is never left half
// written. The main file holds the deployment key, so it and its temporary
// file are owner-only (0600, never wider than the existing file); the
// override file keeps its mode (0644 when new).
//
// A link is followed: the target gets the new text and the link stays.
// A leading UTF-8 byte-order mark of the main file stays where it is.
//
// All three hold the store's lock exclusively for their whole run
// (store.h), and the target's lock file (FileLock, file_util.h) from before
// they read it until the rename, so that writers in other processes never
// lose each other's changes. Readers take no lock: the rename shows them
// the old text or the new one.
#ifndef KELMORIA_CONFIG_WRITERS_H_
#define KELMORIA_CONFIG_WRITERS_H_

#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"
#include "core/error.h"

namespace kelmoria::config {

// Writes one "key = value" line per key with the key's current store value
// into the main file at `path`, replacing the lines of that key in any
// spelling (letter case; "UEM_HOST" and "api_gateway.UEM_HOST") and
// appending the others. Requires a loaded store; keys must pass
// ValidateConfigKey.
core::Error SaveMainConfig(std::string_view path, const std::vector<std::string>& keys);

// Removes every line of the given keys, in any spelling, from the main file
// at `path`, which must exist. Fails with "none of the requested keys
// found in config file" when no line was removed.
core::Error DeleteMainConfigKeys(std::string_view path, const std::vector<std::string>& keys);

// Writes `key` = `value` (as a TOML value) into the table `section` of the
// override file recorded by LoadAgent, replacing the key's line or adding
// it (and the table); lines inside multi-line values are never taken for a
// key or a header. The new text must parse, hold the value and hold every
// other value as before, else the file is left untouched and an error
// returned. Requires a loaded store.
core::Error SetOverrideSetting(std::string_view section, std::string_view key,
                               std::string_view value);

// The rule for keys that SaveMainConfig accepts: after lower-casing, only
// a-z 0-9 "." "_", starting with a letter.
core::Error ValidateConfigKey(std::string_view key);

// "UEM_HOST" and "UEM_DEPLOYMENT_KEY" for their store keys (in any case);
// every other key in lower case.
std::string FileKeyForStoreKey(std::string_view key);

// The text a value is saved as (Value::ToText).
std::string FormatConfigValue(const Value& value);

}  // namespace kelmoria::config

#endif  // KELMORIA_CONFIG_WRITERS_H_
