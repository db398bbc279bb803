// kelmoria-test-plugin: a plugin whose behaviour a YAML file scripts (see
// script.h). It never writes to standard output itself: that is the session.
//
// Exit codes of its own: 2 when the behaviour file cannot be used or the
// session cannot start; otherwise what the script says.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "logging/logger.h"
#include "sdk/plugin_client.h"
#include "testing/plugins/script.h"
#include "yamux/fd_util.h"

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
  if (started.find('/') != std::string::npos) {
    exe = std::filesystem::absolute(started, ec);
  } else {
    exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  }
  return exe.parent_path() / "behaviour.yaml";
}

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

void Trace(const Script& s, const std::string& step, const core::Error& err) {
  if (!s.trace) return;
  nlohmann::json line = {{"step", step}, {"ok", !err}};
  if (err) line["error"] = err.Message();
  s.trace->Append(line);
}

int Run(int argc, char** argv) {
  auto path = ScriptPath(argc > 0 ? argv[0] : nullptr);
  auto script = LoadScript(path);
  if (!script) {
    std::string line = "kelmoria-test-plugin: " + script.error().Message() + "\n";
    (void)!::write(2, line.data(), line.size());
    return kSetupFailed;
  }
  sdk::InstallStderrJsonLogger(script->log_level);

  int in = -1, out = -1;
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
  // Outliving the session on purpose: only a signal ends the process now.
  for (;;) ::pause();
}

}  // namespace
}  // namespace kelmoria::testplugin

int main(int argc, char** argv) { return kelmoria::testplugin::Run(argc, argv); }
