// Plugin start: version resolution, the instance's gateway, server,
// session and child process, its tasks, and the registration wait.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/random.h"
#include "core/thread_name.h"
#include "core/wait.h"
#include "logging/operational.h"
#include "modules/plugin_runtime/instance.h"
#include "modules/plugin_runtime/instance_table.h"
#include "modules/plugin_runtime/plugin_runtime.h"
#include "modules/plugin_runtime/stderr_reader.h"
#include "pluginidentity/pluginidentity.h"
#include "shared/manifest.h"
#include "shared/version.h"

namespace kelmoria::modules::plugin_runtime {
namespace {

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kOtpLength = 32;
constexpr size_t kInstanceSuffixLength = 8;

std::string Join(std::string_view a, std::string_view b) {
  std::string p(a);
  if (!p.empty() && p.back() != '/') p += '/';
  p += b;
  return p;
}

logging::Value TextList(const std::vector<std::string>& v) {
  return logging::Value::List({v.begin(), v.end()});
}

// The one-time password and the instance suffix, from the operating
// system's secure source; a failing source fails the start.
core::Result<std::pair<std::string, std::string>> NewSecrets() {
  auto otp = core::SecureRandomString(kOtpLength, kAlphabet);
  if (!otp) return core::Unexpected(core::Wrap(otp.error(), "generate one-time password"));
  auto suffix = core::SecureRandomString(kInstanceSuffixLength, kAlphabet);
  if (!suffix) return core::Unexpected(core::Wrap(suffix.error(), "generate instance identity"));
  return std::make_pair(*otp, *suffix);
}

// Parts that become path components must stay inside the plugin folder.
core::Error CheckPathParts(const std::string& name, const std::string& version) {
  if (!pluginidentity::IsValidPart(name)) {
    return SentinelError(core::ErrInvalidInput(), "plugin name " + pluginidentity::Quote(name));
  }
  if (!version.empty() && !shared::IsParseableVersion(version)) {
    return SentinelError(core::ErrInvalidInput(),
                         "plugin version " + pluginidentity::Quote(version));
  }
  return core::Error();
}

}  // namespace

core::Error PluginRuntime::CheckStartable() const {
  if (!rpc_manager_) {
    logger_.Error("cannot start plugin internal",
                  {{"error", "RpcManager dependency was not injected"}});
    return SentinelError(core::ErrInternal(), "RpcManager not available");
  }
  // A plugin started now would outlive the runtime's own stop.
  if (stop_signal_.IsClosed()) return core::Error("plugin runtime is stopped");
  if (plugin_dir_.empty()) return core::Error("plugin directory is not configured");
  return core::Error();
}

// --- version resolution ---------------------------------------------------

core::Result<PluginFileInfo> PluginRuntime::ResolvePluginVersion(const std::string& name,
                                                                 const std::string& version) {
  if (core::Error err = CheckPathParts(name, version)) return core::Unexpected(err);
  if (plugin_dir_.empty())
    return core::Unexpected(core::Error("plugin directory is not configured"));
  const std::string folder = Join(plugin_dir_, name);
  std::string wanted = version;
  if (wanted.empty()) {
    // A pointer that cannot be read, or holds no version text, names
    // nothing: the newest complete folder is started instead, so a damaged
    // pointer cannot keep a plugin from its restart. Its text never becomes
    // a path.
    if (auto v = shared::ReadVersionPointer(folder, shared::kActiveVersionFile)) {
      if (shared::IsParseableVersion(*v)) {
        wanted = *v;
      } else {
        logger_.Warn(
            "active version pointer ignored",
            {{"reason", "the pointer does not hold a version"},
             {"action", "the newest complete version is used; reinstall or repair the pointer"},
             {"plugin", name}});
      }
    }
  }
  if (!wanted.empty()) {
    const std::string dir = Join(folder, wanted);
    auto manifest = shared::ParsePackageManifest(Join(dir, shared::kManifestFile));
    if (manifest && shared::HasInstallComplete(dir)) {
      logger_.Debug("resolved plugin version directly", {{"plugin", name}, {"version", wanted}});
      return PluginFileInfo{name, wanted, dir, manifest->entrypoint,
                            manifest->requires_list.value_or(std::vector<std::string>{})};
    }
  }
  auto versions = FindPluginVersions(name);
  if (!versions || versions->empty())
    return core::Unexpected(core::Errorf("no plugin versions found for {}", name));
  if (version.empty()) {
    logger_.Debug("resolved plugin version via directory scan",
                  {{"plugin", name}, {"version", versions->front().version}});
    return versions->front();
  }
  for (const auto& v : *versions) {
    if (v.version == version) return v;
  }
  return core::Unexpected(core::Errorf("version {} not found for plugin {}", version, name));
}

core::Result<std::vector<PluginFileInfo>> PluginRuntime::FindPluginVersions(
    const std::string& name) {
  const std::string folder = Join(plugin_dir_, name);
  auto scanned = shared::ScanPluginVersions(folder);
  if (!scanned) return core::Unexpected(scanned.error());
  std::vector<PluginFileInfo> out;
  for (const auto& v : *scanned) {
    auto manifest = shared::ParsePackageManifest(Join(v.dir, shared::kManifestFile));
    if (!manifest) {
      logging::LogDegradation(logger_, "plugin version skipped", "plugin manifest is invalid",
                              "repair or remove the affected plugin version",
                              "failed to parse plugin manifest", manifest.error(),
                              {{"plugin", name}, {"version", v.version}});
      continue;
    }
    out.push_back(PluginFileInfo{name, v.version, v.dir, manifest->entrypoint,
                                 manifest->requires_list.value_or(std::vector<std::string>{})});
  }
  if (out.empty()) LogPluginDirDiagnostic(name, folder);
  return out;
}

void PluginRuntime::LogPluginDirDiagnostic(const std::string& name, const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    logging::LogDegradation(logger_, "plugin installation directory unavailable",
                            "plugin directory cannot be read",
                            "verify the plugin installation and directory permissions",
                            "failed to read plugin directory",
                            core::Errorf("open {}: {}", folder, ec.message()), {{"plugin", name}});
    return;
  }
  std::vector<std::string> dirs, missing_marker, bad_manifest;
  bool any = false;
  for (const auto& entry : it) {
    any = true;
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    std::string sub = entry.path().filename().string();
    dirs.push_back(sub);
    if (!shared::HasInstallComplete(entry.path().string())) missing_marker.push_back(sub);
    if (!shared::ParsePackageManifest(Join(entry.path().string(), shared::kManifestFile)))
      bad_manifest.push_back(sub);
  }
  if (!any) {
    logger_.Warn("plugin installation directory is empty",
                 {{"reason", "no installed plugin versions were found"},
                  {"action", "install a valid plugin package"},
                  {"plugin", name}});
    return;
  }
  std::sort(dirs.begin(), dirs.end());
  std::sort(missing_marker.begin(), missing_marker.end());
  std::sort(bad_manifest.begin(), bad_manifest.end());
  logger_.Warn("no valid plugin versions found",
               {{"reason", "installed versions are incomplete or invalid"},
                {"action", "repair or reinstall the plugin package"},
                {"plugin", name},
                {"version_dirs", TextList(dirs)},
                {"missing_install_complete", TextList(missing_marker)},
                {"missing_or_invalid_manifest", TextList(bad_manifest)}});
}

