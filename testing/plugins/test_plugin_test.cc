// kelmoria-test-plugin as the runtime meets it: a child process started with
// no arguments, the one-time password in its environment and a yamux session
// on its standard input and output, against the test agent.
#include <gtest/gtest.h>
#include <signal.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "proto/config/config_sync.pb.h"
#include "sdk/configsync/hash.h"
#include "sdk/test_agent.h"
#include "testsupport/built_program.h"

#ifndef _WIN32
// Drives the plugin executable from outside. Each test writes a behaviour script into its own
// temporary folder, starts a `PluginProcess` on it, then plays the runtime through the `TestAgent`
// it holds. Evidence comes from three places: the requests the agent recorded, the files the
// script's steps write beside the script, and the exit status with the collected stderr. Because
// plugin and test run concurrently, a test waits for a record, a stream or a touched file before
// it acts on what the script has done. The process wrapper exists twice, for Windows and POSIX,
// with the same public methods, so the tests are shared.
extern char** environ;
#endif

namespace kelmoria::testplugin {
namespace {

namespace fs = std::filesystem;
namespace v1 = ::plugin::v1;
using namespace std::chrono_literals;
using sdk::testing::TestAgent;

#ifndef _WIN32
// Set during static initialisation, before a test runs: a write to a pipe whose plugin has already
// exited then returns an error instead of ending the whole test program. An ignored signal stays
// ignored across a spawn, so the plugin starts with it ignored as well.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();
#endif

// The condition is tried before the clock is looked at, so even a zero timeout checks once. The
// timeout bounds only the polling; a condition that blocks is not interrupted.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The complete lines of a JSON-lines file the plugin may still be writing.
std::vector<nlohmann::json> ReadLines(const fs::path& p) {
  // A file that does not exist yet reads as empty text and gives an empty vector, so callers can
  // poll with this before the plugin has written anything.
  std::ifstream in(p);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  std::vector<nlohmann::json> out;
  size_t start = 0;
  // Only text up to a newline is parsed. With `{"a":1}` and a newline followed by `{"b"`, the
  // result has one element and the unfinished tail is left for a later call. A complete line that
  // is not valid JSON makes parse throw.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
  }
  return out;
}

// A normal exit with code 10 is {10, 0}; an end by SIGABRT is {-1, SIGABRT}. On Windows `signal`
// stays 0.
struct ExitStatus {
  int code = -1;   // exit code, or -1 after a signal
  int signal = 0;  // the signal that ended it
};

#ifdef _WIN32
// One plugin process with its three pipes, the agent on the other end of
// stdin and stdout and stderr collected; started as the runtime starts it,
// through the platform layer.
class PluginProcess {
 public:
  // An empty `script` leaves KELMORIA_TEST_PLUGIN_SCRIPT unset; `exe` is
  // started as given; `extra_env` entries ("NAME=value") come last.
  PluginProcess(const fs::path& script, const std::string& otp, TestAgent::Options agent_opts = {},
                std::string exe = testsupport::BuiltProgram("KELMORIA_TEST_PLUGIN_EXE"),
                const std::vector<std::string>& extra_env = {})
      : child_(ChildOptions(script, otp, std::move(exe), extra_env)) {
    auto in = child_.StdinPipe();
    auto out = child_.StdoutPipe();
    auto err = child_.StderrPipe();
    EXPECT_TRUE(in && out && err);
    core::Error started = child_.Start();
    EXPECT_FALSE(started) << started.Message();
    // Stderr is drained from the start, since a child that fills an unread pipe blocks in its
    // write. The thread owns this pipe end and closes it after the end of file. The lock is taken
    // only after a read has returned, so `Stderr()` can copy the text while the thread waits for
    // more.
    stderr_thread_ = std::thread([this, end = *err] {
      char buf[4096];
      for (;;) {
        auto n = platform::ReadPipe(end, buf, sizeof buf);
        if (!n || *n == 0) break;
        std::lock_guard lock(mu_);
        stderr_.append(buf, *n);
      }
      platform::ClosePipe(end);
    });
    // The directions cross over: the agent reads what the child writes to stdout and writes what
    // the child reads from stdin.
    auto a = TestAgent::Start(*out, *in, std::move(agent_opts));
    EXPECT_TRUE(a) << a.error().Message();
    agent_ = std::move(*a);
  }

