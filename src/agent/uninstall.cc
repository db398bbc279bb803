#include <ctime>
#include <filesystem>

#include "agent/run.h"
#include "config/file_util.h"
#include "core/civil_time.h"
#include "core/random.h"
#include "logging/logger.h"
#include "platform/paths.h"
#include "platform/process_run.h"

namespace kelmoria::agent {

namespace {

const logging::Logger& UninstallLog() {
  static const auto* log = new logging::Logger(logging::NewModuleLogger("agent-core:uninstall"));
  return *log;
}

constexpr std::chrono::seconds kUninstallDelay{60};
constexpr char kUninstallTaskName[] = "KelmoriaAgentUninstall";

// The task definition as schtasks reads it best, UTF-16 with its byte-order
// mark. Every character of the definition is ASCII, which this widens.
std::string Utf16LeWithBom(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

}  // namespace

std::string UninstallTaskXml(std::chrono::system_clock::time_point now) {
  // The task scheduler fires at the start of the named minute: round the
  // moment 60 s ahead up to a whole minute, so the start is never already
  // past when the task is registered. The boundary is ISO 8601 local time,
  // which the scheduler reads the same whatever the machine's date format.
  auto ahead = now + kUninstallDelay;
  auto minutes = std::chrono::ceil<std::chrono::minutes>(ahead);
  std::time_t t = std::chrono::system_clock::to_time_t(minutes);
  long utc_offset = 0;
  const std::tm local = core::LocalTm(t, &utc_offset);
  char start[32];
  std::strftime(start, sizeof start, "%Y-%m-%dT%H:%M:%S", &local);
  // S-1-5-18 is SYSTEM: the task runs as the service does, elevated.
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <Triggers>
    <TimeTrigger>
      <StartBoundary>{}</StartBoundary>
      <Enabled>true</Enabled>
    </TimeTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <UserId>S-1-5-18</UserId>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Actions Context="Author">
    <Exec>
      <Command>powershell</Command>
      <Arguments>-NoProfile -Command "Uninstall-Package -Name 'Kelmoria-Agent' -Force -ErrorAction Stop"</Arguments>
    </Exec>
  </Actions>
</Task>
)",
      start);
}

std::vector<std::string> UninstallTaskArgs(const std::string& xml_path) {
  return {"/create", "/tn", kUninstallTaskName, "/xml", xml_path, "/f"};
}

core::Error ScheduleUninstallAt(std::chrono::system_clock::time_point now) {
  UninstallLog().Info("scheduling agent uninstallation", {{"delay", kUninstallDelay}});
  const auto fail = [](const core::Error& cause, std::string_view detail) {
    return core::Error(
        fmt::format("failed to create uninstall task with schtasks: {} - {}", cause, detail),
        cause);
  };
  // The task runs as SYSTEM, so its definition must not be open to anyone
  // else between this write and schtasks' read: a new file of a random name,
  // never a planted one, that only the owner, SYSTEM and the Administrators
  // may open.
  auto name = core::SecureRandomString(16, "abcdefghijklmnopqrstuvwxyz0123456789");
  if (!name) return fail(name.error(), "");
  const std::string path =
      (std::filesystem::path(platform::TempFolder()) / ("kelmoria-uninstall-" + *name + ".xml"))
          .string();
  bool created = false;
  struct RemoveAfterwards {
    const std::string& path;
    const bool& created;
    ~RemoveAfterwards() {
      std::error_code ec;
      if (created) std::filesystem::remove(path, ec);
    }
  } remove{path, created};
  if (core::Error written = config::WriteFileWithExactMode(
          path, Utf16LeWithBom(UninstallTaskXml(now)), 0600, &created)) {
    return fail(written, "");
  }
  auto result = platform::RunProgram("schtasks", UninstallTaskArgs(path));
  if (!result) return fail(result.error(), "");
  if (!result->Succeeded()) return fail(core::Error(result->StatusText()), result->output);
  UninstallLog().Debug("successfully scheduled windows uninstall task");
  return core::Error();
}

core::Error ScheduleUninstall() { return ScheduleUninstallAt(std::chrono::system_clock::now()); }

}  // namespace kelmoria::agent