// --- the starts -----------------------------------------------------------

core::Result<std::string> PluginRuntime::StartByName(const std::string& name,
                                                     const RestartPolicy& policy) {
  if (core::Error err = CheckStartable()) return core::Unexpected(err);
  logger_.Debug("starting plugin internal", {{"plugin", name}});
  if (core::Error err = CheckPathParts(name, "")) return core::Unexpected(err);

  auto secrets = NewSecrets();
  if (!secrets) return core::Unexpected(secrets.error());
  auto id = pluginidentity::Format(name, secrets->second);
  if (!id) return core::Unexpected(core::Wrap(id.error(), "format plugin instance identity"));

  auto info = ResolvePluginVersion(name, "");
  if (!info) {
    logger_.Error("failed to find plugin executable",
                  {{"plugin", name}, logging::Err(info.error())});
    PublishPluginEvent("error.restart-failed", *id, {{"error", "executable not found"}});
    return core::Unexpected(info.error());
  }
  const std::string exe = Join(info->dir, info->entrypoint);
  struct stat st;
  if (::stat(exe.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) {
      logger_.Error("plugin executable not found", {{"plugin", name}, {"path", exe}});
      return core::Unexpected(core::ErrPluginExecutableNotFound());
    }
    logger_.Error("error checking plugin executable",
                  {{"path", exe}, {"error", std::strerror(err)}});
    return core::Unexpected(
        SentinelError(core::ErrInternal(),
                      fmt::format("error checking executable {}: {}", exe, std::strerror(err))));
  }
  logger_.Debug("found plugin executable", {{"path", exe}});
  for (const auto& req : info->requires_list) {
    if (table_->HasName(req)) continue;
    logger_.Warn("on-demand plugin prerequisite unavailable",
                 {{"reason", "required capability is not installed"},
                  {"action", "install and configure the required provider plugin"},
                  {"plugin", name},
                  {"requires", req}});
  }
  return LaunchInstance(name, info->version, *id, secrets->first, exe, policy);
}