  // The process has to end first: the stderr thread finishes at end of file, so joining it while
  // the child still held the pipe could block forever.
  ~PluginProcess() {
    if (!reaped_) {
      (void)child_.Kill();
      Wait(10s);
    }
    agent_->Stop();
    if (stderr_thread_.joinable()) stderr_thread_.join();
  }

  TestAgent& agent() { return *agent_; }

  // The exit status once the process ended within `timeout`.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout = 10s) {
    // The status is kept after the first successful wait, so tests and the destructor may call
    // this repeatedly.
    if (reaped_) return status_;
    // The exit is polled for first, which keeps the timeout in force; the child's own `Wait()` is
    // called only once the end is confirmed. No result means still running or not collectable, and
    // `reaped_` stays false.
    if (!WaitUntil([&] { return child_.ExitConfirmed(); }, timeout)) return std::nullopt;
    auto st = child_.Wait();
    if (!st) return std::nullopt;
    reaped_ = true;
    status_.code = st->exit_code;
    return status_;
  }

  bool Running() { return !reaped_ && !child_.ExitConfirmed(); }

  std::string Stderr() {
    // After the exit the thread is joined, so the text is complete up to end of file; while the
    // plugin runs, the caller gets what has arrived so far. The join must come before the lock,
    // because the thread needs `mu_` to append its last block.
    if (stderr_thread_.joinable() && !Running()) stderr_thread_.join();
    std::lock_guard lock(mu_);
    return stderr_;
  }

 private:
  // The runtime's environment rules: inherited entries, minus a stale
  // password, plus the new one last.
  static platform::ChildProcessOptions ChildOptions(const fs::path& script, const std::string& otp,
                                                    std::string exe,
                                                    const std::vector<std::string>& extra_env) {
    platform::ChildProcessOptions o;
    o.path = std::move(exe);
    o.env = platform::EnvironmentWith("KELMORIA_AGENT_OTP", otp);
    // An inherited script path is dropped even when no new one is set; otherwise an empty `script`
    // would not leave the variable unset.
    std::erase_if(
        o.env, [](const std::string& e) { return e.starts_with("KELMORIA_TEST_PLUGIN_SCRIPT="); });
    if (!script.empty()) o.env.push_back("KELMORIA_TEST_PLUGIN_SCRIPT=" + script.string());
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    o.new_process_group = true;
    return o;
  }

  platform::ChildProcess child_;
  bool reaped_ = false;
  ExitStatus status_;
  std::unique_ptr<TestAgent> agent_;
  std::mutex mu_;  // guards stderr_
  std::string stderr_;
  std::thread stderr_thread_;
};
#else
// One plugin process with its three pipes, the agent on the other end of
// stdin and stdout and stderr collected.
class PluginProcess {
 public:
  // An empty `script` leaves KELMORIA_TEST_PLUGIN_SCRIPT unset; `exe` is
  // started as given (argv[0] included); `extra_env` entries ("NAME=value")
  // come last.
  PluginProcess(const fs::path& script, const std::string& otp, TestAgent::Options agent_opts = {},
                std::string exe = testsupport::BuiltProgram("KELMORIA_TEST_PLUGIN_EXE"),
                const std::vector<std::string>& extra_env = {}) {
    // In each pair, index 0 is the read end and 1 the write end. Close-on-exec keeps these
    // descriptors from leaking into other programs this process starts, where a stray write end
    // would hold back the end of file.
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);

