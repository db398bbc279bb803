// The executable's command tree: the root (which runs "serve"), "serve",
// "version", "config get|set|update|delete" and "msi
// post-install|pre-uninstall", with generated help for every command and a
// "help" command.
//
// Results go to the output stream and failures to the error stream as
// "Error: <text>" followed by the failing command's usage; the returned
// exit status is 1 for a failing command and 0 otherwise. One call at a
// time (the configuration store is process-wide).
#ifndef KELMORIA_CMD_AGENT_COMMANDS_COMMAND_LINE_H_
#define KELMORIA_CMD_AGENT_COMMANDS_COMMAND_LINE_H_

#include <functional>
#include <iostream>
#include <ostream>
#include <string>

#include "core/error.h"
#include "platform/registry.h"

namespace kelmoria::commands {

// Runs the agent: (configuration file path, agent version).
using StartAgentFunc = std::function<core::Error(const std::string&, const std::string&)>;

struct CommandLineOptions {
  // Printed by "version" and handed to the agent.
  std::string agent_version;
  // What "serve" and the bare root run.
  StartAgentFunc start_agent;
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
  // The registry pre-uninstall cleans; null means the host's.
  platform::Registry* registry = nullptr;
};

int RunCommandLine(int argc, char** argv, const CommandLineOptions& options);

// The executable's entry: the build's version, the real agent and the
// process's streams. Defined with the executable (entry.cc), so that the
// command library does not depend on the agent.
int RunCommandLine(int argc, char** argv);

// "Built with <toolchain> <os>/<arch>" pieces of this build.
std::string BuildToolchain();
std::string BuildOs();
std::string BuildArch();

}  // namespace kelmoria::commands

#endif  // KELMORIA_CMD_AGENT_COMMANDS_COMMAND_LINE_H_
