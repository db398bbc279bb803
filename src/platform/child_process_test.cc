#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "testsupport/temp_dir.h"

namespace kelmoria::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::TempDir;

std::string Script(const TempDir& dir, const std::string& name, const std::string& body,
                   mode_t mode = 0755) {
  std::string path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), mode);
  return path;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

void WriteAll(int fd, const std::string& s) {
  ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

std::string ReadProcFile(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ChildProcessOptions Options(std::string path) {
  ChildProcessOptions o;
  o.path = std::move(path);
  o.env = EnvironmentWith("KELMORIA_CHILD_TEST", "1");
  return o;
}

TEST(ChildProcessTest, ExitStatusesAreReported) {
  TempDir dir;
  struct Case {
    std::string body;
    int code, signal;
    std::string text;
  } cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 10", 10, 0, "exit status 10"},
      {"exit 1", 1, 0, "exit status 1"},
      {"exit 266", 10, 0, "exit status 10"},  // eight bits only
      {"kill -9 $$", -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    ChildProcess p(Options(Script(dir, "s", c.body)));
    ASSERT_FALSE(p.Start()) << c.body;
    auto st = p.Wait();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->exit_code, c.code) << c.body;
    EXPECT_EQ(st->signal, c.signal) << c.body;
    EXPECT_EQ(st->Text(), c.text) << c.body;
    auto again = p.Wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->exit_code, c.code);
  }
}

TEST(ChildProcessTest, ProgramsThatCannotRunFailToStart) {
  TempDir dir;
  std::string no_exec = Script(dir, "noexec", "exit 0", 0644);
  std::ofstream(dir / "garbage") << "\x7f"
                                    "ELF not really";
  ::chmod((dir / "garbage").c_str(), 0755);
  struct Case {
    std::string path, err;
  } cases[] = {
      {dir / "missing", "fork/exec " + (dir / "missing") + ": no such file or directory"},
      {no_exec, "fork/exec " + no_exec + ": permission denied"},
      {dir / "garbage", "fork/exec " + (dir / "garbage") + ": exec format error"},
  };
  for (const auto& c : cases) {
    ChildProcess p(Options(c.path));
    auto in = p.StdinPipe();
    ASSERT_TRUE(in);
    core::Error err = p.Start();
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_FALSE(p.Started());
    EXPECT_TRUE(p.ExitConfirmed());
    ::close(*in);
  }
}

TEST(ChildProcessTest, PipesCarryTheStandardStreams) {
  TempDir dir;
  ChildProcess p(Options(Script(dir, "s", "cat; echo oops >&2; exit 3")));
  auto in = p.StdinPipe();
  auto out = p.StdoutPipe();
  auto err = p.StderrPipe();
  ASSERT_TRUE(in && out && err);
  EXPECT_FALSE(p.StdinPipe());  // once per stream
  ASSERT_FALSE(p.Start());
  WriteAll(*in, "hello\n");
  ::close(*in);
  EXPECT_EQ(ReadAll(*out), "hello\n");
  EXPECT_EQ(ReadAll(*err), "oops\n");
  ::close(*out);
  ::close(*err);
  EXPECT_EQ(p.Wait()->exit_code, 3);
}

