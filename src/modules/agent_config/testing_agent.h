// Test and benchmark equipment: a temporary installation of the built
// kelmoria-agent (main and override files, plugin folder, program-data and
// program-files folders) whose plugins are the scriptable test plugin, and
// the agent run as a child process with its JSON log in a file. Not for
// production code. One thread drives it.
#ifndef KELMORIA_MODULES_AGENT_CONFIG_TESTING_AGENT_H_
#define KELMORIA_MODULES_AGENT_CONFIG_TESTING_AGENT_H_

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "buildinfo/platform_key.h"
#include "core/error.h"
#include "modules/agent_config/lifecycle_handler.h"
#include "modules/agent_config/plugins_handler.h"
#include "modules/agent_config/power_events_handler.h"
#include "modules/agent_config/runtime_handler.h"
#include "platform/child_process.h"
#include "testsupport/json_lines.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace kelmoria::modules::agent_config::testing {

namespace fs = std::filesystem;

// Polls `done` until it holds or `timeout` passed.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

using testsupport::ReadLines;

// The configuration types declared in the "database" test plugin's store
// file `db_file` (serve_database's "config.json"); none while it does not
// exist. The plugin replaces the file whole at each change.
inline std::set<std::string> DeclaredTypes(const fs::path& db_file) {
  std::ifstream in(db_file);
  const nlohmann::json db = nlohmann::json::parse(in, nullptr, false);
  std::set<std::string> out;
  if (db.is_discarded() || !db.contains("declarations")) return out;
  for (const auto& d : db["declarations"]) out.insert(d.value("config_type", ""));
  return out;
}

// True once every type the agent's configuration engine handles is
// declared in the database plugin's store `db_file`. The engine subscribes
// to a type's pushes before it declares the next type, in the order below,
// so from then on a push of any type but the last has its subscriber.
inline bool WaitForEngineDeclarations(
    const fs::path& db_file, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const std::set<std::string> ours = {kPluginsType, kRuntimeType, kPowerEventsType, kLifecycleType};
  return WaitUntil(
      [&] {
        const std::set<std::string> declared = DeclaredTypes(db_file);  // other modules' too
        return std::includes(declared.begin(), declared.end(), ours.begin(), ours.end());
      },
      timeout);
}

// `s` as a quoted scalar for a behaviour file (JSON is YAML).
inline std::string Quote(const std::string& s) { return nlohmann::json(s).dump(); }

class AgentInstallation {
 public:
  // `agent_exe` and `plugin_exe`: the built kelmoria-agent and test plugin.
  AgentInstallation(std::string agent_exe, std::string plugin_exe, std::string_view prefix)
      : agent_exe_(std::move(agent_exe)), plugin_exe_(std::move(plugin_exe)), root_(prefix) {
    // The plugin manager starts only what the roster names; it never asks a
    // repository.
    WriteFile(
        root() / "etc/kelmoria.conf",
        "agent.plugin_dir = " + plugins().string() + "\n" +
            "agent.plugin_manifest_url = https://127.0.0.1:1/plugins/kelmoria-repo-index.yaml\n"
            "agent.plugin_upgrade_before_start = skip\n"
            "agent.plugin_check_interval = skip\n"
            "agent.plugin_upgrade_after_start = skip\n");
  }
  ~AgentInstallation() {
    if (agent_) {
      (void)agent_->Kill();
      (void)agent_->Wait();
    }
  }
  AgentInstallation(const AgentInstallation&) = delete;
  AgentInstallation& operator=(const AgentInstallation&) = delete;

  const fs::path& root() const { return root_.path(); }
  fs::path plugins() const { return root() / "plugins"; }

