// The executable's wiring of the command line: the version fixed at build
// time and the real agent behind "serve".
#include "agent/agent.h"
#include "cmd/agent/commands/command_line.h"

#ifndef KELMORIA_AGENT_VERSION
#error "KELMORIA_AGENT_VERSION must be defined by the build"
#endif

namespace kelmoria::commands {

int RunCommandLine(int argc, char** argv) {
  CommandLineOptions options;
  options.agent_version = KELMORIA_AGENT_VERSION;
  options.start_agent = [](const std::string& config_path, const std::string& version) {
    return agent::StartAgent(config_path, version);
  };
  return RunCommandLine(argc, argv, options);
}

}  // namespace kelmoria::commands
