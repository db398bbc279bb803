/*
 * Asks Windows for folder paths and returns them as narrow strings, with an empty string for
 * failure.
 */
#include "platform/windows/known_folders.h"

// <windows.h> first: the headers after it rely on it.
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include "platform/windows/win_util.h"

namespace kelmoria::platform::win {

namespace {

std::string KnownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  std::string out;
  // The shell allocates the path, and it is freed on failure too; CoTaskMemFree accepts null.
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr)
    out = Narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

std::string KnownProgramDataFolder() { return KnownFolder(FOLDERID_ProgramData); }
std::string KnownProgramFilesFolder() { return KnownFolder(FOLDERID_ProgramFiles); }

std::string TempPathFolder() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  // On success n leaves out the terminator; for a short buffer it is the size needed, which
  // exceeds MAX_PATH.
  if (n == 0 || n > MAX_PATH) return {};
  return Narrow(std::wstring_view(buf, n));
}

}  // namespace kelmoria::platform::win
