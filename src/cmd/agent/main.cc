// kelmoria-agent: the agent and its own command-line tool.
#include "cmd/agent/commands/command_line.h"

int main(int argc, char** argv) { return kelmoria::commands::RunCommandLine(argc, argv); }