    // The runtime's environment rules: inherited entries, minus a stale
    // password, plus the new one last.
    std::vector<std::string> env;
    // Both variables are filtered out before the new values are added. A password left over from
    // the surrounding environment would otherwise appear twice in the child, and the first test
    // counts exactly one.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (v.starts_with("KELMORIA_AGENT_OTP=") || v.starts_with("KELMORIA_TEST_PLUGIN_SCRIPT=")) {
        continue;
      }
      env.emplace_back(v);
    }
    if (!script.empty()) env.push_back("KELMORIA_TEST_PLUGIN_SCRIPT=" + script.string());
    env.push_back("KELMORIA_AGENT_OTP=" + otp);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // The pointers refer into the strings of `env`, so that vector must be complete by now:
    // another push_back could move the strings and leave `envp` dangling. Both arrays end in a
    // null pointer, as posix_spawn requires.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {exe.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates on 0, 1 and 2 do not carry close-on-exec, so they survive into the plugin.
    // The actions run in the order they were added, so everything from 3 upwards is closed only
    // after the pipe ends have been copied.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new process group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &fa, &attr, argv, envp.data()), 0);
    // The child now has its own copies of its pipe ends, and the closes that follow drop the
    // parent's. If err[1] stayed open here, the stderr thread would never see end of file and
    // joining it would hang.
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Through syscall(): bookworm's <sys/pidfd.h> lacks C linkage in C++.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));

    stderr_thread_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // Zero is end of file and a negative value an error; both end the thread, which then
        // closes the descriptor it took over.
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        stderr_.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    });
    // The agent gets the parent's two remaining ends: it reads from out[0] and writes to in[1].
    auto a = TestAgent::Start(out[0], in[1], std::move(agent_opts));
    EXPECT_TRUE(a) << a.error().Message();
    agent_ = std::move(*a);
  }

  ~PluginProcess() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so a plugin told to ignore the end of its input goes too.
      // Waiting afterwards collects the child, so no zombie is left behind.
      Wait(10s);
    }
    agent_->Stop();
    if (stderr_thread_.joinable()) stderr_thread_.join();
    // Closed last, since the `Wait` above still polls it.
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  TestAgent& agent() { return *agent_; }

  // The exit status once the process ended within `timeout`.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout = 10s) {
    if (reaped_) return status_;
    // A pidfd becomes readable when its process ends, which gives a wait with a timeout that
    // waitpid alone does not offer. Once poll reports it, the waitpid below returns without
    // blocking.
    struct pollfd p = {pidfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return std::nullopt;
    // A child can be collected only once, so from here on the stored status answers every further
    // call.
    reaped_ = true;
    if (WIFEXITED(st)) status_.code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) status_.signal = WTERMSIG(st);
    return status_;
  }

  bool Running() {
    // With a timeout of 0 poll returns at once, and a result of 0 means the pidfd is not readable
    // yet, so the process is alive.
    struct pollfd p = {pidfd_, POLLIN, 0};
    return !reaped_ && ::poll(&p, 1, 0) == 0;
  }

  std::string Stderr() {
    // Joining only after the exit keeps a call on a live plugin from blocking until it ends.
    // `joinable()` is false after the first join, so repeated calls and the destructor do not join
    // twice.
    if (stderr_thread_.joinable() && !Running()) stderr_thread_.join();
    std::lock_guard lock(mu_);
    return stderr_;
  }

 private:
  pid_t pid_ = -1;
  // Owned here; used to notice the exit without collecting the child.
  int pidfd_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
  std::unique_ptr<TestAgent> agent_;
  std::mutex mu_;  // guards stderr_
  std::string stderr_;
  std::thread stderr_thread_;
};
#endif

int CurrentPid() {
#ifdef _WIN32
  return static_cast<int>(::GetCurrentProcessId());
#else
  return static_cast<int>(::getpid());
#endif
}

