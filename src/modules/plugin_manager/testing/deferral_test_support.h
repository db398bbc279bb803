// Test fixture of the deferral engine: a real bus whose "plugin.v1.control"
// is answered by a small stand-in of the runtime (running plugins, workload
// states, pending statuses, instance ids), real manifests and pointer files
// in a temp dir, a fake clock and a seeded id source. The engine's hooks
// act on the same stand-in, so a stop or start shows in the next answer.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_TESTING_DEFERRAL_TEST_SUPPORT_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_TESTING_DEFERRAL_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "buildinfo/platform_key.h"
#include "bus/testing/bus_test_support.h"
#include "bus/v1/bus.h"
#include "core/clock.h"
#include "core/random.h"
#include "modules/plugin_manager/deferral/deferral.h"
#include "packagestore/version.h"
#include "plugincontrol/messages.h"
#include "plugincontrol/names.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::modules::plugin_manager::testing {

using namespace std::chrono_literals;
using bus::testing::CapturedRecord;
using bus::testing::ScopedLogCapture;

// The runtime as the plugin manager sees it over "plugin.v1.control".
struct FakeRuntime {
  std::mutex mu;                               // guards everything below
  std::map<std::string, std::string> running;  // name -> version
  std::map<std::string, plugincontrol::WorkloadStateReply> workloads;
  std::set<std::string> workload_fails;    // "get_workload_state" errors
  std::set<std::string> workload_garbled;  // unreadable replies
  std::map<std::string, plugincontrol::PendingUpgradeStatus> pending;
  std::vector<std::string> pending_log;             // "set <plugin> <id>" / "clear <plugin>"
  int clear_failures = 0;                           // the next N clears fail
  std::set<std::string> unstoppable;                // stop fails and the plugin keeps running
  std::set<std::string> broken_targets;             // "plugin/version" that fail to start
  std::vector<std::string> actions;                 // "stop p", "start p 2.0", "forget p"
  std::map<std::string, std::string> instance_ids;  // name -> identity

  core::RpcResult Handle(const core::RpcRequest& r) {
    std::lock_guard lock(mu);
    using plugincontrol::RunningPluginStatus;
    if (r.method == plugincontrol::kMethodGetRunningPlugins) {
      std::vector<RunningPluginStatus> list;
      for (const auto& [n, v] : running) list.push_back({n, v});
      return core::RpcResult::Ok(plugincontrol::EncodeRunningPlugins(list));
    }
    if (r.method == plugincontrol::kMethodGetWorkloadState) {
      if (workload_fails.contains(r.payload)) return core::RpcResult::Fail(core::Error("boom"));
      if (workload_garbled.contains(r.payload)) return core::RpcResult::Ok("not json");
      auto it = workloads.find(r.payload);
      plugincontrol::WorkloadStateReply w =
          it == workloads.end() ? plugincontrol::WorkloadStateReply{} : it->second;
      return core::RpcResult::Ok(plugincontrol::EncodeWorkloadStateReply(w));
    }
    if (r.method == plugincontrol::kMethodSetPendingUpgrade) {
      auto s = plugincontrol::DecodePendingUpgradeStatus(r.payload);
      if (!s) return core::RpcResult::Fail(s.error());
      pending[s->plugin] = *s;
      pending_log.push_back("set " + s->plugin + " " + s->deferral_id);
      return core::RpcResult::Ok("ok");
    }
    if (r.method == plugincontrol::kMethodClearPendingUpgrade) {
      if (clear_failures > 0) {
        --clear_failures;
        return core::RpcResult::Fail(core::Error("clear refused"));
      }
      pending.erase(r.payload);
      pending_log.push_back("clear " + r.payload);
      return core::RpcResult::Ok("ok");
    }
    if (r.method == plugincontrol::kMethodGetPluginInstanceId) {
      auto it = instance_ids.find(r.payload);
      if (it == instance_ids.end() || !running.contains(r.payload)) {
        return core::RpcResult::Fail(core::Error("plugin executable not found"));
      }
      return core::RpcResult::Ok(it->second, {{"version", running[r.payload]}});
    }
    return core::RpcResult::Fail(core::Errorf("unknown method topic: {}", r.method));
  }
};

class DeferralFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    bus::v1::Bus::Options options;
    options.address_prefix = bus::testing::UniquePrefix();
    auto b = bus::v1::Bus::NewBus(&config_, options);
    ASSERT_TRUE(b);
    bus_ = *b;
    ASSERT_FALSE(bus_->Serve(plugincontrol::kExchange,
                             [this](const core::RpcRequest& r) { return rt_.Handle(r); }));
    engine_ = MakeEngine();
  }
  void TearDown() override { (void)bus_->Close(); }

  std::unique_ptr<DeferralEngine> MakeEngine() {
    DeferralOptions o;
    o.bus = bus_;
    o.plugin_dir = dir_.path().string();
    o.clock = &clock_;
    o.random = &random_;
    o.policy = [this](std::string_view c) {
      std::lock_guard lock(rt_.mu);
      auto it = caps_.find(std::string(c));
      lifecyclepolicy::ClassPolicy p = lifecyclepolicy::Defaults().at(
          lifecyclepolicy::Defaults().contains(c) ? std::string(c) : "job");
      if (it != caps_.end()) p.DeferralCap = it->second;
      return p;
    };
    return std::make_unique<DeferralEngine>(std::move(o), Hooks());
  }

  DeferralHooks Hooks() {
    DeferralHooks h;
    h.running_version = [this](const std::string& p) -> std::optional<std::string> {
      std::lock_guard lock(rt_.mu);
      auto it = rt_.running.find(p);
      if (it == rt_.running.end()) return std::nullopt;
      return it->second;
    };
    h.is_running = [this](const std::string& p) {
      std::lock_guard lock(rt_.mu);
      return rt_.running.contains(p);
    };
    h.stop_plugin = [this](const std::string& p) -> core::Error {
      std::lock_guard lock(rt_.mu);
      rt_.actions.push_back("stop " + p);
      if (rt_.unstoppable.contains(p)) return core::Error("stop timed out");
      rt_.running.erase(p);
      return core::Error();
    };
    h.start_version_with_rollback = [this](const std::string& p, const std::string& target,
                                           const std::string& fallback) -> core::Error {
      std::lock_guard lock(rt_.mu);
      rt_.actions.push_back("start " + p + " " + target);
      if (rt_.broken_targets.contains(p + "/" + target)) {
        rt_.running[p] = fallback;
        return core::Error("start failed, rolled back: no");
      }
      rt_.running[p] = target;
      return core::Error();
    };
    h.forget_delisted = [this](const std::string& p) {
      std::lock_guard lock(rt_.mu);
      rt_.actions.push_back("forget " + p);
    };
    h.download_version = [this](const std::string& p, const std::string& v,
                                const packagestore::RepoVersion& entry, const std::string& vdir) {
      std::lock_guard lock(rt_.mu);
      rt_.actions.push_back("download " + p + " " + v);
      WriteManifestAt(vdir, p, v, entry.start_mode, entry.provides, entry.requires_list);
      return packagestore::WriteInstallComplete(vdir);
    };
    return h;
  }

  static void WriteManifestAt(const std::string& vdir, const std::string& name,
                              const std::string& version, const std::string& start_mode,
                              const std::optional<std::vector<std::string>>& provides,
                              const std::optional<std::vector<std::string>>& requires_list,
                              std::string platform = "") {
    std::filesystem::create_directories(vdir);
    // Every plugin provides something: without a list of its own, a
    // capability named after it.
    auto list = [](const std::optional<std::vector<std::string>>& l) {
      std::string s = "[";
      for (size_t i = 0; l && i < l->size(); ++i) s += (i ? ", " : "") + (*l)[i];
      return s + "]";
    };
    const auto own =
        provides && !provides->empty() ? provides : std::optional(std::vector{name + "-own"});
    std::ofstream(vdir + "/" + packagestore::kManifestFile)
        << "plugin_name: " << name << "\nplugin_version: '" << version
        << "'\nplatform: " << (platform.empty() ? std::string(buildinfo::PlatformKey()) : platform)
        << "\nstart_mode: " << start_mode << "\nentrypoint: " << name
        << ".exe\nprovides: " << list(own) << "\nrequires: " << list(requires_list) << "\n";
  }

  // An installed, complete version folder with its manifest.
  void Install(const std::string& name, const std::string& version,
               std::vector<std::string> provides = {}, std::vector<std::string> requires_list = {},
               const std::string& start_mode = "autostart", const std::string& platform = "") {
    std::string vdir = dir_ / (name + "/" + version);
    WriteManifestAt(vdir, name, version, start_mode, provides, requires_list, platform);
    ASSERT_FALSE(packagestore::WriteInstallComplete(vdir));
  }
  void Run(const std::string& name, const std::string& version) {
    std::lock_guard lock(rt_.mu);
    rt_.running[name] = version;
    rt_.instance_ids[name] = name + ".Inst0001";
  }
  // Installed at `version`, pointed at and running.
  void InstallRunning(const std::string& name, const std::string& version,
                      std::vector<std::string> provides = {},
                      std::vector<std::string> requires_list = {}) {
    Install(name, version, provides, requires_list);
    ASSERT_FALSE(
        packagestore::WriteVersionPointer(dir_ / name, packagestore::kActiveVersionFile, version));
    Run(name, version);
  }
  void Busy(const std::string& name, const std::string& workload_class,
            const std::string& detail = "working") {
    std::lock_guard lock(rt_.mu);
    rt_.workloads[name] = {true, workload_class, detail};
  }
  void Idle(const std::string& name) {
    std::lock_guard lock(rt_.mu);
    rt_.workloads.erase(name);
  }
  void SetCap(const std::string& workload_class, std::chrono::seconds cap) {
    std::lock_guard lock(rt_.mu);
    caps_[workload_class] = cap;
  }
  std::string Pointer(const std::string& name, const char* which) {
    auto v = packagestore::ReadVersionPointer(dir_ / name, which);
    return v ? *v : "<" + v.error().Message() + ">";
  }
  std::optional<plugincontrol::PendingUpgradeStatus> Pending(const std::string& name) {
    std::lock_guard lock(rt_.mu);
    auto it = rt_.pending.find(name);
    if (it == rt_.pending.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> TakeActions() {
    std::lock_guard lock(rt_.mu);
    return std::exchange(rt_.actions, {});
  }
  std::optional<std::string> RunningVersion(const std::string& name) {
    std::lock_guard lock(rt_.mu);
    auto it = rt_.running.find(name);
    if (it == rt_.running.end()) return std::nullopt;
    return it->second;
  }

  bus::testing::StaticConfig config_;
  std::shared_ptr<bus::v1::Bus> bus_;
  testsupport::TempDir dir_{"kelmoria-deferral"};
  core::FakeClock clock_{
      core::Clock::WallTime(std::chrono::seconds(1767261600))};  // 2026-01-01T10:00:00Z
  core::SeededRandom random_{42};
  FakeRuntime rt_;
  std::map<std::string, std::chrono::seconds> caps_;  // guarded by rt_.mu
  std::unique_ptr<DeferralEngine> engine_;
};

}  // namespace kelmoria::modules::plugin_manager::testing

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_TESTING_DEFERRAL_TEST_SUPPORT_H_
