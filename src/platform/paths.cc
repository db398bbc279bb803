/*
 * Works out the agent's data, program and temporary folders for the host it runs on. Each call
 * builds the AppFolders value anew: a base folder is looked up, a default stands in when the
 * lookup gives nothing, and the agent's folder name is appended. ProgramDataDir and
 * ProgramFilesDir each take one field of that result, so nothing is cached between calls. The one
 * piece of shared state is an atomic flag, which only the Windows branch reads.
 */
#include "platform/paths.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include "platform/windows/known_folders.h"
#endif

namespace kelmoria::platform {

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
constexpr std::string_view kDefaultProgramData = "C:\\ProgramData";
constexpr std::string_view kDefaultProgramFiles = "C:\\Program Files";
#else
constexpr char kSeparator = '/';
constexpr std::string_view kDefaultProgramData = "/var/lib";
constexpr std::string_view kDefaultProgramFiles = "/opt";
#endif

std::atomic<bool> environment_folders{false};

// An empty variable counts as unset. Otherwise AppFolderUnder would turn an empty base into a
// folder directly under the root, such as /Kelmoria-Agent.
std::string EnvOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

// Trailing separators are stripped while more than one character is left, so "/tmp/pf//" gives
// "/tmp/pf/Kelmoria-Agent", and "/" stays the root and gives "/Kelmoria-Agent".
std::string AppFolderUnder(std::string base, char separator) {
  while (base.size() > 1 && base.back() == separator) base.pop_back();
  if (base.empty() || base.back() != separator) base.push_back(separator);
  base.append(kAppFolderName);
  return base;
}

}  // namespace

std::string AppFolders::Join(std::string_view base,
                             std::initializer_list<std::string_view> parts) const {
  std::string out(base);
  for (std::string_view part : parts) {
    // A base already ending in the separator gets no second one: "/x/" and "data" give "/x/data".
    if (out.empty() || out.back() != separator) out.push_back(separator);
    out.append(part);
  }
  return out;
}

AppFolders HostAppFolders() {
#ifdef _WIN32
  const bool known = !environment_folders.load(std::memory_order_relaxed);
  std::string data = known ? win::KnownProgramDataFolder() : std::string();
  std::string files = known ? win::KnownProgramFilesFolder() : std::string();
  if (data.empty()) data = EnvOr("ProgramData", kDefaultProgramData);
  if (files.empty()) files = EnvOr("ProgramFiles", kDefaultProgramFiles);
#else
  const std::string data = EnvOr("ProgramData", kDefaultProgramData);
  const std::string files = EnvOr("ProgramFiles", kDefaultProgramFiles);
#endif
  return AppFolders{
      .program_data = AppFolderUnder(data, kSeparator),
      .program_files = AppFolderUnder(files, kSeparator),
      .separator = kSeparator,
  };
}

AppFolders WindowsAppFolders() {
  return AppFolders{
      .program_data = "C:\\ProgramData\\Kelmoria-Agent",
      .program_files = "C:\\Program Files\\Kelmoria-Agent",
      .separator = '\\',
  };
}

void UseEnvironmentFoldersForTests(bool use) {
  environment_folders.store(use, std::memory_order_relaxed);
}

std::string ProgramDataDir() { return HostAppFolders().program_data; }
std::string ProgramFilesDir() { return HostAppFolders().program_files; }

std::string TempFolder() {
#ifdef _WIN32
  std::string dir = win::TempPathFolder();
#else
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec || dir.empty()) dir = "/tmp";
#endif
  while (dir.size() > 1 && dir.back() == kSeparator) dir.pop_back();
  return dir;
}

}  // namespace kelmoria::platform