core::Result<std::string> PluginRuntime::StartPluginWithVersion(const std::string& name,
                                                                const std::string& version,
                                                                bool fallback,
                                                                const core::Metadata& metadata) {
  auto info = ResolvePluginVersion(name, version);
  if (!info) return core::Unexpected(info.error());
  logger_.Debug("starting plugin with version",
                {{"plugin", name}, {"version", info->version}, {"entrypoint", info->entrypoint}});
  backoff_.Reset(name);
  auto id = StartInternal(name, info->version, info->entrypoint,
                          PolicyFromMetadata(metadata, default_policy_));
  if (id || !fallback) return id;
  logging::LogDegradation(logger_, "plugin fallback start initiated",
                          "selected plugin version failed to start",
                          "inspect the selected version and verify fallback health",
                          "plugin start failed before fallback", id.error(),
                          {{"plugin", name}, {"version", info->version}});
  return AttemptFallbackStart(name, metadata);
}

core::Result<std::string> PluginRuntime::AttemptFallbackStart(const std::string& name,
                                                              const core::Metadata& metadata) {
  const std::string folder = Join(plugin_dir_, name);
  auto previous = shared::ReadVersionPointer(folder, shared::kPreviousVersionFile);
  if (!previous)
    return core::Unexpected(core::Wrap(previous.error(), "no fallback version available"));
  if (core::Error err = CheckPathParts(name, *previous)) {
    return core::Unexpected(core::Wrap(err, "no fallback version available"));
  }
  const std::string dir = Join(folder, *previous);
  auto manifest = shared::ParsePackageManifest(Join(dir, shared::kManifestFile));
  if (!manifest) {
    return core::Unexpected(
        core::Wrapf(manifest.error(), "fallback version {} has invalid manifest", *previous));
  }
  // A half-extracted version is no rollback target.
  if (!shared::HasInstallComplete(dir)) {
    return core::Unexpected(core::Errorf("fallback version {} is incomplete: {} missing", *previous,
                                         shared::kInstallCompleteFile));
  }
  logger_.Info("starting fallback version", {{"plugin", name}, {"version", *previous}});
  auto id = StartInternal(name, *previous, manifest->entrypoint,
                          PolicyFromMetadata(metadata, default_policy_));
  if (!id) return id;
  if (core::Error err =
          shared::WriteVersionPointer(folder, shared::kActiveVersionFile, *previous)) {
    logging::LogDegradation(logger_, "plugin fallback state not persisted",
                            "active version pointer could not be updated",
                            "repair plugin directory permissions before the next restart",
                            "failed to update active version after fallback", err,
                            {{"plugin", name}, {"version", *previous}});
  }
  return id;
}

core::Result<std::string> PluginRuntime::StartInternal(const std::string& name,
                                                       const std::string& version,
                                                       const std::string& entrypoint,
                                                       const RestartPolicy& policy) {
  if (core::Error err = CheckStartable()) return core::Unexpected(err);
  logger_.Debug("starting plugin internal",
                {{"plugin", name}, {"version", version}, {"entrypoint", entrypoint}});
  if (core::Error err = CheckPathParts(name, version)) return core::Unexpected(err);
  if (!shared::IsPlainFileName(entrypoint)) {
    return core::Unexpected(
        SentinelError(core::ErrInvalidInput(), "entrypoint " + pluginidentity::Quote(entrypoint)));
  }
  auto secrets = NewSecrets();
  if (!secrets) return core::Unexpected(secrets.error());
  const std::string id = name + "." + secrets->second;
  const std::string exe = Join(Join(Join(plugin_dir_, name), version), entrypoint);
  struct stat st;
  if (::stat(exe.c_str(), &st) != 0 && errno == ENOENT) {
    logger_.Error("plugin executable not found", {{"path", exe}});
    return core::Unexpected(core::ErrPluginExecutableNotFound());
  }
  return LaunchInstance(name, version, id, secrets->first, exe, policy);
}

