// Who may open a file or folder besides its owner, SYSTEM and the
// Administrators, for tests that check what the agent keeps to itself
// (Windows only; POSIX tests read the mode). Wine keeps no access list as
// given: it stores a mode and shows the list that mode stands for, so the
// test asks who is let in rather than comparing the list's text.
#ifndef KELMORIA_TESTSUPPORT_ACCESS_LIST_H_
#define KELMORIA_TESTSUPPORT_ACCESS_LIST_H_

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <filesystem>
#include <string>

namespace kelmoria::testsupport {

namespace internal {

inline std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out;
  for (const wchar_t* c = text; *c != L'\0'; ++c) out.push_back(static_cast<char>(*c));
  ::LocalFree(text);
  return out;
}

// The user this process runs as.
inline std::string ProcessUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  std::string out;
  if (size != 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    out = SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  }
  ::CloseHandle(token);
  return out;
}

}  // namespace internal

// The accounts (as SID text, blank-separated) that an allowing entry of the
// access list lets in other than the owner rights, SYSTEM, the
// Administrators and this process's user; "everyone" for an
// absent list; empty when nobody else gets in; "error N" when the list
// cannot be read.
inline std::string OthersWithAccess(const std::filesystem::path& path) {
  const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  DWORD size = 0;
  ::GetFileSecurityW(path.c_str(), what, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !::GetFileSecurityW(path.c_str(), what, buf.data(), size, &size)) {
    return "error " + std::to_string(::GetLastError());
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(buf.data(), &present, &dacl, &defaulted)) {
    return "error " + std::to_string(::GetLastError());
  }
  if (!present || dacl == nullptr) return "everyone";
  const std::string mine[] = {"S-1-3-4", "S-1-5-18", "S-1-5-32-544", internal::ProcessUser()};
  std::string others;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return "error " + std::to_string(::GetLastError());
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const std::string sid = internal::SidText(&allowed->SidStart);
    bool known = false;
    for (const std::string& m : mine) known = known || (!m.empty() && m == sid);
    if (!known) others += (others.empty() ? "" : " ") + sid;
  }
  return others;
}

}  // namespace kelmoria::testsupport

#endif  // _WIN32

#endif  // KELMORIA_TESTSUPPORT_ACCESS_LIST_H_
