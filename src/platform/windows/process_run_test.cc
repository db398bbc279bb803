/*
 * Exercises both ways of starting a program with real processes. Most tests run the helper from
 * ChildProgram, whose first argument picks what it does, such as echoing its arguments or exiting
 * with a given code. The others use cmd.exe or names that don't exist.
 */
#include "platform/process_run.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/windows/test_util.h"

namespace kelmoria::platform {
namespace {

using testing::ChildProgram;

// What the program gets is what we passed: the C runtime's parser reads
// each argument back unchanged.
TEST(WindowsProcessRunTest, ArgumentsArriveUnchanged) {
  // These are the hard cases for quoting: an empty argument, blanks, inner quotes, a backslash at
  // the end of an argument with a blank, and backslashes before a quote.
  const std::vector<std::string> args = {
      "args",      "plain",      "",
      "two words", "say \"hi\"", "C:\\Program Files\\",
      "a\\\\b",    "a\\\"b",     "IMAGENAME eq kelmoria-agent.exe",
      "PID ne 42"};
  auto r = RunProgram(ChildProgram(), args);
  ASSERT_TRUE(r) << r.error().Message();
  std::string want;
  // Starts at 1 because args[0] only selects the helper's mode. Each line carries the length, so
  // "two words" is expected as "9:two words" and the empty argument as "0:".
  for (size_t i = 1; i < args.size(); ++i)
    want += std::to_string(args[i].size()) + ":" + args[i] + "\n";
  EXPECT_EQ(r->output, want);
  EXPECT_TRUE(r->Succeeded());
}

TEST(WindowsProcessRunTest, ExitCodesAndOutputAreResults) {
  auto r = RunProgram(ChildProgram(), {"exit", "7"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_FALSE(r->Succeeded());
  EXPECT_EQ(r->StatusText(), "exit status 7");

  auto err = RunProgram(ChildProgram(), {"stderr", "to the same pipe"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->output, "to the same pipe");
  EXPECT_EQ(err->StatusText(), "");
}

// The system's programs are found on PATH by their bare names, and cmd.exe
// gets a command whose folder is quoted intact.
TEST(WindowsProcessRunTest, CmdRunsACommandWithAQuotedFolder) {
  testing::TestFolder dir;  // its name holds a blank
  std::ofstream(std::filesystem::path(win::Widen(dir / "marker.txt"))) << "x";
  auto r = RunProgram("cmd.exe", {"/C", "if exist \"" + (dir / "marker.txt") +
                                            "\" (echo found) else (echo missing)"});
  ASSERT_TRUE(r) << r.error().Message();
  // Only the first five characters count, because echo adds a line end.
  EXPECT_EQ(r->output.substr(0, 5), "found") << r->output;
  EXPECT_TRUE(r->Succeeded());

  // The name without its extension must be found too.
  auto exit_code = RunProgram("cmd", {"/C", "exit 3"});
  ASSERT_TRUE(exit_code) << exit_code.error().Message();
  EXPECT_EQ(exit_code->exit_code, 3);
}

TEST(WindowsProcessRunTest, MissingProgramsFailToStart) {
  auto r = RunProgram("kelmoria-no-such-program", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "exec: \"kelmoria-no-such-program\": executable file not found in %PATH%");

  testing::TestFolder dir;
  // A full path gets past the PATH lookup, so the failure comes from process creation and has the
  // other prefix.
  auto d = StartDetachedProgram(dir / "missing.exe", {});
  ASSERT_FALSE(d);
  // A match at position 0 checks the prefix only; the rest is the system's own text.
  EXPECT_EQ(d.error().Message().rfind("fork/exec " + (dir / "missing.exe") + ": ", 0), 0u)
      << d.error().Message();
}

TEST(WindowsProcessRunTest, DetachedProgramRunsOnItsOwn) {
  testing::TestFolder dir;
  const std::string marker = dir / "touched";
  auto pid = StartDetachedProgram(ChildProgram(), {"touch", marker});
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_GT(*pid, 0);
  // The call returns before the program has done its work, so the marker file is polled for up to
  // 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code ec;
  while (!std::filesystem::exists(std::filesystem::path(win::Widen(marker)), ec) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(win::Widen(marker)), ec));
  // Let it finish before the folder goes.
  win::UniqueHandle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(*pid)));
  // No valid handle means there is nothing to wait on, for instance because the process has
  // already gone.
  if (h.valid()) ::WaitForSingleObject(h.get(), 30000);
}

}  // namespace
}  // namespace kelmoria::platform
