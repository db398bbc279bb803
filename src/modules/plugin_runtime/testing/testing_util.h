// Test and benchmark harness of the plugin runtime: a temporary agent
// installation (configuration file, plugin folder), the real bus, RPC
// manager and configuration service, a runtime, an installer that puts the
// scriptable test plugin into `<plugins>/<name>/<version>/`, and a recorder
// of "plugin.v1.event". Not for production code.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_TESTING_TESTING_UTIL_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_TESTING_TESTING_UTIL_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "buildinfo/platform_key.h"
#include "bus/v1/bus.h"
#include "bus/v1/envelope.h"
#include "config/settings.h"
#include "config/store.h"
#include "config/testing/testing_util.h"
#include "core/clock.h"
#include "core/context.h"
#include "modules/config/config_module.h"
#include "modules/plugin_runtime/plugin_runtime.h"
#include "modules/plugin_runtime/testing/runtime_peer.h"
#include "rpc/rpc_manager.h"
#include "testsupport/built_program.h"
#include "testsupport/time_factor.h"

namespace kelmoria::modules::plugin_runtime::testing {

namespace fs = std::filesystem;

// A set-up step of the harness that failed: nothing after it would mean
// anything, and benchmarks use the harness too, so it ends the program.
inline void SetUpOrDie(const core::Error& err, const char* step) {
  if (!err) return;
  std::fprintf(stderr, "runtime harness: %s: %s\n", step, err.Message().c_str());
  std::abort();
}

// One message seen on "plugin.v1.event".
struct Event {
  std::string topic;
  std::string source;
  core::Metadata metadata;
  std::string payload;
};

// Records every event of one exchange ("plugin.v1.event" unless told
// otherwise), or of the given topic prefixes, on a task of its own. Once
// constructed it is attached: no event published afterwards is missed.
class EventRecorder {
 public:
  explicit EventRecorder(core::MessageBus& bus, const std::string& exchange = "plugin.v1.event",
                         const std::vector<std::string>& topics = {}) {
    std::vector<std::string> prefixes = topics;
    if (!prefixes.empty()) prefixes.push_back(kProbePrefix);
    auto sub = bus.Subscribe(exchange, prefixes);
    if (!sub) return;
    sub_ = *sub;
    // No deadline: the destructor's close ends the receive. A deadline that
    // falls while nng 1.5.2 hands a frame to the subscription's receive can
    // lose the frame (the test then waits for it in vain) or, at the same
    // instant, corrupt nng's own lists; a close has neither fault.
    SetUpOrDie(sub_->SetRecvDeadline(std::chrono::nanoseconds::zero()), "receive deadline");
    task_ = std::jthread([this] {
      while (true) {
        auto frame = sub_->Recv();
        if (!frame) {
          // Only the close ends the recording: a task that gave up on any
          // other error would leave every later wait to its deadline.
          if (frame.error().Is(core::ErrSocketClosed())) return;
          continue;
        }
        auto parsed = bus::v1::ParseFrame(*frame);
        if (!parsed) continue;
        std::lock_guard lock(mu_);
        if (parsed->topic.starts_with(kProbePrefix)) {
          attached_ = true;
        } else {
          events_.push_back({parsed->topic, parsed->envelope.source, parsed->envelope.metadata,
                             parsed->envelope.payload});
        }
        cv_.notify_all();
      }
    });
    // The bus stops waiting for a new subscription's attach after a while
    // and returns anyway; on a loaded machine the test's first events could
    // then pass before it. Probe until our own probe comes back.
    static std::atomic<int> seq{0};
    const std::string probe = kProbePrefix + std::to_string(seq++);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::unique_lock lock(mu_);
    while (!attached_ && std::chrono::steady_clock::now() < until) {
      lock.unlock();
      (void)bus.Publish(exchange, probe, "test", {}, "");
      lock.lock();
      cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return attached_; });
    }
  }
  ~EventRecorder() {
    if (sub_) (void)sub_->Close();
    if (task_.joinable()) task_.join();
  }

  // Waits until an event with exactly this topic arrived; nullopt at the
  // deadline.
  std::optional<Event> WaitFor(
      const std::string& topic,
      std::chrono::milliseconds timeout = testsupport::Scaled(std::chrono::seconds(20))) {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        if (e.topic == topic) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The first event whose topic begins with `prefix`, waiting for it.
  std::optional<Event> WaitForPrefix(
      const std::string& prefix,
      std::chrono::milliseconds timeout = testsupport::Scaled(std::chrono::seconds(20))) {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        if (e.topic.rfind(prefix, 0) == 0) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The first event from the `from`-th on (0: the first one) for which
  // `match` holds, waiting for it; nullopt at the deadline.
  std::optional<Event> WaitForMatch(
      const std::function<bool(const Event&)>& match, size_t from = 0,
      std::chrono::milliseconds timeout = testsupport::Scaled(std::chrono::seconds(20))) {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < events_.size(); ++i) {
        if (match(events_[i])) {
          found = events_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // Every event so far, in arrival order.
  std::vector<Event> All() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Every topic so far, in arrival order.
  std::vector<std::string> Topics() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.topic);
    return out;
  }
  // Every event whose topic begins with `prefix`, in arrival order.
  std::vector<Event> WithPrefix(const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.topic.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }
  // Waits until `n` events begin with `prefix`.
  bool WaitForCount(
      const std::string& prefix, size_t n,
      std::chrono::milliseconds timeout = testsupport::Scaled(std::chrono::seconds(20))) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t seen = 0;
      for (const auto& e : events_) seen += e.topic.rfind(prefix, 0) == 0;
      return seen >= n;
    });
  }
  // Topics of the events whose topic ends with `suffix`, in arrival order.
  std::vector<std::string> TopicsEndingWith(const std::string& suffix) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.topic.ends_with(suffix)) out.push_back(e.topic);
    }
    return out;
  }

 private:
  static constexpr char kProbePrefix[] = "recorder-probe.";

  core::BusSocketPtr sub_;
  std::mutex mu_;  // guards events_ and attached_
  bool attached_ = false;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::jthread task_;
};

