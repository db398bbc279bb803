// kelmoria-test-plugin: a plugin whose behaviour a YAML file scripts (see
// script.h). It never writes to standard output itself: that is the session.
//
// Exit codes of its own: 2 when the behaviour file cannot be used or the
// session cannot start; otherwise what the script says.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "logging/logger.h"
#include "platform/pipe_io.h"
#include "sdk/plugin_client.h"
#include "testing/plugins/script.h"
#ifndef _WIN32
#include "yamux/fd_util.h"
#endif

namespace kelmoria::testplugin {
namespace {

constexpr int kSetupFailed = 2;

const logging::Logger& Log() {
  static auto* l = new logging::Logger(logging::NewProxyLogger({}));
  return *l;
}

std::filesystem::path ScriptPath(const char* argv0) {
  if (const char* p = std::getenv("KELMORIA_TEST_PLUGIN_SCRIPT"); p != nullptr && *p != '\0') {
    return p;
  }
  // argv[0] as started, not the resolved file: tests link one build of the
  // executable into many plugin folders, each with its own behaviour file.
  std::string started = argv0 != nullptr ? argv0 : "";
  std::error_code ec;
  std::filesystem::path exe;
#ifdef _WIN32
  if (started.find_first_of("/\\") != std::string::npos) {
    exe = std::filesystem::absolute(started, ec);
  } else {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    exe = std::filesystem::path(std::wstring(self, n));
  }
#else
  if (started.find('/') != std::string::npos) {
    exe = std::filesystem::absolute(started, ec);
  } else {
    exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  }
#endif
  return exe.parent_path() / "behaviour.yaml";
}

#ifdef _WIN32
// Sits between the real standard input and the session so that the plugin
// can stop reading while the pipe stays open: the agent's writes then fill
// the pipe and stall, as with a hung plugin. Windows pipes cannot be
// polled: a stoppable reader takes the real input, and a read that returns
// after StopReading forwards nothing.
class StdinRelay : public StdinGate {
 public:
  // Takes `in`; the session reads session_fd().
  explicit StdinRelay(platform::PipeEnd in) {
    auto reader = platform::PipeReader::Open(in);
    if (!reader) return;
    reader_ = std::move(*reader);
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, nullptr, 0)) return;
    session_fd_ = r;
    out_ = w;
    thread_ = std::jthread([this] { Run(); });
  }
  ~StdinRelay() override {
    if (reader_) reader_->Stop();
    if (thread_.joinable()) thread_.join();
    platform::ClosePipe(out_);
  }
  platform::PipeEnd session_fd() const { return session_fd_; }
  void StopReading() override {
    stopped_ = true;
    if (reader_) reader_->Stop();
  }

 private:
  void Run() {
    char buf[16 * 1024];
    for (;;) {
      auto n = reader_->Read(buf);
      if (stopped_) return;
      if (!n || *n == 0) break;
      if (platform::WritePipe(out_, buf, *n)) return;
    }
    // End of the real input: the session sees it too.
    platform::ClosePipe(out_);
    out_ = platform::kNoPipeEnd;
  }

  std::unique_ptr<platform::PipeReader> reader_;
  platform::PipeEnd session_fd_ = platform::kNoPipeEnd;
  platform::PipeEnd out_ = platform::kNoPipeEnd;
  std::atomic<bool> stopped_{false};
  std::jthread thread_;
};
#else

// Sits between the real standard input and the session so that the plugin
// can stop reading while the descriptor stays open: the agent's writes then
// fill the pipe and stall, as with a hung plugin.
class StdinRelay : public StdinGate {
 public:
  // Takes `in`; the session reads session_fd().
  explicit StdinRelay(int in) : in_(in) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    session_fd_ = p[0];
    out_ = p[1];
    thread_ = std::jthread([this] { Run(); });
  }
  ~StdinRelay() override {
    stop_.Signal();
    if (thread_.joinable()) thread_.join();
    if (out_ >= 0) ::close(out_);
    ::close(in_);
  }
  int session_fd() const { return session_fd_; }
  void StopReading() override {
    stopped_ = true;
    stop_.Signal();
  }

 private:
  void Run() {
    char buf[16 * 1024];
    for (;;) {
      auto r = yamux::PollFd(in_, POLLIN, stop_.fd(), yamux::SteadyTime::max());
      if (r == yamux::PollResult::kStopped || stopped_) return;
      ssize_t n = ::read(in_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      if (yamux::WriteAllFd(out_, false, buf, static_cast<size_t>(n), stop_.fd(),
                            yamux::SteadyTime::max())) {
        return;
      }
    }
    // End of the real input: the session sees it too.
    ::close(out_);
    out_ = -1;
  }

  int in_;
  int session_fd_ = -1;
  int out_ = -1;
  std::atomic<bool> stopped_{false};
  yamux::EventFd stop_;
  std::jthread thread_;
};
#endif

