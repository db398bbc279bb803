// The command line with a stand-in agent, for tests that run it as a
// process: "serve" prints what it was given instead of running the agent,
// and fails when KELMORIA_PROBE_SERVE_ERROR holds a text.
#include <cstdlib>
#include <iostream>

#include "cmd/agent/commands/command_line.h"

int main(int argc, char** argv) {
  kelmoria::commands::CommandLineOptions options;
  options.agent_version = "0.0.0-probe";
  options.start_agent = [](const std::string& config_path, const std::string& version) {
    std::cout << "serve config=[" << config_path << "] version=[" << version << "]\n";
    const char* fail = std::getenv("KELMORIA_PROBE_SERVE_ERROR");
    return fail != nullptr ? kelmoria::core::Error(fail) : kelmoria::core::Error();
  };
  return kelmoria::commands::RunCommandLine(argc, argv, options);
}
