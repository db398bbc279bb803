// The built kelmoria-agent, run by a shell the way a user types it: the
// words "--" and negative numbers, writers running at once, a linked main
// file, closed standard streams and a byte-order mark.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/agent/commands/testing/test_util.h"
#include "platform/process_run.h"
#include "testsupport/built_program.h"

namespace kelmoria::commands {
namespace {

using testing::ReadFile;
using testing::WriteFile;

constexpr char kInitial[] = "x = 1\n";

// Ten "config set" processes on one main file at once; each must succeed
// and prints nothing but the count of key lines left afterwards.
constexpr char kTenWriters[] = R"(
pids=
for i in 0 1 2 3 4 5 6 7 8 9; do
  "$AGENT" config set -c "$C" "k$i" "v$i" >/dev/null &
  pids="$pids $!"
done
failed=0
for p in $pids; do wait "$p" || failed=1; done
grep -c '^k[0-9] = v[0-9]$' "$C"
exit $failed
)";

// The agent with standard output closed, logging to standard output and
// to a file; it is killed once it runs. Prints how often two lines that
// are logged once each stand in the file.
constexpr char kServeWithStdoutClosed[] = R"(
mkdir -p "$D/plugins"
echo "agent.plugin_dir = $D/plugins" > "$C"
cat > "$D/kelmoria-settings.conf" <<EOF
[logging]
level = "debug"
format = "json"
[[logging.outputs]]
type = "stdout"
[[logging.outputs]]
type = "file"
[logging.outputs.config]
path = "$D/agent.log"
EOF
"$AGENT" serve -c "$C" >&- 2>/dev/null &
pid=$!
n=0
until grep -q "agent running, awaiting stop signal" "$D/agent.log" 2>/dev/null || [ $n -ge 3000 ]; do
  sleep 0.01
  n=$((n + 1))
done
kill -KILL $pid
wait $pid 2>/dev/null
grep -c "dynamic message bus initialized" "$D/agent.log"
grep -c "agent running, awaiting stop signal" "$D/agent.log"
)";

// Two agents on one data folder: the second must refuse at once (a time
// limit turns a second agent that runs on into a failure of this script),
// and the first must go on. Prints the second's error and exit status and
// whether the first still ran afterwards.
constexpr char kSecondServe[] = R"(
mkdir -p "$D/plugins"
echo "agent.plugin_dir = $D/plugins" > "$C"
cat > "$D/kelmoria-settings.conf" <<EOF
[logging]
level = "debug"
[[logging.outputs]]
type = "file"
[logging.outputs.config]
path = "$D/agent.log"
EOF
"$AGENT" serve -c "$C" >/dev/null 2>&1 &
first=$!
n=0
until grep -q "agent running, awaiting stop signal" "$D/agent.log" 2>/dev/null || [ $n -ge 3000 ]; do
  sleep 0.01
  n=$((n + 1))
done
timeout 60 "$AGENT" serve -c "$C" >/dev/null 2>"$D/second.err"
echo "second: $?"
grep '^Error: ' "$D/second.err"
kill -0 $first && echo "first runs"
kill -KILL $first
wait $first 2>/dev/null
exit 0
)";

class ExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("ProgramData", dir_.Sub("programdata"));
    env_.Set("ProgramFiles", dir_.Sub("programfiles"));
    env_.Set("AGENT", testsupport::BuiltProgram("KELMORIA_AGENT_EXE"));
  }

  // Runs `script` with $D a fresh folder and $C its main file holding
  // kInitial; returns the exit status and the combined output.
  std::pair<int, std::string> RunScript(const std::string& name, const std::string& script) {
    const std::string folder = dir_.Sub(name);
    WriteFile(folder + "/kelmoria.conf", kInitial);
    env_.Set("D", folder);
    env_.Set("C", MainFile(name));
    auto result = platform::RunProgram("sh", {"-c", script});
    EXPECT_TRUE(result) << result.error().Message();
    if (!result) return {-1, ""};
    return {result->exit_code, result->output};
  }
  std::string MainFile(const std::string& name) const { return dir_.Sub(name) + "/kelmoria.conf"; }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(ExecutableTest, WhatUsersTypeDoesWhatTheyExpect) {
  struct Case {
    std::string name;  // also the case's folder
    std::string script;
    int code;
    std::vector<std::string> output_has;
    std::optional<std::string> output;  // the whole output
    std::optional<std::string> file;    // the main file afterwards
  };
  const std::string long_line(70000, 'a');
  const Case cases[] = {
      {"update-terminator",
       R"("$AGENT" config update -c "$C" a=2 -- b=3)",
       0,
       {"  a=2\n", "  b=3\n"},
       {},
       "x = 1\n\na = 2\nb = 3\n"},
      {"version-terminator", R"("$AGENT" version x -- y)", 0, {"Kelmoria Agent "}, {}, kInitial},
      // A main file the agent refuses: "serve" ran, with "y" ignored.
      {"serve-terminator",
       "printf '" + long_line + R"(' > "$C"; "$AGENT" serve -c "$C" x -- y)",
       1,
       {"Error: failed to load configuration: "},
       {},
       long_line},
      // The arguments as the process got them, logged before anything can
      // fail.
      {"serve-arguments",
       "printf '" + long_line +
           R"(' > "$C"; "$AGENT" serve --config "$C" 2>&1 | grep -F 'command line arguments' |)"
           R"( sed "s|$AGENT|AGENT|; s|$C|MAIN|")",
       0,
       {"[DEBUG] command line arguments args=[AGENT serve --config MAIN] component=agent-core\n"},
       {},
       long_line},
      {"update-point-five",
       R"("$AGENT" config update -c "$C" b=2 -.5)",
       1,
       {"Error: invalid format '-.5'"},
       {},
       kInitial},
      {"update-minus-inf",
       R"("$AGENT" config update -c "$C" b=2 -inf)",
       1,
       {"Error: invalid format '-inf'"},
       {},
       kInitial},
      {"update-minus-nan",
       R"("$AGENT" config update -c "$C" -nan b=2)",
       1,
       {"Error: invalid format '-nan'"},
       {},
       kInitial},
      {"set-minus-inf",
       R"("$AGENT" config set -c "$C" v -inf)",
       0,
       {"  v=-Inf\n"},
       {},
       "x = 1\n\nv = -inf\n"},
      {"set-point-five",
       R"("$AGENT" config set -c "$C" v -.5)",
       0,
       {"  v=-0.5\n"},
       {},
       "x = 1\n\nv = -.5\n"},
      {"set-minus-five",
       R"("$AGENT" config set -c "$C" v -5)",
       0,
       {"  v=-5\n"},
       {},
       "x = 1\n\nv = -5\n"},
      {"set-plus-plus",
       R"("$AGENT" config set -c "$C" v ++)",
       0,
       {"  v=++\n"},
       {},
       "x = 1\n\nv = ++\n"},
      {"ten-writers", kTenWriters, 0, {}, "10\n", {}},
      {"linked-main-file",
       R"(mkdir "$D/t" && printf 'a = 1\n' > "$D/t/target.conf" && rm "$C" && ln -s t/target.conf "$C" &&
          "$AGENT" config set -c "$C" b 2 >/dev/null && test -L "$C" && cat "$D/t/target.conf" && ls -A "$D/t")",
       0,
       {},
       "a = 1\n\nb = 2\ntarget.conf\ntarget.conf.lock\n",
       {}},
      {"serve-stdout-closed", kServeWithStdoutClosed, 0, {}, "1\n1\n", {}},
      {"second-serve",
       kSecondServe,
       0,
       {"second: 1\nError: another agent is already running with the data folder '",
        "first runs\n"},
       {},
       {}},
      {"byte-order-mark-read",
       R"(printf '\357\273\277k1 = v\n' > "$C"; "$AGENT" config get -c "$C" k1)",
       0,
       {},
       "k1=v\n",
       {}},
      {"byte-order-mark-kept",
       R"(printf '\357\273\277k1 = v\n' > "$C"; "$AGENT" config set -c "$C" k1 w)",
       0,
       {"  k1=w\n"},
       {},
       "\xEF\xBB\xBFk1 = w\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [code, output] = RunScript(c.name, c.script);
    EXPECT_EQ(code, c.code) << output;
    for (const std::string& part : c.output_has) {
      EXPECT_NE(output.find(part), std::string::npos) << output;
    }
    if (c.output) {
      EXPECT_EQ(output, *c.output);
    }
    EXPECT_EQ(output.find("unknown command"), std::string::npos) << output;
    if (c.file) {
      EXPECT_EQ(ReadFile(MainFile(c.name)), *c.file);
    }
  }
}

// A write that reports success is never lost, however the processes
// interleave.
TEST_F(ExecutableTest, TenWritersAtOnceKeepEveryKeyRoundAfterRound) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto [code, output] = RunScript("round" + std::to_string(round), kTenWriters);
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(output, "10\n");
    const std::string text = ReadFile(MainFile("round" + std::to_string(round)));
    EXPECT_TRUE(text.starts_with(kInitial)) << text;
  }
}

}  // namespace
}  // namespace kelmoria::commands