void Trace(const Script& s, const std::string& step, const core::Error& err) {
  if (!s.trace) return;
  nlohmann::json line = {{"step", step}, {"ok", !err}};
  if (err) line["error"] = err.Message();
  s.trace->AppendOrLog(line);
}

int Run(int argc, char** argv) {
  auto path = ScriptPath(argc > 0 ? argv[0] : nullptr);
  auto script = LoadScript(path);
  if (!script) {
    std::string line = "kelmoria-test-plugin: " + script.error().Message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return kSetupFailed;
  }
  sdk::InstallStderrJsonLogger(script->log_level);

  platform::PipeEnd in = platform::kNoPipeEnd, out = platform::kNoPipeEnd;
  if (auto err = sdk::TakeStdio(&in, &out)) {
    Log().Error("cannot take standard input and output", {{"error", err}});
    return kSetupFailed;
  }
  std::unique_ptr<StdinRelay> relay;
  sdk::Options opts;
  opts.read_fd = in;
  opts.write_fd = out;
  if (script->needs_stdin_gate) {
    relay = std::make_unique<StdinRelay>(in);
    opts.read_fd = relay->session_fd();
  }
  if (script->unchecked_sends) opts.max_send_message_bytes = 0;
  auto client = sdk::PluginClient::Connect(opts);
  if (!client) {
    Log().Error("cannot start the plugin session", {{"error", client.error()}});
    return kSetupFailed;
  }

  Env env;
  env.client = client->get();
  env.script = &*script;
  env.argc = argc;
  env.argv = argv;
  env.stdin_gate = relay.get();
  (*client)->SetMessageCallback([&env](const sdk::BusMessage& m) { env.OnMessage(m); });

  const int end_code = script->session_end_exit_code;
  // The session's end is the agent's stop: exit at once, whatever step
  // runs, unless the script chose to outlive it.
  std::jthread watcher([&env, end_code, done = (*client)->Done()](std::stop_token stop) {
    if (!done.Wait(stop)) return;
    if (env.ignore_stdin_eof) return;
    Log().Debug("session ended; exiting", {{"exit_code", end_code}});
    ::_exit(end_code);
  });

  for (const auto& step : script->steps) {
    Log().Debug("running step", {{"step", step.name}});
    core::Error err = step.run(env);
    if (err) Log().Warn("step failed", {{"step", step.name}, {"error", err}});
    Trace(*script, step.name, err);
  }

  (*client)->Done().Wait();
  if (!env.ignore_stdin_eof) ::_exit(end_code);
    // Outliving the session on purpose: only a signal (on Windows a kill)
    // ends the process now.
#ifdef _WIN32
  for (;;) ::Sleep(INFINITE);
#else
  for (;;) ::pause();
#endif
}

}  // namespace
}  // namespace kelmoria::testplugin

int main(int argc, char** argv) {
#ifdef _WIN32
  // The C runtime opens standard error in text mode and writes each line
  // feed as CR LF. A Go plugin writes its bytes as given, and the crash
  // report and the lines of the stderr step must reach the agent as the
  // script wrote them.
  ::_setmode(2, _O_BINARY);
  // The outliving child of spawn_child (steps.cc): this program again,
  // asked only to wait.
  if (const char* ms = std::getenv(kelmoria::testplugin::kSleepChildEnv)) {
    ::Sleep(static_cast<DWORD>(std::atol(ms)));
    return 0;
  }
#endif
  return kelmoria::testplugin::Run(argc, argv);
}