// What the child inherits: its own group, exactly one value of a variable
// we replaced, only the three standard streams, and no ignored SIGPIPE.
TEST(ChildProcessTest, ChildGetsGroupEnvironmentAndNothingElseOfOurs) {
  ::setenv("KELMORIA_AGENT_OTP", "inherited", 1);
  IgnoreSigpipe();
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);  // not close-on-exec: must still not leak

  ChildProcessOptions o;
  o.path = "/bin/cat";
  o.env = EnvironmentWith("KELMORIA_AGENT_OTP", "fresh");
  o.new_process_group = true;
  ChildProcess p(o);
  auto in = p.StdinPipe();
  auto out = p.StdoutPipe();
  auto err = p.StderrPipe();
  ASSERT_TRUE(in && out && err);
  ASSERT_FALSE(p.Start());

  // Wait until the child runs its own program (the spawn may return while
  // the exec is still completing, as under sanitizers).
  const fs::path self_exe = fs::read_symlink("/proc/self/exe");
  const std::string child_exe = "/proc/" + std::to_string(p.pid()) + "/exe";
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::error_code ec;
  // The kernel switches the exe link before it has set up the new
  // program's environment, so wait for both.
  while (
      (fs::read_symlink(child_exe, ec) == self_exe || ReadProcFile(p.pid(), "environ").empty()) &&
      std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(fs::read_symlink(child_exe, ec), self_exe);
  // cat opens and closes files of its own while it starts (the locale
  // archive): once it echoed a byte it is past that and waits in its loop.
  ASSERT_EQ(::write(*in, "x", 1), 1);
  char echoed = 0;
  ASSERT_EQ(::read(*out, &echoed, 1), 1);
  EXPECT_EQ(echoed, 'x');

  EXPECT_EQ(::getpgid(p.pid()), p.pid());
  EXPECT_NE(::getpgid(p.pid()), ::getpgid(0));

  std::string environ_text = ReadProcFile(p.pid(), "environ");
  int otp_entries = 0;
  std::stringstream ss(environ_text);
  for (std::string entry; std::getline(ss, entry, '\0');) {
    if (entry.rfind("KELMORIA_AGENT_OTP=", 0) == 0) {
      ++otp_entries;
      EXPECT_EQ(entry, "KELMORIA_AGENT_OTP=fresh");
    }
  }
  EXPECT_EQ(otp_entries, 1);

  std::set<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(p.pid()) + "/fd")) {
    fds.insert(e.path().filename().string());
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));

  std::string status = ReadProcFile(p.pid(), "status");
  auto pos = status.find("SigIgn:\t");
  ASSERT_NE(pos, std::string::npos);
  unsigned long long ignored = std::stoull(status.substr(pos + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);

  ::close(*in);
  EXPECT_EQ(p.Wait()->exit_code, 0);
  ::close(*out);
  ::close(*err);
  ::close(stray[0]);
  ::close(stray[1]);
  ::unsetenv("KELMORIA_AGENT_OTP");
}

// Closing one child's input reaches it as end of input even while another
// child runs: no child holds a copy of another's pipe end.
TEST(ChildProcessTest, EndOfInputReachesOneChildWhileAnotherRuns) {
  ChildProcess first(Options("/bin/cat"));
  ChildProcess second(Options("/bin/cat"));
  auto in1 = first.StdinPipe();
  auto in2 = second.StdinPipe();
  ASSERT_TRUE(in1 && in2);
  ASSERT_FALSE(first.Start());
  ASSERT_FALSE(second.Start());
  ::close(*in1);
  auto st = first.Wait();  // hangs here if the second child held the write end
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exit_code, 0);
  EXPECT_FALSE(second.ExitConfirmed());
  ::close(*in2);
  EXPECT_EQ(second.Wait()->exit_code, 0);
}

TEST(ChildProcessTest, KillEndsOnlyAStartedUnreapedProcess) {
  ChildProcess never(Options("/bin/cat"));
  EXPECT_EQ(never.Kill().Message(), "process not started");

  ChildProcess p(Options("/bin/cat"));
  auto in = p.StdinPipe();
  ASSERT_TRUE(in);
  ASSERT_FALSE(p.Start());
  EXPECT_FALSE(p.ExitConfirmed());
  ASSERT_FALSE(p.Kill());
  // The process has ended but is not reaped: confirmed, and still killable
  // without harm because its id is still ours.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!p.ExitConfirmed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(p.ExitConfirmed());
  EXPECT_FALSE(p.Kill());
  auto st = p.Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(p.Kill().Message(), "process already finished");
  ::close(*in);
}

TEST(ChildProcessTest, EnvironmentWithReplacesEveryInheritedEntry) {
  ::setenv("KELMORIA_DUP", "a", 1);
  auto env = EnvironmentWith("KELMORIA_DUP", "b");
  int count = 0;
  for (const auto& e : env) {
    if (e.rfind("KELMORIA_DUP", 0) == 0 && (e.size() == 12 || e[12] == '=')) ++count;
  }
  EXPECT_EQ(count, 1);
  EXPECT_EQ(env.back(), "KELMORIA_DUP=b");
  ::unsetenv("KELMORIA_DUP");
}

}  // namespace
}  // namespace kelmoria::platform
