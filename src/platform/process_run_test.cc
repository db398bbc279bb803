/*
 * Exercises both ways of starting a program against real child processes, mostly small `sh`
 * scripts. Each script makes one property visible from outside, such as its arguments, open
 * descriptors, ignored signals or session, through its output, its status or a file in a temporary
 * folder.
 */
#include "platform/process_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace kelmoria::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing report shows up as a failed
// comparison.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using testsupport::TempDir;

TEST(RunProgramTest, CapturesCombinedOutputAndExitStatus) {
  auto result = RunProgram("sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->signal, 0);
  // The order is fixed because both streams share one pipe and the shell writes one line after the
  // other.
  EXPECT_EQ(result->output, "out\nerr\n");
  EXPECT_FALSE(result->Succeeded());
  EXPECT_EQ(result->StatusText(), "exit status 3");

  auto ok = RunProgram("true", {});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Succeeded());
  EXPECT_EQ(ok->StatusText(), "");
}

TEST(RunProgramTest, ArgumentsReachTheProgramVerbatim) {
  TempDir dir;
  const fs::path marker = dir.path() / "marker";
  // If a shell interpreted these, the `touch` texts would create the marker file. The empty string
  // checks that an empty argument still arrives, as "[]".
  const std::vector<std::string> args = {
      "a b", "\"quoted\"", "x; touch " + marker.string(), "$(touch " + marker.string() + ")", "&",
      ""};
  // The word after the script becomes $0, so the arguments under test start at $1 and "$@" yields
  // exactly them.
  std::vector<std::string> argv = {"-c", "printf '[%s]\\n' \"$@\"", "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = RunProgram("sh", argv);
  ASSERT_TRUE(result);
  std::string expected;
  for (const std::string& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(result->output, expected);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RunProgramTest, ReportsMissingProgramsAndSignals) {
  auto missing = RunProgram("kelmoria-no-such-program", {"x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "exec: \"kelmoria-no-such-program\": executable file not found in $PATH");

  // `$$` is the shell's own process id, so the direct child dies by the signal and exit_code keeps
  // its initial -1.
  auto killed = RunProgram("sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGTERM);
  EXPECT_EQ(killed->exit_code, -1);
  EXPECT_EQ(killed->StatusText(), "signal: terminated");
}

TEST(RunProgramTest, LargeOutputDoesNotStallTheChild) {
  // 300000 bytes exceed the usual 65536-byte Linux pipe buffer but stay below the 1048576-byte
  // capture cap, so the child needs a reader and nothing is cut.
  auto result = RunProgram("sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' a"});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->Succeeded());
  EXPECT_EQ(result->output.size(), 300000u);
}

TEST(RunProgramTest, ChildGetsNoStrayDescriptorsAndDefaultSignals) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inheritable on purpose
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);

  const std::string script =
      "for fd in " + std::to_string(fds[0]) + " " + std::to_string(fds[1]) +
      "; do [ -e /proc/self/fd/$fd ] && echo leaked $fd; done; grep SigIgn /proc/self/status";
  // The signal action and descriptors are put back before the assertions, so a failing one cannot
  // leave SIGPIPE ignored for later tests.
  auto result = RunProgram("sh", {"-c", script});
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->output.find("leaked"), std::string::npos) << result->output;
  // SigIgn is a hexadecimal mask; SIGPIPE is bit 13.
  std::string mask = result->output.substr(result->output.find(':') + 1);
  unsigned long long ignored = std::stoull(mask, nullptr, 16);
  // Signal n is bit n-1 of the mask, so SIGPIPE, number 13, is tested with 1 << 12, or 0x1000.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << result->output;
}

TEST(StartDetachedProgramTest, RunsInItsOwnSessionWithNullStreams) {
  TempDir dir;
  const fs::path report = dir.path() / "report";
  auto pid = StartDetachedProgram(
      "sh", {"-c", "echo \"$(cut -d' ' -f6 /proc/$$/stat) $(readlink /proc/$$/fd/1)\" > \"$1\"",
             "sh", report.string()});
  ASSERT_TRUE(pid) << pid.error().Message();
  int status = 0;
  // The detached program is still a child of this process. Reaping it first ensures that the
  // report is complete when it is read.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Field 6 of /proc/<pid>/stat is the session id; it equals the process id only for a session
  // leader.
  EXPECT_EQ(ReadFile(report), std::to_string(*pid) + " /dev/null\n");

  auto missing = StartDetachedProgram("kelmoria-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "exec: \"kelmoria-no-such-program\": executable file not found in $PATH");
}

}  // namespace
}  // namespace kelmoria::platform
