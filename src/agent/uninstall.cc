#include <ctime>

#include "agent/run.h"
#include "logging/logger.h"
#include "platform/process_run.h"

namespace kelmoria::agent {

namespace {

const logging::Logger& UninstallLog() {
  static const auto* log = new logging::Logger(logging::NewModuleLogger("agent-core:uninstall"));
  return *log;
}

constexpr std::chrono::seconds kUninstallDelay{60};

}  // namespace

std::vector<std::string> UninstallTaskArgs(std::chrono::system_clock::time_point now) {
  // The task scheduler fires at the start of the named minute: round the
  // moment 60 s ahead up to a whole minute, so the start is never already
  // past when the task is registered, and name its date, so a start just
  // after midnight is not read as the day that is ending.
  auto ahead = now + kUninstallDelay;
  auto minutes = std::chrono::ceil<std::chrono::minutes>(ahead);
  std::time_t t = std::chrono::system_clock::to_time_t(minutes);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char time_text[8];
  char date_text[16];
  std::strftime(time_text, sizeof time_text, "%H:%M", &local);
  std::strftime(date_text, sizeof date_text, "%m/%d/%Y", &local);
  return {"/create",
          "/tn",
          "KelmoriaAgentUninstall",
          "/tr",
          "powershell -NoProfile -Command \"Uninstall-Package -Name 'Kelmoria-Agent' -Force "
          "-ErrorAction Stop\"",
          "/sc",
          "once",
          "/st",
          time_text,
          "/sd",
          date_text,
          "/ru",
          "SYSTEM",
          "/rl",
          "HIGHEST",
          "/f"};
}

core::Error ScheduleUninstallAt(std::chrono::system_clock::time_point now) {
  UninstallLog().Info("scheduling agent uninstallation", {{"delay", kUninstallDelay}});
  auto result = platform::RunProgram("schtasks", UninstallTaskArgs(now));
  if (!result) {
    return core::Error(
        fmt::format("failed to create uninstall task with schtasks: {} - ", result.error()),
        result.error());
  }
  if (!result->Succeeded()) {
    core::Error cause(result->StatusText());
    return core::Error(fmt::format("failed to create uninstall task with schtasks: {} - {}", cause,
                                   result->output),
                       cause);
  }
  UninstallLog().Debug("successfully scheduled windows uninstall task");
  return core::Error();
}

core::Error ScheduleUninstall() { return ScheduleUninstallAt(std::chrono::system_clock::now()); }

}  // namespace kelmoria::agent