core::Result<std::string> PluginRuntime::LaunchInstance(
    const std::string& name, const std::string& version, const std::string& instance_id,
    const std::string& otp, const std::string& executable, const RestartPolicy& policy) {
  auto inst = std::make_shared<PluginInstance>(name, instance_id, version);
  inst->restart_policy = policy;
  const auto infrastructure_failed = [] {
    return core::Unexpected(
        SentinelError(core::ErrPluginFailedToStart(), "failed to setup plugin infrastructure"));
  };

  inst->gateway = gateway::NewPluginGRPCServer(
      instance_id, otp, bus_, rpc_manager_, CurrentHeartbeatIntervalSecs(), this,
      inst->registration_result, inst->registration_done, options_.gateway);
  platform::ChildProcessOptions command;
  command.path = executable;
  command.env = platform::EnvironmentWith(kOtpVariable, otp);
  command.new_process_group = true;
  inst->process = std::make_unique<platform::ChildProcess>(std::move(command));
  auto in = inst->process->StdinPipe();
  auto out = in ? inst->process->StdoutPipe() : core::Result<int>(core::Unexpected(in.error()));
  if (!out) {
    if (in) ::close(*in);
    logger_.Error("failed to create host session", {logging::Err(out.error())});
    return infrastructure_failed();
  }
  auto conn = PluginConnection::Create(*inst->gateway, *in, *out, options_.session);
  if (!conn) {
    logger_.Error("failed to create host session", {logging::Err(conn.error())});
    return infrastructure_failed();
  }
  inst->connection = std::move(*conn);
  auto err_fd = inst->process->StderrPipe();
  if (!err_fd) {
    logger_.Error("failed to create stderr pipe", {logging::Err(err_fd.error())});
    inst->connection->ForceClose();
    inst->connection.reset();
    return infrastructure_failed();
  }
  inst->stderr_fd = *err_fd;

  const InstanceTable::InsertResult inserted = table_->Insert(inst);
  if (inserted != InstanceTable::InsertResult::kInserted) {
    inst->connection->ForceClose();
    inst->connection->ShutdownServer(std::chrono::nanoseconds(0));
    inst->Teardown();
    if (inserted == InstanceTable::InsertResult::kClosed) {
      return core::Unexpected(core::Error("plugin runtime is stopped"));
    }
    logger_.Error("plugin id collision detected", {{"plugin_id", instance_id}});
    return core::Unexpected(core::ErrResourceAlreadyExists());
  }

  if (core::Error err = inst->process->Start()) {
    logger_.Error("failed to start plugin process", {{"plugin", name}, logging::Err(err)});
    PublishPluginEvent("error.processstart", instance_id, {{"error", err.Message()}});
    CleanupPluginResources(inst, false, "error");
    inst->Teardown();
    return core::Unexpected(SentinelError(core::ErrPluginFailedToStart(),
                                          fmt::format("failed to execute command: {}", err)));
  }
  logger_.Debug("plugin process started",
                {{"plugin_id", instance_id}, {"pid", static_cast<int64_t>(inst->Pid())}});
  PublishPluginEvent("starting", instance_id);

  // Our own handle: once the tasks run, an exit can release and tear the
  // instance down while the registration wait still needs the gateway.
  const std::shared_ptr<gateway::PluginGRPCServer> gateway = inst->gateway;
  StartInstanceTasks(inst);
  auto registered = WaitForPluginRegistration(inst, *gateway);
  if (!registered) return registered;
  OnPluginReady(name, instance_id);
  table_->TrackStart(name);
  return registered;
}

// --- the instance's tasks -------------------------------------------------

void PluginRuntime::StartInstanceTasks(const InstancePtr& inst) {
  logger_.Debug("starting grpc server for plugin over stdio", {{"plugin_id", inst->instance_id}});
  inst->tasks_started = true;
  core::Signal serve_done = inst->connection->Serve();
  tasks_.Spawn(
      [this, inst, serve_done](std::stop_token st) { RunServeWatch(inst, serve_done, st); });
  const int stderr_fd = inst->stderr_fd.exchange(-1);
  tasks_.Spawn([this, inst, stderr_fd](std::stop_token) { RunStderrReader(inst, stderr_fd); });
  tasks_.Spawn([this, inst](std::stop_token) { RunExitWaiter(inst); });
  inst->rpc_stream_active = true;
  tasks_.Spawn([this, inst](std::stop_token) { RunRpcStreamMonitor(inst); });
}

