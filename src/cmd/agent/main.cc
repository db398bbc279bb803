// kelmoria-agent: the agent and its own command-line tool.
#include "cmd/agent/commands/command_line.h"
#include "platform/process_memory.h"
#include "platform/std_streams.h"

int main(int argc, char** argv) {
  kelmoria::platform::LimitAllocatorArenas();
  kelmoria::platform::EnsureStandardStreams();
  return kelmoria::commands::RunCommandLine(argc, argv);
}
