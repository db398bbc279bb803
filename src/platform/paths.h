// Where the agent keeps its files.
//
// The program-data folder is `$ProgramData/Kelmoria-Agent` and the
// program-files folder `$ProgramFiles/Kelmoria-Agent`, with both variables
// read from the environment on every call (on Linux they default to
// /var/lib and /opt), so tests can point them at temporary folders.
// AppFolders carries the two folders and the separator, so that code
// which builds default paths can also build them in the Windows form.
// On Windows both come from the system's known folders (FOLDERID_ProgramData,
// FOLDERID_ProgramFiles), which the environment cannot redirect; only when
// the system cannot say are the variables and then the defaults used.
// Thread-safe as long as nobody changes the environment concurrently.
#ifndef KELMORIA_PLATFORM_PATHS_H_
#define KELMORIA_PLATFORM_PATHS_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace kelmoria::platform {

inline constexpr std::string_view kAppFolderName = "Kelmoria-Agent";

struct AppFolders {
  std::string program_data;   // the program-data folder of the agent
  std::string program_files;  // the program-files folder of the agent
  char separator = '/';

  // `base` followed by each part, joined with the separator.
  std::string Join(std::string_view base, std::initializer_list<std::string_view> parts) const;
};

// The folders of the running host, from the environment.
AppFolders HostAppFolders();
// The folders of a default Windows installation:
// "C:\ProgramData\Kelmoria-Agent" and "C:\Program Files\Kelmoria-Agent".
AppFolders WindowsAppFolders();

// Test programs only: while `use` holds, the Windows build, too, takes both
// folders from the ProgramData and ProgramFiles variables, so that each test
// can point them at a folder of its own. The agent itself never calls it.
void UseEnvironmentFoldersForTests(bool use);

std::string ProgramDataDir();
std::string ProgramFilesDir();

// The process's temporary folder without a trailing separator: $TMPDIR or
// /tmp on POSIX, GetTempPathW on Windows (TMP, TEMP, USERPROFILE, then the
// Windows folder).
std::string TempFolder();

}  // namespace kelmoria::platform

#endif  // KELMORIA_PLATFORM_PATHS_H_