void PluginRuntime::RunServeWatch(InstancePtr inst, core::Signal serve_done, std::stop_token st) {
  core::SetCurrentThreadName(core::ThreadName("rt-serve", core::InstanceTag(inst->instance_id)));
  struct Done {
    PluginInstance& inst;
    ~Done() { inst.serve_watch_done.Close(); }
  } done{*inst};
  if (!serve_done.Wait(st)) return;
  if (inst->connection->EndedByUs()) {
    logger_.Debug("grpc server for plugin stopped", {{"plugin_id", inst->instance_id}});
    return;
  }
  core::Error err = inst->connection->ServeError();
  logger_.Debug("dedicated grpc server error for plugin",
                {{"plugin_id", inst->instance_id}, logging::Err(err)});
  if (table_->FindForStreamReport(inst->instance_id) != inst) return;
  NotifyPluginRpcStreamClosed(inst->instance_id);
  if (inst->registration_done.IsClosed()) {
    logger_.Debug("registration already completed", {{"plugin_id", inst->instance_id}});
  } else if (inst->registration_result.TrySend(core::Wrap(err, "gRPC server failed")) !=
             core::ChanStatus::kOk) {
    logger_.Warn("plugin registration failure signal dropped",
                 {{"reason", "registration result channel is full"},
                  {"action", "inspect plugin registration and communication health"},
                  {"plugin_id", inst->instance_id}});
  } else {
    inst->registration_wake.Close();
  }
  logger_.Debug("plugin communication server stopped; awaiting stream recovery",
                {{"plugin_id", inst->instance_id}, logging::Err(err)});
}

void PluginRuntime::RunStderrReader(InstancePtr inst, int fd) {
  core::SetCurrentThreadName(core::ThreadName("rt-stderr", core::InstanceTag(inst->instance_id)));
  CrashCapture::Options capture;
  capture.folder = CrashDumpDir();
  capture.plugin_name = inst->plugin_name;
  capture.plugin_id = inst->instance_id;
  capture.clock = &clock_;
  capture.random = options_.random;
  ForwardPluginStderr(*inst, fd, logger_, std::move(capture));
}

// Exit detection waits for the process, not for its standard error: a
// process it started may hold that pipe open long after it ended. The
// standard error still gets its drain time before the exit is handled, so
// the crash output is read before the instance is released.
void PluginRuntime::RunExitWaiter(InstancePtr inst) {
  core::SetCurrentThreadName(core::ThreadName("rt-exit", core::InstanceTag(inst->instance_id)));
  auto status = inst->process->Wait();
  inst->exit_result = status;
  // A process that is gone never registers: end the start's wait now,
  // also when something it started keeps the session's pipes open.
  if (!inst->registration_done.IsClosed()) {
    if (inst->registration_result.TrySend(core::Errorf(
            "plugin process exited: {}",
            status ? (status->Text().empty() ? std::string("exit status 0") : status->Text())
                   : status.error().Message())) == core::ChanStatus::kOk) {
      inst->registration_wake.Close();
    }
  }
  inst->process_exited.Close();
  if (core::SleepForAny(clock_, options_.stderr_drain, {inst->stderr_done.Token()}) != 0) {
    logger_.Debug("plugin standard error still open after exit; stopping its reader",
                  {{"plugin_id", inst->instance_id}});
    inst->stderr_stop.Signal();
  }
  HandleExit(inst);
  // Whoever released the instance (this exit handling, a stop, a restart
  // being scheduled) is done with its gateway and server by now.
  inst->released.Wait();
  inst->Teardown();
}

core::Result<std::string> PluginRuntime::WaitForPluginRegistration(
    const InstancePtr& inst, gateway::PluginGRPCServer& gateway) {
  const std::chrono::seconds timeout = CurrentPluginStartTimeout();
  logger_.Debug("waiting for plugin to register",
                {{"plugin_id", inst->instance_id}, {"timeout", timeout}});
  core::SleepForAny(clock_, timeout,
                    {inst->registration_done.Token(), inst->registration_wake.Token()});
  if (auto outcome = inst->registration_result.TryRecv()) {
    if (*outcome) {
      logger_.Error("plugin registration failed",
                    {{"plugin_id", inst->instance_id}, logging::Err(*outcome)});
      return core::Unexpected(SentinelError(core::ErrPluginFailedToStart(), outcome->Message()));
    }
    logger_.Debug("plugin registered", {{"plugin_id", inst->instance_id}});
    return inst->instance_id;
  }
  logger_.Error("timeout waiting for plugin to register", {{"plugin_id", inst->instance_id}});
  PublishPluginEvent("error.registertimeout", inst->instance_id);
  gateway.SignalRegistrationDone();
  StopPluginDetailed(inst->instance_id, "timeout");
  return core::Unexpected(core::ErrOperationTimedOut());
}

}  // namespace kelmoria::modules::plugin_runtime
