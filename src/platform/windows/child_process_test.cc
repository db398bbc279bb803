#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/windows/test_util.h"
#include "platform/windows/win_util.h"

namespace kelmoria::platform {
namespace {

using testing::ChildProgram;
using testing::ReadToEnd;

ChildProcessOptions Child(std::vector<std::string> args) {
  ChildProcessOptions o;
  o.path = ChildProgram();
  o.args = std::move(args);
  o.env = EnvironmentWith("KELMORIA_CHILD_TEST", "1");
  o.new_process_group = true;
  return o;
}

// Runs the child to its end and returns its standard output.
std::string Output(ChildProcess& p) {
  auto out = p.StdoutPipe();
  EXPECT_TRUE(out);
  if (!out) return "";
  EXPECT_FALSE(p.Start());
  std::string text = ReadToEnd(*out);
  ClosePipe(*out);
  EXPECT_TRUE(p.Wait());
  return text;
}

TEST(WindowsChildProcessTest, ExitCodesAreReportedInFull) {
  struct Case {
    std::string code;
    int exit_code;
    std::string text;
  } cases[] = {
      {"0", 0, ""},
      {"10", 10, "exit status 10"},
      {"266", 266, "exit status 266"},  // all 32 bits, unlike POSIX
      {"3221225477", static_cast<int>(0xC0000005u), "exit status 3221225477"},
  };
  for (const auto& c : cases) {
    ChildProcess p(Child({"exit", c.code}));
    ASSERT_FALSE(p.Start()) << c.code;
    EXPECT_GT(p.pid(), 0);
    auto st = p.Wait();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->exit_code, c.exit_code) << c.code;
    EXPECT_TRUE(st->Exited());
    EXPECT_EQ(st->Text(), c.text);
    EXPECT_EQ(p.Wait()->exit_code, c.exit_code);
    EXPECT_TRUE(p.ExitConfirmed());
  }
}

TEST(WindowsChildProcessTest, ProgramsThatCannotRunFailToStart) {
  testing::TestFolder dir;
  const std::string not_a_program = dir / "garbage.exe";
  {
    win::UniqueHandle h(::CreateFileW(win::Widen(not_a_program).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, 0, nullptr));
    DWORD done = 0;
    ::WriteFile(h.get(), "MZ not really", 13, &done, nullptr);
  }
  for (const std::string& path : {dir / "missing.exe", not_a_program}) {
    ChildProcessOptions o;
    o.path = path;
    ChildProcess p(o);
    auto in = p.StdinPipe();
    ASSERT_TRUE(in);
    core::Error err = p.Start();
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err.Message().rfind("fork/exec " + path + ": ", 0), 0u) << err.Message();
    EXPECT_FALSE(p.Started());
    EXPECT_TRUE(p.ExitConfirmed());
    EXPECT_EQ(p.Kill().Message(), "process not started");
    ClosePipe(*in);
  }
}

TEST(WindowsChildProcessTest, PipesCarryTheStandardStreams) {
  ChildProcess p(Child({"cat"}));
  auto in = p.StdinPipe();
  auto out = p.StdoutPipe();
  ASSERT_TRUE(in && out);
  EXPECT_FALSE(p.StdinPipe());  // once per stream
  ASSERT_FALSE(p.Start());
  EXPECT_FALSE(p.StdoutPipe());  // not after the start
  ASSERT_FALSE(WritePipe(*in, "hello\n", 6));
  ClosePipe(*in);
  EXPECT_EQ(ReadToEnd(*out), "hello\n");
  ClosePipe(*out);
  EXPECT_EQ(p.Wait()->exit_code, 0);

  ChildProcess e(Child({"stderr", "oops"}));
  auto err = e.StderrPipe();
  ASSERT_TRUE(err);
  ASSERT_FALSE(e.Start());
  EXPECT_EQ(ReadToEnd(*err), "oops");
  ClosePipe(*err);
  EXPECT_EQ(e.Wait()->exit_code, 0);
}