// What a test plugin version looks like on disk.
struct PluginPackage {
  explicit PluginPackage(std::string n) : name(std::move(n)) {}
  PluginPackage& WithVersion(std::string v) {
    version = std::move(v);
    return *this;
  }
  PluginPackage& WithBehaviour(std::string b) {
    behaviour = std::move(b);
    return *this;
  }
  PluginPackage& WithManifest(std::string m) {
    manifest = std::move(m);
    return *this;
  }
  PluginPackage& WithScript(std::string s) {
    script = std::move(s);
    return *this;
  }
  PluginPackage& Incomplete() {
    complete = false;
    return *this;
  }
  PluginPackage& NotExecutable() {
    executable = false;
    return *this;
  }
  PluginPackage& NoEntrypoint() {
    with_entrypoint = false;
    return *this;
  }

  std::string name;
  std::string version = "1.0.0";
  // The behaviour file of the test plugin; empty: no behaviour file.
  std::string behaviour;
  bool complete = true;    // write install.complete
  bool executable = true;  // the entrypoint's execute bits
  bool with_entrypoint = true;
  // Replaces the whole manifest text when not empty.
  std::string manifest;
  // The entrypoint's content instead of the test plugin (a script).
  std::string script;
};

inline std::string TestPluginExe() { return testsupport::BuiltProgram("KELMORIA_TEST_PLUGIN_EXE"); }

