/*
 * Plays a child process over real pipes without spawning one. The runtime's handle and the test
 * share one FakeChild, and its mutex guards the pipe ends, the start flag and the exit status. The
 * runtime makes its pipes first, then starts the process; the factory records the start and runs
 * the test's hook, which may run a plugin body on a thread. A body's return, a kill, a failed
 * start and destruction all lead to Exit, where the first status wins.
 */
#include "modules/plugin_runtime/testing/fake_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/thread_name.h"
#include "sdk/plugin_client.h"

namespace kelmoria::modules::plugin_runtime::testing {

// The runtime's handle: forwards to the shared FakeChild.
class FakeProcess : public platform::Process {
 public:
  FakeProcess(std::shared_ptr<FakeChild> child, FakeProcessFactory& factory)
      : child_(std::move(child)), factory_(factory) {}
  core::Result<platform::PipeEnd> StdinPipe() override { return child_->MakePipe(0); }
  core::Result<platform::PipeEnd> StdoutPipe() override { return child_->MakePipe(1); }
  core::Result<platform::PipeEnd> StderrPipe() override { return child_->MakePipe(2); }
  core::Error Start() override;
  pid_t pid() const override { return child_->Started() ? child_->pid() : 0; }
  core::Result<platform::ExitStatus> Wait() override { return child_->Wait(); }
  core::Error Kill() override { return child_->Kill(); }
  // A process that never started counts as ended, so nobody waits for it.
  bool ExitConfirmed() override { return !child_->Started() || child_->Exited(); }
  int ExitFd() const override { return child_->ExitFd(); }