// Gives each test an empty folder. Relative paths in the scripts, such as env.jsonl, are looked up
// in it, because the plugin is expected to write them beside the behaviour file.
class TestPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test programs running in parallel apart, for example
    // kelmoria-test-plugin-4242-EndsTheWayTheScriptSays.
    dir_ = fs::temp_directory_path() /
           ("kelmoria-test-plugin-" + std::to_string(CurrentPid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by an earlier aborted run may have this very name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Script(const std::string& yaml) {
    auto p = dir_ / "behaviour.yaml";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a plugin is started on it. A second call in the same test replaces the script.
    std::ofstream(p) << yaml;
    return p;
  }
  std::unique_ptr<PluginProcess> Start(const std::string& yaml, TestAgent::Options opts = {},
                                       const std::vector<std::string>& extra_env = {}) {
    // Copied before `opts` is moved. Arguments are evaluated in no fixed order, so reading
    // `opts.otp` in the call itself could find it already moved from.
    std::string otp = opts.otp;
    return std::make_unique<PluginProcess>(Script(yaml), otp, std::move(opts),
                                           testsupport::BuiltProgram("KELMORIA_TEST_PLUGIN_EXE"),
                                           extra_env);
  }

  fs::path dir_;
};

TEST_F(TestPlugin, StartsOverPipesRegistersWithTheEnvironmentOtpAndExitsWithTheScriptedCode) {
  auto p = Start(R"(
manifest: {name: demo, version: 2.0.0, restart_policy: {policy: never}}
steps:
  - print_env: {path: env.jsonl}
  - register
  - notify_ready
  - exit: {code: 10}
)");
  auto st = p->Wait();
  ASSERT_TRUE(st) << p->Stderr();
  EXPECT_EQ(st->code, 10) << p->Stderr();

  // The agent keeps its records after the plugin is gone, so they can be checked once the exit
  // code is known.
  auto reg = p->agent().WaitRequests<v1::RegisterRequest>("Register", 1);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].otp(), p->agent().options().otp);
  EXPECT_EQ(reg[0].manifest().name(), "demo");
  EXPECT_EQ(reg[0].manifest().version(), "2.0.0");
  EXPECT_EQ(reg[0].manifest().restart_policy().policy(), "never");
  auto ready = p->agent().WaitRecords("NotifyReady", 1);
  ASSERT_EQ(ready.size(), 1u);
  // NotifyReady has to carry the secret the agent holds, not the one-time password used to
  // register.
  EXPECT_EQ(ready[0].secret, p->agent().secret());

  auto env = ReadLines(dir_ / "env.jsonl");
  ASSERT_EQ(env.size(), 1u);
  // argv[0] is the only argument.
  EXPECT_EQ(env[0]["argc"], 1);
  int otps = 0;
  for (const auto& e : env[0]["env"]) {
    otps += e.get<std::string>().starts_with("KELMORIA_AGENT_OTP=") ? 1 : 0;
  }
  EXPECT_EQ(otps, 1);
}

// A plugin process polls gRPC only in its own calls, and its channel's
// connection has to be made before the first one: Connect must move it on
// itself. gRPC's backup poller would do it too, seconds later (on Windows
// each plugin start waited for it); with it off, a connection left to it is
// never made and the plugin cannot start its session.
TEST_F(TestPlugin, ConnectsWithGrpcsBackupPollerOff) {
  auto p = Start("steps: [register, {exit: {code: 7}}]\n", {},
                 {"GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS=0"});
  auto st = p->Wait(30s);
  ASSERT_TRUE(st) << p->Stderr();
  EXPECT_EQ(st->code, 7) << p->Stderr();
  EXPECT_EQ(p->agent().WaitRecords("Register", 1).size(), 1u);
}

TEST_F(TestPlugin, FindsItsBehaviourFileBesideTheExecutableItWasStartedAs) {
  // As in a plugin folder: the executable linked in, the file beside it.
  fs::create_directories(dir_ / "demo" / "1.0.0");
#ifdef _WIN32
  // A copy: symbolic links need a privilege there.
  const fs::path exe = dir_ / "demo" / "1.0.0" / "demo.exe";
  fs::copy_file(testsupport::BuiltProgram("KELMORIA_TEST_PLUGIN_EXE"), exe);
#else
  const fs::path exe = dir_ / "demo" / "1.0.0" / "demo";
  // The behaviour file lies beside the link and not beside the built program, so the plugin must
  // look next to the path it was started as, without following the link.
  fs::create_symlink(testsupport::BuiltProgram("KELMORIA_TEST_PLUGIN_EXE"), exe);
#endif
  std::ofstream(dir_ / "demo" / "1.0.0" / "behaviour.yaml")
      << "steps: [register, {exit: {code: 7}}]\n";
  // The empty script leaves the variable unset, so the file can be found only by its place. The
  // default options are used for both password and agent, which makes the two match.
  PluginProcess p("", TestAgent::Options().otp, {}, exe.string());
  auto st = p.Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 7) << p.Stderr();
  EXPECT_EQ(p.agent().WaitRecords("Register", 1).size(), 1u);
}