// The child gets its three standard handles and nothing else of ours, even
// an inheritable handle, and exactly one value of a replaced variable.
TEST(WindowsChildProcessTest, ChildInheritsOnlyItsStandardHandlesAndOurVariable) {
  // An inheritable pipe: were the write end inherited, the pipe would not
  // report its writers gone once ours is closed.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_raw = nullptr, write_raw = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_raw, &write_raw, &sa, 0));
  win::UniqueHandle stray_read(read_raw), stray_write(write_raw);
  ChildProcess running(Child({"cat"}));
  auto in = running.StdinPipe();
  ASSERT_TRUE(in);
  ASSERT_FALSE(running.Start());
  stray_write.Reset();
  DWORD available = 0;
  EXPECT_FALSE(::PeekNamedPipe(stray_read.get(), nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  ClosePipe(*in);
  EXPECT_EQ(running.Wait()->exit_code, 0);

  ::SetEnvironmentVariableW(L"kelmoria_agent_otp", L"inherited");
  ChildProcessOptions o = Child({"env", "KELMORIA_AGENT_OTP"});
  o.env = EnvironmentWith("KELMORIA_AGENT_OTP", "fresh");
  ChildProcess p(o);
  EXPECT_EQ(Output(p), "KELMORIA_AGENT_OTP=fresh\n");
  ::SetEnvironmentVariableW(L"kelmoria_agent_otp", nullptr);
}

// Closing one child's input reaches it as end of input while another runs:
// no child holds a copy of another's pipe end.
TEST(WindowsChildProcessTest, EndOfInputReachesOneChildWhileAnotherRuns) {
  ChildProcess first(Child({"cat"}));
  ChildProcess second(Child({"cat"}));
  auto in1 = first.StdinPipe();
  auto in2 = second.StdinPipe();
  ASSERT_TRUE(in1 && in2);
  ASSERT_FALSE(first.Start());
  ASSERT_FALSE(second.Start());
  ClosePipe(*in1);
  auto st = first.Wait();  // hangs here if the second child held the write end
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exit_code, 0);
  EXPECT_FALSE(second.ExitConfirmed());
  ClosePipe(*in2);
  EXPECT_EQ(second.Wait()->exit_code, 0);
}

bool ProcessEnds(DWORD pid, std::chrono::seconds within) {
  win::UniqueHandle h(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!h.valid()) return true;  // already gone
  return ::WaitForSingleObject(h.get(), static_cast<DWORD>(within.count() * 1000)) == WAIT_OBJECT_0;
}

DWORD GrandchildId(PipeEnd out) {
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    auto n = ReadPipe(out, &c, 1);
    if (!n || *n == 0) break;
    line.push_back(c);
  }
  return static_cast<DWORD>(std::strtoul(line.c_str(), nullptr, 10));
}

// A kill ends the plugin with exit code 1 and a forgotten ChildProcess ends
// its plugin, and neither ends what the plugin started: that has left the
// job. After the wait the process counts as finished.
TEST(WindowsChildProcessTest, KillAndDestructionEndThePluginButNotWhatItStarted) {
  for (const bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "kill" : "destruction");
    DWORD child = 0;
    DWORD grandchild = 0;
    {
      ChildProcess p(Child({"spawn-hang"}));
      auto out = p.StdoutPipe();
      ASSERT_TRUE(out);
      ASSERT_FALSE(p.Start());
      child = static_cast<DWORD>(p.pid());
      grandchild = GrandchildId(*out);
      ClosePipe(*out);
      ASSERT_NE(grandchild, 0u);
      if (kill) {
        EXPECT_FALSE(p.ExitConfirmed());
        ASSERT_FALSE(p.Kill());
        auto st = p.Wait();
        ASSERT_TRUE(st);
        EXPECT_EQ(st->exit_code, 1);
        EXPECT_EQ(p.Kill().Message(), "process already finished");
      }
    }
    EXPECT_TRUE(ProcessEnds(child, std::chrono::seconds(30)));
    win::UniqueHandle left(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, grandchild));
    ASSERT_TRUE(left.valid()) << "the plugin's own child is gone";
    EXPECT_EQ(::WaitForSingleObject(left.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the plugin's own child ended with the plugin";
    ::TerminateProcess(left.get(), 1);
  }
}

}  // namespace
}  // namespace kelmoria::platform