 private:
  std::shared_ptr<FakeChild> child_;
  FakeProcessFactory& factory_;
};

// --- FakeChild ----------------------------------------------------------------

FakeChild::FakeChild(platform::ChildProcessOptions options, pid_t pid)
    : options_(std::move(options)), pid_(pid) {
  exit_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

FakeChild::~FakeChild() {
  // Does nothing if the process has ended already. An exit that left the pipes open also left
  // client_ in place, so the client is still closed here, before the join that depends on the body
  // seeing the end.
  Exit(platform::ExitStatus{-1, SIGKILL});
  std::unique_ptr<sdk::PluginClient> client;
  {
    std::lock_guard lock(mu_);
    client = std::move(client_);
  }
  if (client) client->Close();
  CloseChildEnds();
  // The body holds no reference of its own, so this never runs on it.
  if (body_.joinable()) body_.join();
  if (exit_fd_ >= 0) ::close(exit_fd_);
}

std::string FakeChild::Env(std::string_view name) const {
  for (const auto& e : options_.env) {
    // The '=' must follow directly: "AB=1" does not match "A". The strict size check keeps that
    // index inside the string.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  }
  return "";
}

core::Result<platform::PipeEnd> FakeChild::MakePipe(int stream) {
  std::lock_guard lock(mu_);
  if (started_) return core::Unexpected(core::Error("pipe after process started"));
  if (child_fd_[stream] >= 0) return core::Unexpected(core::Errorf("pipe {} already set", stream));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return core::Unexpected(core::Errorf("pipe: {}", std::strerror(errno)));
  // Standard input runs the other way: the child keeps the read end and the caller gets the write
  // end.
  if (stream == 0) {
    child_fd_[0] = fds[0];
    return fds[1];
  }
  child_fd_[stream] = fds[1];
  return fds[0];
}

core::Error FakeChild::Start() {
  std::lock_guard lock(mu_);
  if (started_) return core::Error("process already started");
  started_ = true;
  return core::Error();
}

bool FakeChild::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

bool FakeChild::WriteStderr(std::string_view text) {
  std::lock_guard lock(mu_);
  if (child_fd_[2] < 0) return false;
  // A write may take only part of the text: if 4 of 10 bytes go, the next round sends the other 6.
  while (!text.empty()) {
    ssize_t n = ::write(child_fd_[2], text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void FakeChild::CloseStderr() {
  std::lock_guard lock(mu_);
  if (child_fd_[2] >= 0) ::close(child_fd_[2]);
  child_fd_[2] = -1;
}

void FakeChild::RunPlugin(std::function<int(sdk::PluginClient& client)> body) {
  sdk::Options o;
  {
    std::lock_guard lock(mu_);
    // The SDK owns the session's descriptors from here on.
    o.read_fd = child_fd_[0];
    o.write_fd = child_fd_[1];
    // Forgotten here so that CloseChildEnds does not close descriptors the SDK now owns.
    child_fd_[0] = child_fd_[1] = -1;
  }
  o.otp = Env("KELMORIA_AGENT_OTP");
  auto client = sdk::PluginClient::Connect(std::move(o));
  if (!client) {
    ExitWithCode(3);
    return;
  }
  // Moving the unique_ptr leaves the client at the same address, so this pointer stays good until
  // Exit destroys the client.
  sdk::PluginClient* c = client->get();
  {
    std::lock_guard lock(mu_);
    client_ = std::move(*client);
  }
  body_ = core::StartNamedThread("fake-plugin", [this, c, body = std::move(body)] {
    const int code = body(*c);
    ExitWithCode(code);
  });
}

// Takes no lock itself: Exit calls it with mu_ held, the destructor once nobody else shares the
// child.
void FakeChild::CloseChildEnds() {
  for (int& fd : child_fd_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void FakeChild::Exit(platform::ExitStatus status, bool pipes_stay_open) {
  std::unique_ptr<sdk::PluginClient> client;
  {
    std::lock_guard lock(mu_);
    // A kill stores {-1, SIGKILL} and closes the session; the body then returns, say, 0, and its
    // own Exit stops here, leaving the signal status.
    if (status_) return;
    status_ = status;
    if (pipes_stay_open) {
      changed_.notify_all();
    } else {
      // Taken out under the lock but closed after it, because the ending body needs mu_ for its
      // own Exit.
      client = std::move(client_);
    }
  }
  if (pipes_stay_open) {
    const uint64_t one = 1;
    if (exit_fd_ >= 0) (void)!::write(exit_fd_, &one, sizeof one);
    exited_.Close();
    return;
  }
  // The session ends as it does when a process is gone: its pipes close.
  if (client) client->Close();
  {
    std::lock_guard lock(mu_);
    CloseChildEnds();
  }
  // The client goes last: a body still running may hold it until it sees
  // the end; the body's thread is joined by the destructor.
  if (client && body_.joinable() && body_.get_id() != std::this_thread::get_id()) {
    body_.join();
  }
  client.reset();
  const uint64_t one = 1;
  // Written after the pipes are closed, so whoever sees the descriptor readable finds them ended.
  if (exit_fd_ >= 0) (void)!::write(exit_fd_, &one, sizeof one);
  exited_.Close();
  std::lock_guard lock(mu_);
  changed_.notify_all();
}

core::Result<platform::ExitStatus> FakeChild::Wait() {
  std::unique_lock lock(mu_);
  if (!started_) return core::Unexpected(core::Error("wait: process not started"));
  // The status is kept, so a repeated or late Wait returns it at once.
  changed_.wait(lock, [&] { return status_.has_value(); });
  return *status_;
}

core::Error FakeChild::Kill() {
  bool survive = false;
  {
    std::lock_guard lock(mu_);
    if (!started_) return core::Error("process not started");
    if (status_) return core::Error("process already finished");
    // Counts kills that are survived too, but not those refused before the start or after the end.
    ++kills_;
    survive = survive_kill_;
  }
  killed_.Close();
  // Runs outside the block above because Exit locks mu_ again.
  if (!survive) ExitBySignal(SIGKILL);
  return core::Error();
}

// --- FakeProcessFactory -----------------------------------------------------------

core::Error FakeProcess::Start() {
  // On this path started_ stays false, so pid() gives 0 and Wait() an error.
  if (core::Error err = factory_.TakeStartError()) {
    // As a failed spawn: the child's ends are gone, nothing runs.
    child_->Exit(platform::ExitStatus{-1, 0});
    return err;
  }
  if (core::Error err = child_->Start()) return err;
  factory_.Started(child_);
  return core::Error();
}

std::unique_ptr<platform::Process> FakeProcessFactory::Create(
    platform::ChildProcessOptions options) {
  pid_t pid;
  {
    std::lock_guard lock(mu_);
    // Numbers follow creation, not start: 5000000, then 5000001, even if the first never starts.
    pid = next_pid_++;
  }
  return std::make_unique<FakeProcess>(std::make_shared<FakeChild>(std::move(options), pid), *this);
}

core::Error FakeProcessFactory::TakeStartError() {
  std::lock_guard lock(mu_);
  core::Error err = std::move(start_error_);
  // Reset so that one injected error fails one start only.
  start_error_ = core::Error();
  return err;
}

void FakeProcessFactory::Started(const std::shared_ptr<FakeChild>& child) {
  std::function<void(FakeChild&)> on_start;
  {
    std::lock_guard lock(mu_);
    started_.push_back(child);
    // Copied so that the hook runs without mu_: it may block or call the factory. The child is
    // already listed, so WaitForStarted finds it while the hook holds its start.
    on_start = on_start_;
    changed_.notify_all();
  }
  if (on_start) on_start(*child);
}

std::shared_ptr<FakeChild> FakeProcessFactory::WaitForStarted(size_t n,
                                                              std::chrono::seconds timeout) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, timeout, [&] { return started_.size() >= n; })) return nullptr;
  // Counting from 1, n = 2 waits for two entries and returns started_[1].
  return started_[n - 1];
}

size_t FakeProcessFactory::StartedCount() const {
  std::lock_guard lock(mu_);
  // Ended processes stay in the list and still count.
  return started_.size();
}

int RegisterAndWait(sdk::PluginClient& client, const std::string& name) {
  sdk::Manifest m;
  m.name = name;
  m.version = "1.0.0";
  // Under RunPlugin, a refused registration becomes exit code 2.
  if (!client.Register(m)) return 2;
  // The start returns at the registration: the agent may end the session
  // while this is under way.
  (void)client.NotifyReady();
  client.Done().Wait();
  return 0;
}

}  // namespace kelmoria::modules::plugin_runtime::testing
