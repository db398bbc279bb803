// What the agent's configuration handlers share: the presence check of a
// document's top-level keys and the readers of the configuration store's
// values, each with its default. Stateless; thread-safe (the store has its
// own lock).
#ifndef KELMORIA_MODULES_AGENT_CONFIG_CONFIG_VALUES_H_
#define KELMORIA_MODULES_AGENT_CONFIG_CONFIG_VALUES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kelmoria::modules::agent_config {

// Checks, in the order of `names`, that each is a top-level key of the
// document (compared exactly); a JSON null counts as an empty object.
// "invalid config JSON: <cause>", "missing required field \"<name>\"".
core::Error RequireFields(std::string_view document, const std::vector<std::string>& names);

// An integer store value as is, a floating-point one truncated toward
// zero; anything else (text included) or an absent key gives `def`.
int64_t IntFromConfig(std::string_view key, int64_t def);
// A boolean store value, else `def`.
bool BoolFromConfig(std::string_view key, bool def);
// The text elements of a stored list in order (others dropped); anything
// else or an absent key gives a copy of `def`.
std::vector<std::string> StringSliceFromConfig(std::string_view key,
                                               const std::vector<std::string>& def);

}  // namespace kelmoria::modules::agent_config

#endif  // KELMORIA_MODULES_AGENT_CONFIG_CONFIG_VALUES_H_
