// The plugin runtime's injected clock, random source, process factory and
// package store, every timing it waits on, and its hooks. The defaults are the production values;
// tests drive a core::FakeClock or shorten the timings so the minute-long paths run in
// milliseconds. Every wait of the runtime goes through `clock`.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_RUNTIME_OPTIONS_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_RUNTIME_OPTIONS_H_

#include <chrono>
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/random.h"
#include "gateway/plugin_grpc_server.h"
#include "yamux/session.h"

namespace kelmoria::platform {
class Process;
class ProcessFactory;
}  // namespace kelmoria::platform

namespace kelmoria::modules::plugin_runtime {

class PackageStore;

struct RuntimeOptions {
  // Not owned; must outlive the runtime.
  core::Clock* clock = &core::RealClock();
  // Back-off jitter and crash-dump names (secrets use the OS source).
  core::Random* random = &core::DefaultRandom();

  // A single stop: graceful wait, wait after the kill, gRPC server grace.
  std::chrono::nanoseconds plugin_stop_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds kill_wait = std::chrono::seconds(5);
  std::chrono::nanoseconds server_stop_grace = std::chrono::seconds(3);
  // The parallel (suspend) stop: graceful wait, wait after the kill, and
  // the clean-up deadline.
  std::chrono::nanoseconds suspend_graceful_wait = std::chrono::seconds(2);
  std::chrono::nanoseconds suspend_kill_wait = std::chrono::seconds(1);
  std::chrono::nanoseconds suspend_cleanup_deadline = std::chrono::seconds(1);
  // The sequential stop of "stop_all_ordered": how long the sequence waits
  // for one stop before it moves on (the stop goes on behind it).
  std::chrono::nanoseconds ordered_stop_bound = std::chrono::seconds(15);
  // How long a start waits for the plugin to announce readiness (ordered
  // start of plugins with dependents, on-demand starts).
  std::chrono::nanoseconds readiness_timeout = std::chrono::seconds(30);
  // After the process ended, how long its standard error may still be read
  // before the reader is stopped (a grandchild may hold the pipe open).
  std::chrono::nanoseconds stderr_drain = std::chrono::seconds(2);
  // The workload grace's re-check interval.
  std::chrono::nanoseconds workload_poll = std::chrono::milliseconds(250);
  // RPC-stream supervision: how long a stream may stay closed, and the
  // graceful exit wait once recovery is committed.
  std::chrono::nanoseconds stream_recovery_grace = std::chrono::seconds(60);
  std::chrono::nanoseconds stream_recovery_exit_wait = std::chrono::seconds(5);

  // The installed plugins (version folders, pointers, manifests); null:
  // the files under the plugin folder. Not owned; must outlive the runtime.
  PackageStore* package_store = nullptr;
  // Makes the plugin processes; null: the operating system's
  // (platform::SystemProcessFactory). Not owned; must outlive the runtime.
  platform::ProcessFactory* process_factory = nullptr;

  // The crash-dump folder; empty: beside "agent.log_file_path", else in
  // the temporary folder.
  std::string crash_dump_dir;

  // Forced termination of one plugin process; null: SIGKILL to it alone.
  std::function<core::Error(platform::Process&)> terminate_process;
  // The nudge given to a busy plugin before its workload grace; null:
  // nothing is sent (the plugin finishes on its own).
  std::function<core::Error(const std::string& instance_id)> graceful_stop_signal;

  // Settings of each instance's gateway and stdio session.
  gateway::GatewayOptions gateway;
  yamux::Config session;
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_RUNTIME_OPTIONS_H_
