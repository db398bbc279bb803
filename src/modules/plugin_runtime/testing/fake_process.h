// Plugin processes a test plays instead of the operating system: the
// runtime takes a FakeProcessFactory as its process factory, and every
// process it makes is a FakeChild the test holds. The pipes are real, so
// the runtime's session and standard-error reading are the production ones;
// the test writes the plugin's standard error, ends the process with the
// status it wants, and can run the plugin itself in this process
// (RunPlugin: the plugin SDK over the process's standard input and output).
//
// Threads: every call may come from any thread. Not for production code.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_TESTING_FAKE_PROCESS_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_TESTING_FAKE_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/signal.h"
#include "platform/child_process.h"

// Not included here: the SDK's namespace kelmoria::plugin hides the
// generated ::plugin in the core headers that a test includes after it.
namespace kelmoria::sdk {
class PluginClient;
}  // namespace kelmoria::sdk

namespace kelmoria::modules::plugin_runtime::testing {

class FakeProcess;

// One process as the test sees it; shared by the factory, the test and the
// runtime's Process handle.
class FakeChild {
 public:
  FakeChild(platform::ChildProcessOptions options, pid_t pid);
  ~FakeChild();
  FakeChild(const FakeChild&) = delete;
  FakeChild& operator=(const FakeChild&) = delete;

  const platform::ChildProcessOptions& options() const { return options_; }
  // The value of `name` in the environment it was started with; empty
  // when absent.
  std::string Env(std::string_view name) const;
  pid_t pid() const { return pid_; }

  // Writes `text` to its standard error (false once it is closed).
  bool WriteStderr(std::string_view text);
  // Closes its standard error early, as a plugin that closes descriptor 2.
  void CloseStderr();

  // The plugin, in this process, over its standard input and output: the
  // SDK connects with the process's one-time password, and `body` runs on
  // a thread of the process with the client. When `body` returns, the
  // process exits with its value as the exit code. A body must end once
  // the session does (client.Done(), or a failing call): an Exit from
  // elsewhere ends the session and then waits for it. Once.
  void RunPlugin(std::function<int(sdk::PluginClient& client)> body);

  // Ends the process with `status`: the plugin's session ends, the pipes
  // close as the system closes them at an exit, and Wait() returns it.
  // With `pipes_stay_open` they stay open as if something the process
  // started held them, until the FakeChild goes. Later calls do nothing.
  void Exit(platform::ExitStatus status, bool pipes_stay_open = false);
  void ExitWithCode(int code) { Exit(platform::ExitStatus{code, 0}); }
  void ExitBySignal(int sig) { Exit(platform::ExitStatus{-1, sig}); }
  bool Exited() const { return exited_.IsClosed(); }
  core::Signal ExitedSignal() const { return exited_; }

  // Kill() ends the process by SIGKILL unless this says it survives.
  void SurviveKill(bool survive) {
    std::lock_guard lock(mu_);
    survive_kill_ = survive;
  }
  int Kills() const {
    std::lock_guard lock(mu_);
    return kills_;
  }
  core::Signal KilledSignal() const { return killed_; }

  // The Process side (FakeProcess forwards here).
  core::Result<platform::PipeEnd> MakePipe(int stream);
  core::Error Start();
  bool Started() const;
  core::Result<platform::ExitStatus> Wait();
  core::Error Kill();
  int ExitFd() const { return exit_fd_; }

 private:
  void CloseChildEnds();

  const platform::ChildProcessOptions options_;
  const pid_t pid_;
  mutable std::mutex mu_;  // guards every field below; never held while the plugin closes
  std::condition_variable changed_;
  int child_fd_[3] = {-1, -1, -1};  // the plugin's ends of the pipes
  bool started_ = false;
  bool survive_kill_ = false;
  int kills_ = 0;
  std::optional<platform::ExitStatus> status_;
  std::unique_ptr<sdk::PluginClient> client_;
  std::jthread body_;
  // An eventfd, readable once the process has ended.
  int exit_fd_ = -1;
  core::Signal exited_;
  core::Signal killed_;
};

class FakeProcessFactory : public platform::ProcessFactory {
 public:
  FakeProcessFactory() = default;
  FakeProcessFactory(const FakeProcessFactory&) = delete;
  FakeProcessFactory& operator=(const FakeProcessFactory&) = delete;

  // What each Start does once the process counts as started (run on the
  // starting thread; it may block to hold the start there): typically
  // RunPlugin. Unset: nothing runs, the process only waits to be ended.
  void OnStart(std::function<void(FakeChild&)> fn) {
    std::lock_guard lock(mu_);
    on_start_ = std::move(fn);
  }
  // The next Start fails with `err` ("fork/exec ..." in production).
  void FailNextStart(core::Error err) {
    std::lock_guard lock(mu_);
    start_error_ = std::move(err);
  }

  std::unique_ptr<platform::Process> Create(platform::ChildProcessOptions options) override;

  // The n-th process started (1-based), waiting (real time) for it; null
  // at the deadline.
  std::shared_ptr<FakeChild> WaitForStarted(
      size_t n, std::chrono::seconds timeout = std::chrono::seconds(30));
  size_t StartedCount() const;

 private:
  friend class FakeProcess;
  void Started(const std::shared_ptr<FakeChild>& child);
  core::Error TakeStartError();

  mutable std::mutex mu_;  // guards every field below
  std::condition_variable changed_;
  std::function<void(FakeChild&)> on_start_;
  core::Error start_error_;
  std::vector<std::shared_ptr<FakeChild>> started_;
  pid_t next_pid_ = 5000000;  // above the largest pid Linux hands out (2^22)
};

// A plugin body that registers as `name`, says ready and stays until the
// agent ends the session; then it leaves with exit code 0.
int RegisterAndWait(sdk::PluginClient& client, const std::string& name);

}  // namespace kelmoria::modules::plugin_runtime::testing

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_TESTING_FAKE_PROCESS_H_