// Moves the fake clock in `step`s, whenever something sleeps on it, until
// `done`; false at the real deadline. The clock may run past the moment
// `done` turned true by as many steps as pass before this loop sees it, so
// only checks that tolerate overshoot use it; exact moments are reached by
// waiting for the very sleeper (FakeClock::WaitForSleeperUntil).
inline bool AdvanceUntil(core::FakeClock& clock, const std::function<bool()>& done,
                         std::chrono::nanoseconds step = std::chrono::seconds(1),
                         std::chrono::seconds deadline = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (clock.Sleepers() > 0) clock.Advance(step);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The agent pieces a runtime runs with. Each harness has its own inproc
// address space on the bus, so harnesses may follow one another.
class Harness {
 public:
  explicit Harness(RuntimeOptions options = {}, std::string extra_config = "") {
    static std::atomic<int> seq{0};
    plugin_dir_ = root_ / "plugins";
    fs::create_directories(plugin_dir_);
    ::kelmoria::config::testing::WriteFile(
        root_ / "etc/kelmoria.conf",
        "agent.plugin_dir = " + plugin_dir_ + "\n" +
            (extra_config.find("agent.plugin_start_timeout_seconds") == std::string::npos
                 ? "agent.plugin_start_timeout_seconds = " +
                       std::to_string(10 * testsupport::kTimeFactor) + "\n"
                 : "") +
            extra_config);
    SetUpOrDie(::kelmoria::config::LoadAgent(root_ / "etc/kelmoria.conf"), "load configuration");
    settings_ =
        std::make_shared<::kelmoria::config::AgentConfig>(::kelmoria::config::GetAgentConfig());
    bus::v1::Bus::Options bus_options;
    bus_options.address_prefix =
        "inproc://runtime-test-" + std::to_string(::getpid()) + "-" + std::to_string(seq++) + "/";
    bus_ = *bus::v1::Bus::NewBus(settings_.get(), bus_options);
    rpc_ = rpc::NewRpcManager(bus_, settings_);
    SetUpOrDie(config_module_.StartWithVersion(core::Context(), config_module_.Name(), bus_,
                                               settings_, nullptr, "1.0.0"),
               "start the configuration service");
    events_ = std::make_unique<EventRecorder>(*bus_);
    fake_clock_ = dynamic_cast<core::FakeClock*>(options.clock);
    runtime_ = std::make_unique<PluginRuntime>(std::move(options));
  }
  ~Harness() {
    if (runtime_) StopRuntime();
    (void)config_module_.Stop();
    events_.reset();
    (void)bus_->Close();
    runtime_.reset();
  }

  core::Error StartRuntime() {
    return runtime_->Start(ctx_, runtime_->Name(), bus_, settings_, rpc_);
  }

  // Installs a package; returns the version folder.
  std::string Install(const PluginPackage& p) {
    const std::string dir = plugin_dir_ + "/" + p.name + "/" + p.version;
    fs::create_directories(dir);
    std::string manifest = p.manifest;
    if (manifest.empty()) {
      manifest = "schema_version: 2\nplugin_name: " + p.name + "\nplugin_version: " + p.version +
                 "\nplatform: " + std::string(buildinfo::PlatformKey()) +
                 "\nstart_mode: autostart\nentrypoint: plugin\nprovides: [" + p.name +
                 "]\nrequires: []\nfiles:\n  - {name: plugin, role: entrypoint}\n";
    }
    ::kelmoria::config::testing::WriteFile(dir + "/manifest.yaml", manifest);
    if (p.with_entrypoint) {
      const std::string exe = dir + "/plugin";
      if (!p.script.empty()) {
        ::kelmoria::config::testing::WriteFile(exe, p.script);
#ifdef _WIN32
      } else if (!p.executable) {
        // Windows has no execute bit: a file that is no program instead.
        ::kelmoria::config::testing::WriteFile(exe, "not a program\n");
#endif
      } else {
        // A hard link keeps the test fast (the plugin finds its behaviour
        // file beside the path it was started from); a copy where the mode
        // must differ, since a link shares it with the build's file.
        std::error_code ec;
        if (p.executable) fs::create_hard_link(TestPluginExe(), exe, ec);
        if (!p.executable || ec)
          fs::copy_file(TestPluginExe(), exe, fs::copy_options::overwrite_existing);
      }
      ::chmod(exe.c_str(), p.executable ? 0755 : 0644);
    }
    if (!p.behaviour.empty())
      ::kelmoria::config::testing::WriteFile(dir + "/behaviour.yaml", p.behaviour);
    if (p.complete) ::kelmoria::config::testing::WriteFile(dir + "/install.complete", "");
    return dir;
  }
  // The path the runtime names a version folder, or a file in it, by: the
  // parts joined with the platform's separator.
  std::string RuntimePath(const std::string& name, const std::string& version,
                          const std::string& file = "") const {
    const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
    return plugin_dir_ + sep + name + sep + version + (file.empty() ? "" : sep + file);
  }
  void SetPointer(const std::string& name, const std::string& pointer, const std::string& value) {
    ::kelmoria::config::testing::WriteFile(plugin_dir_ + "/" + name + "/" + pointer, value);
  }

  core::RpcResult Control(
      const std::string& method, const std::string& payload, core::Metadata md = {},
      std::chrono::seconds timeout = testsupport::Scaled(std::chrono::seconds(30))) {
    return bus_->Request("plugin.v1.control", method, "test", std::move(md), payload, timeout);
  }

  PluginRuntime& runtime() { return *runtime_; }

  // On a fake clock a stop's waits for the plugins' exits pass only as the
  // clock moves, and once the test is over (or failed half way) nobody
  // moves it: then a plugin that does not end by itself (under wine one can
  // stick in its own exit) would hold the stop for good. The clock is moved
  // here until the stop returns, so its kills end such plugins.
  void StopRuntime() {
    if (fake_clock_ == nullptr) {
      (void)runtime_->Stop();
      return;
    }
    std::atomic<bool> stopped = false;
    std::jthread stopper([&] {
      (void)runtime_->Stop();
      stopped = true;
    });
    // A stop still under way at the deadline is a hang of its own: the
    // join then leaves it to the test's time-out.
    AdvanceUntil(*fake_clock_, [&] { return stopped.load(); });
  }
  core::MessageBus& bus() { return *bus_; }
  const std::shared_ptr<core::MessageBus>& shared_bus() const { return bus_; }
  const std::shared_ptr<::kelmoria::config::AgentConfig>& settings() const { return settings_; }
  const std::shared_ptr<rpc::RpcManager>& rpc() const { return rpc_; }
  EventRecorder& events() { return *events_; }
  const std::string& plugin_dir() const { return plugin_dir_; }
  std::string root() const { return root_ / ""; }

 private:
  ::kelmoria::config::testing::TempRoot root_;
  std::string plugin_dir_;
  std::shared_ptr<::kelmoria::config::AgentConfig> settings_;
  std::shared_ptr<core::MessageBus> bus_;
  std::shared_ptr<rpc::RpcManager> rpc_;
  modules::config::ConfigServiceModule config_module_;
  std::unique_ptr<EventRecorder> events_;
  core::Context ctx_;
  core::FakeClock* fake_clock_ = nullptr;  // the runtime's clock, when fake
  std::unique_ptr<PluginRuntime> runtime_;
};

// Waits (real time, up to `timeout`) until `n` starts of `name` hold or
// wait for its start lock: a start raced against another has arrived.
inline bool WaitForStarts(PluginRuntime& runtime, const std::string& name, int n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const RuntimePeer peer(runtime);
  for (auto end = std::chrono::steady_clock::now() + timeout; peer.StartsOf(name) < n;) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits (real time, up to `within`) for `done` while the fake clock stands
// still. A wait that runs out is a failure, and the clock is then moved far
// on, so that whatever still sleeps on it ends and the test can report.
template <typename T>
void ExpectEndsWithoutTheClock(std::future<T>& done, core::FakeClock& clock,
                               const std::string& what,
                               std::chrono::seconds within = std::chrono::seconds(30)) {
  if (done.wait_for(within) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not end without the clock moving on";
    clock.Advance(std::chrono::hours(1));
  }
}

// A behaviour that registers, says ready and then waits for the session's
// end, optionally after more steps.
inline std::string RegisteringBehaviour(const std::string& name,
                                        const std::string& more_steps = "") {
  return "manifest: {name: " + name +
         ", version: 1.0.0}\nsteps:\n  - print_env: {path: env.json}\n  - register\n" + more_steps +
         "  - notify_ready\n";
}

}  // namespace kelmoria::modules::plugin_runtime::testing

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_TESTING_TESTING_UTIL_H_