TEST_F(TestPlugin, EndsTheWayTheScriptSays) {
  struct Case {
    std::string name;
    std::string yaml;
    // Only a plugin whose script ends without an exit or crash needs this; the others end by
    // themselves.
    bool close_session;  // the agent closes stdin/stdout once registered
    ExitStatus want;
    std::string want_stderr;
  };
  const std::vector<Case> cases = {
      {"session end exits with the configured code",
       "session_end_exit_code: 3\nsteps: [register]\n",
       true,
       {3, 0},
       ""},
      {"crash by signal with a crash report on stderr",
       "steps: [register, crash]\n",
       false,
#ifdef _WIN32
       {3, 0},  // an abort's exit code: no signals there
#else
       {-1, SIGABRT},
#endif
       "panic: test plugin crash\n\ngoroutine 1 [running]:"},
      {"crash with an exit code",
       "steps: [register, {crash: {text: 'fatal error: out of memory', code: 2}}]\n",
       false,
       {2, 0},
       "fatal error: out of memory\n"},
      {"an unusable behaviour file",
       "steps: [register, bogus]\n",
       false,
       {2, 0},
       "step 2: unknown step \"bogus\""},
      {"a misspelt argument",
       "steps: [{exit: {cod: 1}}]\n",
       false,
       {2, 0},
       "step 1 (exit): arguments: unknown key \"cod\""},
  };
  // The cases share one folder. Each round overwrites behaviour.yaml, and the process of the round
  // before has been destroyed by then.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = Start(tc.yaml);
    if (tc.close_session) {
      ASSERT_EQ(p->agent().WaitRecords("Register", 1).size(), 1u);
      // The session is closed only once it is fully up, so that the exit code belongs to the end
      // of a session and not to a failed start.
      ASSERT_TRUE(p->agent().WaitRpcStreamOpen());
      p->agent().session().CloseFds();
    }
    auto st = p->Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, tc.want.code) << p->Stderr();
    EXPECT_EQ(st->signal, tc.want.signal) << p->Stderr();
    // A substring search, as the plugin may write other text around the expected message.
    EXPECT_NE(p->Stderr().find(tc.want_stderr), std::string::npos) << p->Stderr();
  }
}

