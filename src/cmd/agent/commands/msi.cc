/*
 * Runs the two installer actions, PostInstall and PreUninstall, from one property string each.
 * Both open the log first, since the later steps report through it, then split the string into a
 * map and use defaults for absent or empty properties. PostInstall reads the address already
 * configured, lets BuildConfigUpdates choose the settings and hands them to ApplyConfigUpdates,
 * whose failure fails the action. PreUninstall goes through DoPreUninstall, whose steps log their
 * failures and go on, so a half-broken installation can still be removed. The service is stopped
 * before the folders go, because running processes may hold files there.
 */
#include "cmd/agent/commands/msi.h"

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "config/defaults.h"
#include "config/store.h"
#include "config/text.h"
#include "config/writers.h"
#include "platform/durable_file.h"
#include "platform/paths.h"
#include "platform/process_run.h"

namespace kelmoria::commands {

namespace fs = std::filesystem;

namespace {

// Shared by the parser, which masks a stray piece that follows this key, and by PostInstall's
// lookup; both must use the same spelling or a key's tail could reach the log.
constexpr std::string_view kDeploymentKeyProperty = "UEM_DEPLOYMENT_KEY";

// The C library's text for `err`, starting in lower case.
std::string Reason(int err) {
  std::string text = std::strerror(err);
  // The cast to unsigned char matters: tolower is undefined for a negative char, which a localized
  // message may start with.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string Reason(const std::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Strips every repeat of `c` at the chosen ends, not just one. The result is a view into the
// caller's text, so it must not outlive it.
std::string_view TrimChars(std::string_view s, char c, bool leading, bool trailing) {
  while (leading && !s.empty() && s.front() == c) s.remove_prefix(1);
  while (trailing && !s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// For messages only: nothing is quoted, so {"/FI", "PID ne 7"} reads "/FI PID ne 7" and the
// argument borders are lost. Programs get the vector itself.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    if (!out.empty()) out.push_back(' ');
    out += arg;
  }
  return out;
}

// mkdir -p with `mode` for every folder it creates.
core::Error MakeDirs(const fs::path& dir, mode_t mode) {
#ifdef _WIN32
  // Folders take the access their parent hands down.
  (void)mode;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::Errorf("mkdir {}: {}", dir.string(), ec.message());
  // Success is confirmed by looking at the path itself, so a plain file of that name ends in an
  // error here rather than later, when the log is opened.
  if (!fs::is_directory(dir, ec))
    return core::Errorf("mkdir {}: {}", dir.string(), Reason(ENOTDIR));
  return {};
#else
  fs::path so_far;
  // Builds the path up one part at a time: "/tmp/a" is tried as "/", "/tmp" and "/tmp/a". An error
  // therefore names the first part that failed, not the whole path.
  for (const fs::path& part : dir) {
    so_far /= part;
    // The root cannot be created, so it is passed over. A relative path has an empty root and
    // skips nothing.
    if (so_far == so_far.root_path()) continue;
    // The process's umask still narrows `mode`, and folders that already exist keep the mode they
    // have.
    if (::mkdir(so_far.c_str(), mode) == 0) continue;
    // Saved at once, because the stat call below may overwrite errno.
    int err = errno;
    struct stat st;
    // stat follows links, so a link to a folder is accepted as an existing folder.
    if (err == EEXIST && ::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // "File exists" would mislead when something other than a folder is in the way, so that case
    // is reported as "not a directory".
    return core::Errorf("mkdir {}: {}", so_far.string(), Reason(err == EEXIST ? ENOTDIR : err));
  }
  return {};
#endif
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow a link, so a dangling link still counts as present and gets
  // removed.
  return fs::exists(fs::symlink_status(path, ec));
}

core::Error RemoveAll(const fs::path& path) {
  std::error_code ec;
  // A missing path is no error for remove_all, and a link is removed without following it. A
  // failure can leave the tree partly deleted.
  fs::remove_all(path, ec);
  if (ec) return core::Errorf("remove {}: {}", path.string(), Reason(ec));
  return {};
}

std::string ValueOr(const std::map<std::string, std::string>& props, const std::string& key,
                    const std::string& fallback) {
  auto it = props.find(key);
  // A property passed with nothing after "=" counts as absent: "DATA_DIR=" gives the fallback just
  // as leaving DATA_DIR out does.
  return it == props.end() || it->second.empty() ? fallback : it->second;
}

// The log's own trouble goes to `err` and nowhere else, so it cannot change the result the action
// has already chosen.
void CloseMsiLogger(MsiLogger& log, std::ostream& err) {
  if (core::Error close_err = log.Close())
    err << "failed to close MSI logger: " << close_err.Message() << "\n";
}

// Closes the log on every way out of an action.
class LogCloser {
 public:
  LogCloser(MsiLogger& log, std::ostream& err) : log_(log), err_(err) {}
  ~LogCloser() { CloseMsiLogger(log_, err_); }
  LogCloser(const LogCloser&) = delete;
  LogCloser& operator=(const LogCloser&) = delete;

 private:
  MsiLogger& log_;
  std::ostream& err_;
};

// Rejects a bare scheme with no host behind it. The test is an exact comparison; the rest of the
// address is not examined.
bool UsableHost(std::string_view host) { return !host.empty() && host != "https://"; }

}  // namespace

std::string AgentImageName() {
#ifdef _WIN32
  return "kelmoria-agent.exe";
#else
  return "kelmoria-agent";
#endif
}

core::Result<std::map<std::string, std::string>> ParseCustomActionData(std::string_view text) {
  std::map<std::string, std::string> props;
  // Blanks go first, so that quotes behind them are reached. A text of blanks around two quotes
  // becomes empty, the loop never runs and the map is empty, which is a success.
  std::string_view data = TrimChars(config::TrimSpace(text), '"', true, true);
  std::string_view previous_key;
  while (!data.empty()) {
    size_t cut = data.find(';');
    // With no ";" left, `cut` is npos and substr takes the whole rest; the next line then empties
    // `data`, which ends the loop.
    std::string_view piece = config::TrimSpace(data.substr(0, cut));
    data = cut == std::string_view::npos ? std::string_view() : data.substr(cut + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // A deployment key that holds ";" is cut there, so the piece after it may be part of the
      // secret. "UEM_DEPLOYMENT_KEY=k3y;ab" fails on "ab" and shows "***"; a piece after another
      // key is shown in full.
      std::string shown =
          previous_key == kDeploymentKeyProperty ? RedactSecret(piece) : std::string(piece);
      return core::Unexpected(
          core::Errorf("malformed custom-action-data token (no '='): {}", config::Quote(shown)));
    }
    // The split is at the first "=", so a value may hold more of them: "K==x=" gives key "K" and
    // value "=x=".
    std::string_view key = config::TrimSpace(piece.substr(0, eq));
    // Leading quotes of a value stay and trailing ones go: B="y" is stored as "y with its first
    // quote.
    std::string_view value = TrimChars(config::TrimSpace(piece.substr(eq + 1)), '"', false, true);
    previous_key = key;
    if (key.empty()) continue;
    props.insert_or_assign(std::string(key), std::string(value));
  }
  return props;
}

std::string RedactSecret(std::string_view secret) {
  // At 4 bytes or fewer the tail would be the whole secret, so none of it is shown.
  if (secret.size() <= 4) return "***";
  return "***" + std::string(secret.substr(secret.size() - 4));
}

core::Result<std::unique_ptr<MsiLogger>> MsiLogger::Open() {
  // The system's temporary folder as the environment names it, unchecked:
  // a TMPDIR that is no folder must fail here, not move the log elsewhere.
#ifdef _WIN32
  // GetTempPathW's folder (TMP, TEMP, the profile's), as Windows names it.
  fs::path temp = platform::TempFolder();
#else
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset and gives "/tmp".
  fs::path temp = tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
#endif
  return OpenIn((temp / kMsiLogFolderName).string());
}

core::Result<std::unique_ptr<MsiLogger>> MsiLogger::OpenIn(const std::string& folder) {
  if (core::Error err = MakeDirs(folder, 0755)) {
    return core::Unexpected(core::Wrapf(err, "create log dir {}", folder));
  }
  std::string path = (fs::path(folder) / kMsiLogFileName).string();
  // The temporary folder may be shared: never append through a link
  // someone planted in place of the log.
  auto fd = platform::OpenForAppend(path);
  if (!fd) return core::Unexpected(core::Wrap(fd.error(), "open msi log"));
  // The descriptor now belongs to the logger, whose Close or destructor ends it.
  return std::make_unique<MsiLogger>(*fd, std::move(path));
}

MsiLogger::MsiLogger(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

MsiLogger::~MsiLogger() {
  // Covers a logger dropped without Close; an error is lost here. After Close the descriptor is
  // -1, so it is never closed twice.
  if (fd_ >= 0) ::close(fd_);
}

void MsiLogger::Log(std::string_view level, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  ::localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = fmt::format("[{}] [{}] {}\n", stamp, level, message);
  // An entry logged after Close is dropped without an error.
  if (fd_ < 0) return;
  std::string_view rest = line;
  // One write may take just part of the line, so the loop drops what was taken and goes on with
  // the rest.
  while (!rest.empty()) {
#ifdef _WIN32
    const int n = ::_write(fd_, rest.data(), static_cast<unsigned>(rest.size()));
#else
    ssize_t n = ::write(fd_, rest.data(), rest.size());
#endif
    // A signal that interrupts the write is no failure; the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing is treated as an I/O error, since retrying it could loop forever.
    if (n <= 0) {
      // The first failure is kept because it is nearest to the cause. Later entries still try to
      // write, so the log may recover after a gap.
      if (!write_err_) {
        write_err_ = core::Wrap(core::Errorf("write {}: {}", path_, Reason(n < 0 ? errno : EIO)),
                                "write MSI log");
      }
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

core::Error MsiLogger::Close() {
  core::Error close_err;
  if (fd_ >= 0) {
    if (::close(fd_) != 0) close_err = core::Errorf("close {}: {}", path_, Reason(errno));
    // Cleared even when close failed: the number may already belong to another file, so closing it
    // again could hit that one. A second Close reports "file already closed".
    fd_ = -1;
  } else {
    close_err = core::Errorf("close {}: file already closed", path_);
  }
  // With both errors present the message holds the two texts on separate lines, and both stay
  // attached as causes.
  if (write_err_ && close_err) {
    return core::Error(write_err_.Message() + "\n" + close_err.Message(),
                       std::vector<core::Error>{write_err_, close_err});
  }
  return write_err_ ? write_err_ : close_err;
}

std::vector<std::string> BuildConfigUpdates(std::string_view new_host, std::string_view key,
                                            std::string_view existing_host) {
  std::vector<std::string> updates;
  if (UsableHost(new_host)) updates.push_back(fmt::format("api_gateway.UEM_HOST={}", new_host));
  if (!key.empty() && (UsableHost(new_host) || UsableHost(existing_host))) {
    updates.push_back(fmt::format("api_gateway.UEM_DEPLOYMENT_KEY={}", key));
  }
  return updates;
}

core::Error ApplyConfigUpdates(const std::string& config_path,
                               const std::vector<std::string>& updates) {
  // Loading comes first so that the new values are set on top of the file's own.
  if (core::Error err = config::Load(config_path)) return core::Wrap(err, "failed to load config");
  std::vector<std::string> keys;
  for (const std::string& update : updates) {
    // Cut at the first "=", so a deployment key that holds "=" arrives whole.
    size_t eq = update.find('=');
    if (eq == std::string::npos)
      return core::Errorf("invalid format '{}', expected key=value", update);
    std::string key(config::TrimSpace(std::string_view(update).substr(0, eq)));
    std::string value(config::TrimSpace(std::string_view(update).substr(eq + 1)));
    // The value goes in as a string, with no attempt to read it as a number or a boolean. An error
    // here returns before the save: the file is untouched, though earlier updates stay in the
    // store.
    if (core::Error err = config::Set(key, config::Value(value))) {
      return core::Wrapf(err, "failed to set {}", key);
    }
    keys.push_back(std::move(key));
  }
  if (core::Error err = config::SaveMainConfig(config_path, keys)) {
    return core::Wrap(err, "failed to save config");
  }
  return {};
}

std::optional<std::string> RemovalRefusal(std::string_view folder) {
  if (config::TrimSpace(folder).empty()) return "empty path";
  // "C:", "C:\" and "C:/" name a whole drive on Windows, whatever the host.
  std::string_view rest = folder;
  // Must come before the absolute-path test, which would turn "C:" away for another reason. "C:\"
  // leaves "\" after the drive and is refused here; "C:\Users" leaves a name and goes on.
  if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
    rest.remove_prefix(2);
    if (rest.find_first_not_of("\\/") == std::string_view::npos)
      return "a drive or file-system root";
  }
  fs::path path(folder);
  if (!path.is_absolute()) return "not an absolute path";
  // Normalizing is done on the text alone: "/tmp/.." folds to "/" and is refused, but links on the
  // disk are not resolved.
  if (path.lexically_normal().relative_path().empty()) return "a drive or file-system root";
  return std::nullopt;
}

bool HasShellMetacharacters(std::string_view folder) {
  // Parentheses and blanks stay allowed: "C:\Program Files (x86)\..." is
  // an ordinary folder and both are literal inside double quotes.
  constexpr std::string_view kForbidden = "\"'`%!^&|<>;$*?";
  for (char c : folder) {
    // Without this cast, bytes from 0x80 up could be negative and count as control characters, so
    // names with non-ASCII letters would be refused.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || kForbidden.find(c) != std::string_view::npos) return true;
  }
  return false;
}

core::Error RunCommandWithOutput(const std::string& program, const std::vector<std::string>& args) {
  // There are two ways to fail: the program did not run, which leaves no output to show, or it ran
  // and ended badly, where its trimmed output explains why. Output of a successful run is dropped.
  core::Result<platform::ProgramResult> result = platform::RunProgram(program, args);
  core::Error cause;
  std::string output;
  if (!result) {
    cause = result.error();
  } else if (!result->Succeeded()) {
    cause = core::Error(result->StatusText());
    output = std::string(config::TrimSpace(result->output));
  } else {
    return {};
  }
  if (!output.empty()) {
    // For example "sc.exe stop Kelmoria-Agent: exit status 3: boom"; the bare status stays
    // attached as the cause.
    return core::Error(fmt::format("{} {}: {}: {}", program, JoinArgs(args), cause, output), cause);
  }
  return core::Wrapf(cause, "{} {}", program, JoinArgs(args));
}

void RunBestEffort(MsiLogger& log, const std::string& program,
                   const std::vector<std::string>& args) {
  if (core::Error err = RunCommandWithOutput(program, args)) {
    log.Warn("command failed ({} {}): {}", program, JoinArgs(args), err);
    return;
  }
  log.Info("command succeeded ({} {})", program, JoinArgs(args));
}

void RemovePermanentSystemClients(MsiLogger& log, platform::Registry& registry) {
  using platform::RegistryRoot;
  auto components =
      registry.OpenKey(RegistryRoot::kLocalMachine, kComponentsKeyPath, platform::kKeyRead);
  if (!components) {
    log.Warn("pre-uninstall: cannot open components registry: {}", components.error());
    return;
  }
  auto names = (*components)->SubKeyNames();
  if (!names) {
    log.Warn("pre-uninstall: cannot enumerate component GUIDs: {}", names.error());
    if (core::Error err = (*components)->Close()) {
      log.Warn("pre-uninstall: failed to close components registry: {}", err);
    }
    return;
  }
  // The names were read before the loop, so deleting values cannot disturb the enumeration.
  for (const std::string& name : *names) {
    std::string path = std::string(kComponentsKeyPath) + "\\" + name;
    auto component = registry.OpenKey(RegistryRoot::kLocalMachine, path,
                                      platform::kKeyRead | platform::kKeyWrite);
    // Asking for write access here as well passes over components this process may not change,
    // without a log line for each.
    if (!component) continue;
    core::Result<std::string> key_path = (*component)->GetStringValue(kPermanentClientValue);
    if (core::Error err = (*component)->Close()) {
      log.Warn("pre-uninstall: failed to close component {} registry key: {}", name, err);
    }
    // The key path must name the agent, in any letter case. This test keeps other products'
    // registrations from being touched, as does the skip when the value is missing.
    if (!key_path || config::LowerCase(*key_path).find("kelmoria-agent") == std::string::npos) {
      continue;
    }
    auto writable = registry.OpenKey(RegistryRoot::kLocalMachine, path, platform::kKeySetValue);
    if (!writable) {
      log.Warn("pre-uninstall: cannot open component {} for write: {}", name, writable.error());
      continue;
    }
    // Just this one value goes; the component's key and its other values stay.
    if (core::Error err = (*writable)->DeleteValue(kPermanentClientValue)) {
      log.Warn("pre-uninstall: failed to remove system client from component {}: {}", name, err);
    } else {
      log.Info("pre-uninstall: removed permanent system client from component {} (keypath={})",
               name, *key_path);
    }
    if (core::Error err = (*writable)->Close()) {
      log.Warn("pre-uninstall: failed to close component {} registry key after update: {}", name,
               err);
    }
  }
  if (core::Error err = (*components)->Close()) {
    log.Warn("pre-uninstall: failed to close components registry: {}", err);
  }
}

void CleanupAgentService(MsiLogger& log) {
  log.Info("pre-uninstall: stopping and deleting service {}", kServiceName);
  // "sc stop" merely asks the service to stop, so taskkill then ends what still runs. The
  // installer action has the same image name as the agent, hence the filter that spares its own
  // PID.
  RunBestEffort(log, "sc.exe", {"stop", kServiceName});
  RunBestEffort(log, "taskkill.exe",
                {"/F", "/FI", fmt::format("IMAGENAME eq {}", AgentImageName()), "/FI",
                 fmt::format("PID ne {}", ::getpid())});
  RunBestEffort(log, "sc.exe", {"delete", kServiceName});
}

void ScheduleDeferredCleanup(const std::string& folder, MsiLogger& log) {
  // The folder lands on a command interpreter's line; one that could end
  // the quotes or expand there is refused rather than escaped.
  if (HasShellMetacharacters(folder)) {
    log.Warn(
        "pre-uninstall: refusing deferred cleanup of {}: folder name holds quotes or shell "
        "metacharacters",
        config::Quote(folder));
    return;
  }
  // ping serves as a delay: five echoes about a second apart give this process some four seconds
  // to end and release its files before rmdir runs.
  std::string line = "ping -n 5 127.0.0.1 >NUL & rmdir /s /q \"" + folder + "\"";
  // Nobody waits for the removal, so the log can tell that it was started but not whether it
  // worked.
  core::Result<pid_t> pid = platform::StartDetachedProgram("cmd.exe", {"/C", line});
  if (!pid) {
    log.Warn("pre-uninstall: failed to schedule deferred cleanup: {}", pid.error());
    return;
  }
  log.Info("pre-uninstall: scheduled deferred cleanup for {} (PID {})", folder, *pid);
}

void DoPreUninstall(const std::string& install_dir, const std::string& data_dir, bool remove_data,
                    MsiLogger& log, platform::Registry& registry) {
  log.Info("pre-uninstall: starting cleanup");
  RemovePermanentSystemClients(log, registry);
  CleanupAgentService(log);

  if (std::optional<std::string> refusal = RemovalRefusal(install_dir)) {
    log.Warn("pre-uninstall: refusing to remove install dir {}: {}", config::Quote(install_dir),
             *refusal);
  } else {
    // Plugins go first and on their own, so they are gone even when a locked file elsewhere makes
    // the removal of the whole folder fail.
    fs::path plugins = fs::path(install_dir) / "plugins";
    if (Exists(plugins)) {
      if (core::Error err = RemoveAll(plugins)) {
        log.Warn("pre-uninstall: failed to remove plugins dir {}: {}", plugins.string(), err);
      } else {
        log.Info("pre-uninstall: removed plugins dir {}", plugins.string());
      }
    }
    if (Exists(install_dir)) {
      if (core::Error err = RemoveAll(install_dir)) {
        // Any failure to remove the folder is taken for a lock and leads to the deferred attempt.
        log.Warn("pre-uninstall: install dir locked, scheduling deferred cleanup: {}", err);
        ScheduleDeferredCleanup(install_dir, log);
      } else {
        log.Info("pre-uninstall: removed install dir {}", install_dir);
      }
    }
  }

  if (remove_data) {
    log.Info("pre-uninstall: REMOVE_CONFIG=1 — removing all data at {}", data_dir);
    // The data folder is judged on its own, whatever happened to the install folder. It has no
    // deferred attempt: a failure is logged and the data stays.
    if (std::optional<std::string> refusal = RemovalRefusal(data_dir)) {
      log.Warn("pre-uninstall: refusing to remove data dir {}: {}", config::Quote(data_dir),
               *refusal);
    } else if (core::Error err = RemoveAll(data_dir)) {
      log.Warn("pre-uninstall: failed to remove data dir {}: {}", data_dir, err);
    } else {
      log.Info("pre-uninstall: removed data dir {}", data_dir);
    }
  } else {
    log.Info("pre-uninstall: REMOVE_CONFIG not set — preserving config and data at {}", data_dir);
  }
  log.Info("pre-uninstall: cleanup complete");
}

core::Error PostInstall(const std::string& custom_action_data, std::ostream& err) {
  auto log = MsiLogger::Open();
  if (!log) return core::Wrap(log.error(), "failed to initialize MSI logger");
  // Declared after the logger's owner, so it is destroyed first and closes a logger that still
  // exists.
  LogCloser closer(**log, err);
  MsiLogger& msi = **log;

  msi.Info("post-install: starting config setup");
  auto props = ParseCustomActionData(custom_action_data);
  if (!props) {
    msi.Error("post-install: failed to parse custom-action-data: {}", props.error());
    return core::Wrap(props.error(), "parse custom-action-data");
  }
  const std::string config_path = ValueOr(*props, "CONFIG_PATH", config::DefaultConfigPath());
  msi.Info("post-install: config_path={}", config_path);
  const std::string host = ValueOr(*props, "UEM_HOST", "");
  const std::string key = ValueOr(*props, std::string(kDeploymentKeyProperty), "");
  if (!host.empty()) msi.Info("post-install: UEM_HOST={}", host);
  if (!key.empty()) msi.Info("post-install: UEM_DEPLOYMENT_KEY={}", RedactSecret(key));

  std::string existing_host;
  // An Error is true on failure, so this branch means the file was loaded. A failure is passed
  // over here because ApplyConfigUpdates loads again and reports it if there is something to
  // write.
  if (!config::Load(config_path)) {
    if (std::optional<config::Value> value = config::Get("api_gateway.UEM_HOST")) {
      if (const std::string* text = value->IfString()) existing_host = *text;
    }
  }

  std::vector<std::string> updates = BuildConfigUpdates(host, key, existing_host);
  if (updates.empty()) {
    msi.Info("post-install: no config updates needed (existing config preserved)");
    return {};
  }
  if (core::Error update_err = ApplyConfigUpdates(config_path, updates)) {
    msi.Error("post-install: config update failed: {}", update_err);
    return core::Wrap(update_err, "config update failed");
  }
  msi.Info("post-install: config updated successfully ({} values)", updates.size());
  return {};
}

core::Error PreUninstall(const std::string& custom_action_data, platform::Registry& registry,
                         std::ostream& err) {
  auto log = MsiLogger::Open();
  if (!log) return core::Wrap(log.error(), "failed to initialize MSI logger");
  LogCloser closer(**log, err);
  MsiLogger& msi = **log;

  auto props = ParseCustomActionData(custom_action_data);
  if (!props) {
    msi.Error("pre-uninstall: failed to parse custom-action-data: {}", props.error());
    return core::Wrap(props.error(), "parse custom-action-data");
  }
  const std::string install_dir = ValueOr(*props, "INSTALL_DIR", platform::ProgramFilesDir());
  const std::string data_dir = ValueOr(*props, "DATA_DIR", platform::ProgramDataDir());
  auto remove = props->find("REMOVE_CONFIG");
  // Anything but exactly "1" keeps the data, so "10" or "yes" deletes nothing. The parser has
  // already trimmed " 1 " to "1".
  const bool remove_data = remove != props->end() && remove->second == "1";
  DoPreUninstall(install_dir, data_dir, remove_data, msi, registry);
  // Once the log is open and the properties are parsed, the action succeeds whatever the clean-up
  // met, so that the uninstall is not blocked.
  return {};
}

}  // namespace kelmoria::commands
