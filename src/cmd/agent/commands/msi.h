// The installer's custom actions: "msi post-install" writes the backend
// address and deployment key into the main configuration file, "msi
// pre-uninstall" stops and deletes the service, clears the installer's
// permanent component registrations that name the product and removes the
// installed folders. Both take the installer's property string and write
// their own log, "<temp>/Kelmoria-Agent/msi-actions.log", since the agent's
// log does not exist in that context.
//
// The deployment key is a credential: no log line and no error text holds
// it, only RedactSecret's form. Helper programs ("sc.exe", "taskkill.exe",
// "cmd.exe") are found on PATH and started with an argument vector, never
// through a shell of ours; folders are removed only when they are absolute
// and not a root. Single-threaded use from the command line.
#ifndef KELMORIA_CMD_AGENT_COMMANDS_MSI_H_
#define KELMORIA_CMD_AGENT_COMMANDS_MSI_H_

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/registry.h"

namespace kelmoria::commands {

inline constexpr char kServiceName[] = "Kelmoria-Agent";
inline constexpr char kMsiLogFolderName[] = "Kelmoria-Agent";
inline constexpr char kMsiLogFileName[] = "msi-actions.log";
inline constexpr char kComponentsKeyPath[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Components";
// The value that holds a component's permanent system client.
inline constexpr char kPermanentClientValue[] = "00000000000000000000000000000000";

// The image name of the agent's processes ("kelmoria-agent.exe" on Windows).
std::string AgentImageName();

// Splits "K=V;K2=V2" (keys case-sensitive, no escaping). Surrounding blanks
// and every leading and trailing double quote of the whole text are
// dropped, empty pieces and empty keys skipped, blanks around keys and
// values and trailing double quotes of values dropped; a later key wins.
// A piece without "=" fails: "malformed custom-action-data token (no '='):
// \"<piece>\"", the piece redacted when it follows the deployment key (a
// key holding ";" would otherwise show its tail).
core::Result<std::map<std::string, std::string>> ParseCustomActionData(std::string_view text);

// "***" for at most 4 bytes, else "***" and the last 4 bytes.
std::string RedactSecret(std::string_view secret);

// The installer action log: one line "[YYYY-MM-DD HH:MM:SS] [LEVEL] text"
// per entry in local time, appended. A failed write never interrupts an
// action: the first one is remembered and returned by Close.
class MsiLogger {
 public:
  // Creates "<temp>/Kelmoria-Agent" (0755) and opens the log in it for
  // appending (0644 when new; a planted link is refused). Errors: "create
  // log dir <dir>: <cause>", "open msi log: <cause>".
  static core::Result<std::unique_ptr<MsiLogger>> Open();
  // The same in `folder`.
  static core::Result<std::unique_ptr<MsiLogger>> OpenIn(const std::string& folder);

  // Writes to `fd`, which it owns; `path` names it in errors.
  MsiLogger(int fd, std::string path);
  ~MsiLogger();
  MsiLogger(const MsiLogger&) = delete;
  MsiLogger& operator=(const MsiLogger&) = delete;

  template <typename... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) {
    Log("INFO", fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warn(fmt::format_string<Args...> format, Args&&... args) {
    Log("WARN", fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) {
    Log("ERROR", fmt::format(format, std::forward<Args>(args)...));
  }
  void Log(std::string_view level, std::string_view message);

  // Closes the file; returns the remembered write error ("write MSI log:
  // <cause>") and the close error, each on its own line, or nothing.
  core::Error Close();

 private:
  int fd_;
  std::string path_;
  core::Error write_err_;
};

// The updates post-install writes: "api_gateway.UEM_HOST=<host>" for a
// usable new address (non-empty, not exactly "https://"), then
// "api_gateway.UEM_DEPLOYMENT_KEY=<key>" for a non-empty key when the new or
// the already configured address is usable.
std::vector<std::string> BuildConfigUpdates(std::string_view new_host, std::string_view key,
                                            std::string_view existing_host);

// Loads the configuration at `config_path`, stores each "key=value" as text
// and writes those keys into the main file.
core::Error ApplyConfigUpdates(const std::string& config_path,
                               const std::vector<std::string>& updates);

// Why a folder must not be removed recursively ("empty path", "not an
// absolute path", "a drive or file-system root"), or nothing.
std::optional<std::string> RemovalRefusal(std::string_view folder);

// True when the folder cannot be quoted safely on a command interpreter's
// line: quotes, expansion and redirection characters, control characters.
bool HasShellMetacharacters(std::string_view folder);

// Runs the program and waits; fails with "<program> <args>: <cause>" and,
// when it printed anything, ": <output>" after the cause.
core::Error RunCommandWithOutput(const std::string& program, const std::vector<std::string>& args);
// RunCommandWithOutput with the outcome logged (WARN on failure).
void RunBestEffort(MsiLogger& log, const std::string& program,
                   const std::vector<std::string>& args);

// The steps of pre-uninstall; each logs and never fails.
void RemovePermanentSystemClients(MsiLogger& log, platform::Registry& registry);
void CleanupAgentService(MsiLogger& log);
void ScheduleDeferredCleanup(const std::string& folder, MsiLogger& log);
void DoPreUninstall(const std::string& install_dir, const std::string& data_dir, bool remove_data,
                    MsiLogger& log, platform::Registry& registry);

// The two actions. Close failures of the log go to `err` as "failed to
// close MSI logger: <cause>".
core::Error PostInstall(const std::string& custom_action_data, std::ostream& err);
core::Error PreUninstall(const std::string& custom_action_data, platform::Registry& registry,
                         std::ostream& err);

}  // namespace kelmoria::commands

#endif  // KELMORIA_CMD_AGENT_COMMANDS_MSI_H_