TEST_F(TestPlugin, ScriptedProtocolTrafficIsServedAndRecorded) {
  auto p = Start(R"(
trace: trace.jsonl
steps:
  - register
  - subscribe: {exchange: demo.v1.events, topic: "things.", record: received.jsonl}
  - serve: {exchange: demo.v1.rpc, method: echo, reply: echo, record: served.jsonl}
  - serve: {exchange: demo.v1.rpc, method: fixed, reply: fixed, payload: hello, metadata: {a: b}}
  - serve: {exchange: demo.v1.rpc, method: fail, reply: error, error: boom}
  - serve: {exchange: demo.v1.any, wildcard: true, reply: slow, delay_ms: 1}
  - publish: {exchange: demo.v1.events, topic: started, payload: hi, metadata: {k: v}}
  - call: {exchange: config.v1.service, method: get, payload: "{}", record: calls.jsonl}
  - workload: {state: busy, class: job, detail: copying}
  - workload: {state: 7}
  - drain: {reason: upgrade}
  - notify_ready
  - wait_messages: {count: 2}
  - oversized: {via: call}
  - touch: {path: done}
)");
  auto& agent = p->agent();
  // notify_ready comes after the subscribe and serve steps, so once it is recorded those steps
  // have run and the requests below find their handlers.
  ASSERT_EQ(agent.WaitRecords("NotifyReady", 1).size(), 1u) << p->Stderr();
  ASSERT_TRUE(agent.WaitRpcStreamOpen(20s)) << p->Stderr();

  struct Case {
    std::string exchange, method, want_payload, want_error;
  };
  // "anything" is not served by name; it reaches the wildcard handler, whose slow reply returns
  // the payload after its delay.
  for (const auto& tc : std::vector<Case>{{"demo.v1.rpc", "echo", "ping", ""},
                                          {"demo.v1.rpc", "fixed", "hello", ""},
                                          {"demo.v1.rpc", "fail", "", "boom"},
                                          {"demo.v1.any", "anything", "ping", ""}}) {
    SCOPED_TRACE(tc.method);
    // Failure has two levels: `answer` itself is an error when the request got no reply, while a
    // refusal by the handler arrives as a reply with `error()` filled, like "boom" below.
    auto answer = agent.Request(tc.exchange, tc.method, "ping", {{"__source", "core"}});
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->payload(), tc.want_payload);
    EXPECT_EQ(answer->error(), tc.want_error);
    if (tc.method == "fixed") {
      EXPECT_EQ(answer->metadata().at("a"), "b");
    }
  }

  // The topics are things.0, others.skip and things.2, with timestamps 1000, 1001 and 1002. The
  // middle one lacks the prefix "things." and must not be recorded.
  for (int i = 0; i < 3; ++i) {
    v1::BusMessage m;
    m.set_exchange("demo.v1.events");
    m.set_source("core");
    m.set_timestamp(1000 + i);
    m.set_topic(i == 1 ? "others.skip" : "things." + std::to_string(i));
    m.set_payload("m" + std::to_string(i));
    agent.Deliver(m);
  }
  // The last step creates this file, so wait_messages and the oversized call are over when it
  // appears.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir_ / "done"); })) << p->Stderr();

  auto received = ReadLines(dir_ / "received.jsonl");
  ASSERT_EQ(received.size(), 2u) << "only the subscribed prefix is recorded";
  EXPECT_EQ(received[0]["topic"], "things.0");
  EXPECT_EQ(received[1]["topic"], "things.2");
  EXPECT_EQ(received[1]["payload"], "m2");
  EXPECT_EQ(received[1]["source"], "core");
  EXPECT_EQ(received[1]["timestamp_ms"], 1002);

  auto served = ReadLines(dir_ / "served.jsonl");
  // Four requests were answered, but only the echo step names a record file. It is also the first
  // request this agent sends, which is where the id agent-1 comes from; reordering the table above
  // would change it.
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0]["request_id"], "agent-1");
  EXPECT_EQ(served[0]["metadata"]["__source"], "core");

  auto pub = agent.WaitRequests<v1::PublishRequest>("Publish", 1);
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0].message().topic(), "started");
  EXPECT_EQ(pub[0].metadata().at("k"), "v");

  auto calls = ReadLines(dir_ / "calls.jsonl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["ok"], true);
  EXPECT_EQ(calls[0]["payload"], "{}");  // the test agent echoes

  auto drain = agent.WaitRequests<v1::BeginDrainRequest>("BeginDrain", 1);
  ASSERT_EQ(drain.size(), 1u);
  EXPECT_EQ(drain[0].reason(), "upgrade");

  // Each step's outcome, in order; the refused ones carry the agent's word.
  ASSERT_TRUE(WaitUntil([&] { return ReadLines(dir_ / "trace.jsonl").size() == 15; }));
  // The script has 15 steps and the trace one line for each. The wait is needed although "done"
  // exists, because the line for the touch step may be written after the file itself.
  auto trace = ReadLines(dir_ / "trace.jsonl");
  std::vector<std::string> failed;
  for (const auto& t : trace) {
    if (!t["ok"].get<bool>())
      failed.push_back(t["step"].get<std::string>() + ": " + t["error"].get<std::string>());
  }
  // The refused steps are the workload with state 7 and the oversized call. Neither stops the
  // script: drain and notify_ready still ran after the first.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0],
            "workload: ReportWorkloadState: code = InvalidArgument desc = workload state must be "
            "IDLE or BUSY");
  // Sent unchecked, the message reached the agent's own limit.
  EXPECT_NE(failed[1].find("oversized: "), std::string::npos);
  EXPECT_NE(failed[1].find("ResourceExhausted"), std::string::npos) << failed[1];

  // The script has no exit step, so the plugin lives until its session ends. Without
  // session_end_exit_code that gives exit code 0.
  agent.session().CloseFds();
  auto st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