  // The test plugin as `name` 1.0.0: registers, runs `before_ready` (behaviour
  // steps, each line "  - step"), says ready, then runs `after_ready`. A
  // second call replaces the behaviour; the agent reads it at each start.
  void Install(const std::string& name, const std::string& before_ready,
               const std::string& after_ready = "") {
    const fs::path dir = plugins() / name / "1.0.0";
    fs::create_directories(dir);
    WriteFile(dir / "manifest.yaml",
              "schema_version: 2\nplugin_name: " + name +
                  "\nplugin_version: 1.0.0\nplatform: " + std::string(buildinfo::PlatformKey()) +
                  "\nstart_mode: autostart\nentrypoint: plugin\nprovides: [" + name +
                  "]\nrequires: []\nfiles:\n  - {name: plugin, role: entrypoint}\n");
    if (!fs::exists(dir / "plugin")) {
      // A hard link is quick; the plugin finds its behaviour beside it.
      std::error_code ec;
      fs::create_hard_link(plugin_exe_, dir / "plugin", ec);
      if (ec) fs::copy_file(plugin_exe_, dir / "plugin");
    }
    WriteFile(dir / "behaviour.yaml", "manifest: {name: " + name +
                                          ", version: 1.0.0}\nsteps:\n  - register\n" +
                                          before_ready + "  - notify_ready\n" + after_ready);
    WriteFile(dir / "install.complete", "");
  }

  // Starts the agent with `roster` as the override file's roster and its
  // JSON log in `log`: every record at `level` and up, and those of the
  // components in `component_levels` at their own level.
  core::Error Start(const fs::path& log, const std::vector<std::string>& roster,
                    const std::string& level = "debug",
                    const std::map<std::string, std::string>& component_levels = {}) {
    if (agent_) return core::Error("the agent is running");
    log_ = log;
    std::string components;
    for (const auto& [component, component_level] : component_levels) {
      components += Quote(component) + " = " + Quote(component_level) + "\n";
    }
    WriteFile(root() / "etc/kelmoria-settings.conf",
              "[agent]\nplugins = " + nlohmann::json(roster).dump() +
                  "\n[logging]\nlevel = " + Quote(level) +
                  "\nformat = \"json\"\n[[logging.outputs]]\ntype = \"file\"\n"
                  "[logging.outputs.config]\npath = " +
                  Quote(log.string()) + "\n[logging.components]\n" + components);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (v.starts_with("ProgramData=") || v.starts_with("ProgramFiles=")) continue;
      env.emplace_back(v);
    }
    env.push_back("ProgramData=" + (root() / "programdata").string());
    env.push_back("ProgramFiles=" + (root() / "programfiles").string());
    // Through a shell that becomes the agent, so its output goes to a file.
    agent_ = std::make_unique<platform::ChildProcess>(platform::ChildProcessOptions{
        .path = "/bin/sh",
        .args = {"-c", "exec \"$0\" serve -c \"$1\" >>\"$2\" 2>&1", agent_exe_,
                 (root() / "etc/kelmoria.conf").string(), (root() / "agent-output.txt").string()},
        .env = env});
    if (core::Error err = agent_->Start()) {
      agent_.reset();
      return err;
    }
    return core::Error();
  }

  // SIGTERM, as the service manager stops it; its exit status. An agent
  // that outlives `allowance` is killed so the caller ends.
  core::Result<platform::ExitStatus> Stop(
      std::chrono::milliseconds allowance = std::chrono::seconds(120)) {
    if (!agent_) return core::Unexpected(core::Error("the agent is not running"));
    if (::kill(agent_->pid(), SIGTERM) != 0) return core::Unexpected(core::Error("kill failed"));
    std::jthread guard([this, allowance](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, allowance, [] { return false; });
      if (!stop.stop_requested()) (void)agent_->Kill();
    });
    auto status = agent_->Wait();
    guard.request_stop();
    guard.join();
    agent_.reset();
    return status;
  }

  // The records of the current (or last) run's log with this message.
  std::vector<nlohmann::json> Logged(const std::string& message) const {
    std::vector<nlohmann::json> out;
    for (nlohmann::json& r : ReadLines(log_)) {
      if (r.value("msg", "") == message) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  const std::string agent_exe_;
  const std::string plugin_exe_;
  testsupport::TempDir root_;
  std::unique_ptr<platform::ChildProcess> agent_;
  fs::path log_;
};

}  // namespace kelmoria::modules::agent_config::testing

#endif  // KELMORIA_MODULES_AGENT_CONFIG_TESTING_AGENT_H_
