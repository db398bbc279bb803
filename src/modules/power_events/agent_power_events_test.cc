// The built kelmoria-agent fed with kernel power events from outside the
// process, through the folder its environment names, as a test harness or
// an operator on a Linux host would feed it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/process_run.h"
#include "testsupport/built_program.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::modules::power_events {
namespace {

// Starts the agent, waits (bounded) until its listener runs, drops two
// events the way a feeder must (written aside, then renamed), waits for
// both to be handled, stops the agent with SIGTERM and prints the count of
// each line that matters, then what is left in the folder.
constexpr char kScript[] = R"SH(
set -u
mkdir -p "$D/plugins"
echo "agent.plugin_dir = $D/plugins" > "$D/kelmoria.conf"
printf '%s\n' '[logging]' 'level = "debug"' 'format = "json"' '[[logging.outputs]]' 'type = "file"' \
  '[logging.outputs.config]' "path = \"$D/agent.log\"" > "$D/kelmoria-settings.conf"
wait_for() {
  n=0
  until grep -q "$1" "$D/agent.log" 2>/dev/null || [ $n -ge 3000 ]; do sleep 0.01; n=$((n + 1)); done
}
KELMORIA_POWER_EVENTS_DIR="$D/power" "$AGENT" serve -c "$D/kelmoria.conf" >/dev/null 2>&1 &
pid=$!
wait_for "etw listener ready"
printf '{"provider":"Microsoft-Windows-Kernel-Power","id":42,"properties":{"TargetState":4}}' > "$D/power/1.tmp"
mv "$D/power/1.tmp" "$D/power/1.json"
printf '{"provider":"Microsoft-Windows-Kernel-Power","id":187,"properties":{"SystemAction":"Sleep"}}' > "$D/power/2.tmp"
mv "$D/power/2.tmp" "$D/power/2.json"
wait_for "failed to send power action notification"
kill -TERM $pid
wait $pid
for line in "etw listener ready" "hibernate entry observed" "suspend stop signaled for power event" \
    "power action observed" "failed to send power action notification" \
    "etw listener stopping due to context cancellation" "power events controller stopped"; do
  printf '%s=%s\n' "$line" "$(grep -c "\"$line\"" "$D/agent.log")"
done
ls -A "$D/power"
)SH";

TEST(AgentPowerEventsTest, EventsDroppedIntoTheFolderReachTheRunningAgent) {
  testsupport::TempDir dir;
  ::setenv("ProgramData", (dir.path() / "programdata").c_str(), 1);
  ::setenv("ProgramFiles", (dir.path() / "programfiles").c_str(), 1);
  ::setenv("AGENT", testsupport::BuiltProgram("KELMORIA_AGENT_EXE").c_str(), 1);
  ::setenv("D", dir.path().c_str(), 1);
  auto result = platform::RunProgram("sh", {"-c", kScript});
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->output,
            "etw listener ready=1\n"
            "hibernate entry observed=1\n"
            "suspend stop signaled for power event=1\n"
            "power action observed=1\n"
            "failed to send power action notification=1\n"
            "etw listener stopping due to context cancellation=1\n"
            "power events controller stopped=1\n");
}

}  // namespace
}  // namespace kelmoria::modules::power_events