TEST_F(TestPlugin, ServesTheDatabaseExchangesFromFilesThatOutliveTheProcess) {
  const std::string script = R"(
steps:
  - register
  - serve_database: {dir: db}
  - notify_ready
)";
  const std::string entry_request = R"({"config_type":"agent.plugins"})";
  {
    // This process has no exit step, so leaving the block kills it. What the second process finds
    // must therefore have reached the files without an orderly shutdown.
    auto p = Start(script);
    auto& agent = p->agent();
    ASSERT_EQ(agent.WaitRecords("NotifyReady", 1).size(), 1u) << p->Stderr();
    ASSERT_TRUE(agent.WaitRpcStreamOpen(20s)) << p->Stderr();
    // Asked before anything is written, to show that the entry found later comes from the calls
    // below.
    auto none =
        agent.Request("database.v1.config", "get_config", entry_request, {{"__source", "core"}});
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_EQ(none->payload(), R"({"found":false})");
    // The order matters: the type is declared, version 4 is stored, then version 4 is applied
    // naming 4 as the stored version it consumed.
    for (
        const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
            {"declare_config_type",
             R"({"config_type":"agent.plugins","schema":{"type":"object"},"version":"1.0"})"},
            {"set_stored_config",
             R"({"config_type":"agent.plugins","config":"e30=","version":4,"hash":"h4"})"},
            {"set_applied_config",
             R"({"config_type":"agent.plugins","actual":"W10=","version":4,"hash":"h","consumed_stored_version":4})"}}) {
      auto ok = agent.Request("database.v1.config", method, body,
                              {{"__source", "agent-core:agent-config"}});
      ASSERT_TRUE(ok) << ok.error().Message();
      EXPECT_EQ(ok->payload(), R"({"success":true})") << method << ": " << ok->error();
    }
    // The key-value exchange takes its arguments from the metadata, so the payload stays empty; a
    // later get returns the value as its payload.
    auto set = agent.Request("database.v1.kv", "set", "",
                             {{"__source", "core"},
                              {"namespace", "scheduler"},
                              {"key", "runtime-state"},
                              {"value", "{}"}});
    ASSERT_TRUE(set);
    EXPECT_EQ(set->error(), "");
  }
  // A new process over the same folder.
  auto p = Start(script);
  auto& agent = p->agent();
  ASSERT_EQ(agent.WaitRecords("NotifyReady", 1).size(), 1u) << p->Stderr();
  // Ready can come before the plugin's RpcStream is open.
  ASSERT_TRUE(agent.WaitRpcStreamOpen(20s)) << p->Stderr();
  auto got =
      agent.Request("database.v1.config", "get_config", entry_request, {{"__source", "core"}});
  ASSERT_TRUE(got) << got.error().Message();
  auto reply = nlohmann::json::parse(got->payload());
  EXPECT_EQ(reply["found"], true);
  EXPECT_EQ(reply["entry"]["applied_config"], "W10=");
  EXPECT_EQ(reply["entry"]["applied_version"], 4);
  EXPECT_EQ(reply["entry"]["stored_version"], 0) << "the applied version consumed the stored slot";
  auto decls =
      agent.Request("database.v1.config", "list_config_declarations", "{}", {{"__source", "core"}});
  ASSERT_TRUE(decls);
  // The owner is not part of the declaration's body; it is the `__source` the declaring request
  // carried.
  EXPECT_EQ(nlohmann::json::parse(decls->payload())["declarations"][0]["owner_plugin"],
            "agent-core:agent-config");
  auto value =
      agent.Request("database.v1.kv", "get", "",
                    {{"__source", "core"}, {"namespace", "scheduler"}, {"key", "runtime-state"}});
  ASSERT_TRUE(value);
  EXPECT_EQ(value->payload(), "{}");
  // An unknown method is still answered, with an error in the reply, so the caller is not left
  // waiting.
  auto unknown =
      agent.Request("database.v1.config", "drop_everything", "{}", {{"__source", "core"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->error(), "unknown method drop_everything");
}

// The api-gateway's part in configuration sync: pushes with rising
// versions, each held back until an answer arrived, and the answers
// recorded decoded.
TEST_F(TestPlugin, PushesConfigurationAndRecordsTheAcknowledgements) {
  auto p = Start(R"(
steps:
  - register
  - subscribe: {exchange: config.v1.ack, topic: agent.plugins, record: acks.jsonl, decode: config_ack}
  - notify_ready
  - push_config: {type: agent.plugins, document: '{"autostart": []}', version: 7, content_hash: auto,
                  force: true, count: 2, await_ack_ms: 20000, record: pace.jsonl}
  - push_config: {type: agent.plugins, topic: agent.pluginsX, document: 'null'}
)");
  auto& agent = p->agent();
  // WaitRequests returns all publishes so far, hence `back()` for the newest. In round 1 exactly
  // one may exist, as the second push is held until the acknowledgement at the end of the round is
  // delivered.
  for (size_t n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    auto pubs = agent.WaitRequests<v1::PublishRequest>("Publish", n, 20s);
    ASSERT_EQ(pubs.size(), n) << p->Stderr();
    EXPECT_EQ(pubs.back().message().topic(), "agent.plugins");
    ::kelmoria::config::v1::ConfigSyncPush push;
    ASSERT_TRUE(push.ParseFromString(pubs.back().message().payload()));
    EXPECT_EQ(push.config_type(), "agent.plugins");
    // The script starts at version 7 and counts up by one: 7 for n = 1, 8 for n = 2.
    EXPECT_EQ(push.version(), 6 + n);
    EXPECT_EQ(push.desired_config(), R"({"autostart": []})");
    // The document goes out with its spacing as written, yet the automatic hash equals that of the
    // compact spelling, so formatting does not change it.
    EXPECT_EQ(push.content_hash(), *configsync::ComputeHash(R"({"autostart":[]})"));
    EXPECT_TRUE(push.force());

    ::kelmoria::config::v1::ConfigSyncAck ack;
    ack.set_config_type("agent.plugins");
    // The acknowledgement names the version just pushed, which ties it to this push and not to an
    // earlier one.
    ack.set_version(push.version());
    ack.set_result(n == 1 ? ::kelmoria::config::v1::SYNC_RESULT_APPLIED
                          : ::kelmoria::config::v1::SYNC_RESULT_REJECTED);
    ack.set_actual_config(R"({"autostart":[]})");
    ack.set_error_message(n == 1 ? "" : "no");
    v1::BusMessage m;
    m.set_exchange("config.v1.ack");
    m.set_source("agent-core:agent-config");
    m.set_topic("agent.plugins");
    m.set_payload(ack.SerializeAsString());
    agent.Deliver(m);
  }
  // Without await_ack_ms the last push goes at once, on its own topic.
  auto pubs = agent.WaitRequests<v1::PublishRequest>("Publish", 3, 20s);
  ASSERT_EQ(pubs.size(), 3u) << p->Stderr();
  EXPECT_EQ(pubs[2].message().topic(), "agent.pluginsX");

  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir_ / "pace.jsonl"); })) << p->Stderr();
  auto pace = ReadLines(dir_ / "pace.jsonl");
  ASSERT_EQ(pace.size(), 1u);
  // Only the first push_config step has a record file, so its two pushes are counted and the third
  // is not.
  EXPECT_EQ(pace[0]["pushes"], 2);
  EXPECT_GT(pace[0]["per_second"].get<double>(), 0);
  auto acks = ReadLines(dir_ / "acks.jsonl");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0]["ack"]["result"], "SYNC_RESULT_APPLIED");
  EXPECT_EQ(acks[0]["ack"]["version"], 7);
  EXPECT_EQ(acks[0]["ack"]["actual_config"], R"({"autostart":[]})");
  EXPECT_EQ(acks[1]["ack"]["result"], "SYNC_RESULT_REJECTED");
  EXPECT_EQ(acks[1]["ack"]["error_message"], "no");
}

