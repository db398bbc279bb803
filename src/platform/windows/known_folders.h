// The system's folders as the shell reports them. Internal to src/platform.
#ifndef KELMORIA_PLATFORM_WINDOWS_KNOWN_FOLDERS_H_
#define KELMORIA_PLATFORM_WINDOWS_KNOWN_FOLDERS_H_

#include <string>

namespace kelmoria::platform::win {

// "C:\ProgramData" and "C:\Program Files" on a default installation; empty
// when the system cannot say.
std::string KnownProgramDataFolder();
std::string KnownProgramFilesFolder();
// GetTempPathW's folder; empty when it fails.
std::string TempPathFolder();

}  // namespace kelmoria::platform::win

#endif  // KELMORIA_PLATFORM_WINDOWS_KNOWN_FOLDERS_H_
