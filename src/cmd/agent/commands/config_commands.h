// The "config" commands: read and edit the main configuration file without
// a running agent. Each loads the store from `config_path` (which the
// caller has already defaulted), does its work, writes its report on `out`
// and returns the failure, if any, for the command line to print. A running
// agent sees a change only when it loads the file again.
//
// Single-threaded use from the command line; the store itself is
// process-wide (config/store.h).
#ifndef KELMORIA_CMD_AGENT_COMMANDS_CONFIG_COMMANDS_H_
#define KELMORIA_CMD_AGENT_COMMANDS_CONFIG_COMMANDS_H_

#include <ostream>
#include <string>
#include <vector>

#include "core/error.h"

namespace kelmoria::commands {

// Prints "<key>=<value>" or fails with "configuration key '<key>' not found".
core::Error GetConfig(const std::string& config_path, const std::string& key, std::ostream& out);

// Every argument is "key=value". All are checked before the file is read;
// the values are typed (value_text.h) into the store and the report, while
// the main file receives each value's text as it was typed, trimmed, so
// "012345" or "1_000" is never rewritten to another spelling. The file is
// written once, at the end; a failure leaves it unchanged.
core::Error UpdateMultipleConfig(const std::string& config_path,
                                 const std::vector<std::string>& assignments, std::ostream& out);

// UpdateMultipleConfig with the single assignment "<key>=<value>".
core::Error SetConfig(const std::string& config_path, const std::string& key,
                      const std::string& value, std::ostream& out);

// Removes the key from the store and its lines from the main file; fails
// with "configuration key '<key>' does not exist" for an unknown key.
core::Error DeleteConfig(const std::string& config_path, const std::string& key, std::ostream& out);

}  // namespace kelmoria::commands

#endif  // KELMORIA_CMD_AGENT_COMMANDS_CONFIG_COMMANDS_H_