TEST_F(TestPlugin, IgnoringStdinEofOutlivesTheSession) {
  auto p = Start(R"(
steps:
  - register
  - ignore_stdin_eof
  - touch: {path: ignoring}
  - wait_session_end
  - touch: {path: after-eof}
)");
  // Closing the session before the ignore step has run could end the plugin the usual way, so the
  // test waits for the marker that follows that step.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir_ / "ignoring"); })) << p->Stderr();
  p->agent().session().CloseFds();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir_ / "after-eof"); })) << p->Stderr();
  // Normally the end of the session ends the plugin too. Here it stays, and the destructor has to
  // kill it.
  EXPECT_TRUE(p->Running());
}

TEST_F(TestPlugin, StopReadingStdinLeavesTheAgentWithoutAnswers) {
  TestAgent::Options opts;
  // Shortened so that the ping below fails soon and does not hold up the test.
  opts.session.connection_write_timeout = 300ms;
  auto p = Start(R"(
steps:
  - register
  - notify_ready
  - stop_reading_stdin
  - touch: {path: stopped}
)",
                 opts);
  ASSERT_EQ(p->agent().WaitRecords("NotifyReady", 1).size(), 1u);
  // A ping sent before the plugin stopped reading could still be answered.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir_ / "stopped"); })) << p->Stderr();
  auto ping = p->agent().session().Ping();
  ASSERT_FALSE(ping);
  EXPECT_TRUE(p->Running()) << "the plugin hangs; it does not exit";
}

}  // namespace
}  // namespace kelmoria::testplugin
