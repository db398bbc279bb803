/*
 * Reads one plugin folder into a list of version folders ordered by age, and changes the small
 * files and folders behind that list. Scanning, recovery and pruning share one path: ListDir reads
 * the entries, VersionDirs keeps the parseable folders, notes their completion markers and sorts
 * them, and the caller picks from the result. ParseSegment serves both the folder rule and the
 * comparison, so a name accepted as a folder is always compared by number. Pointer files are
 * trimmed on reading and replaced by a rename. Nothing read from disk is kept between calls.
 */
#include "packagestore/version.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "packagestore/os_error.h"
#include "platform/durable_file.h"

namespace kelmoria::packagestore {
namespace {

constexpr std::string_view kBlanks = " \t\n\r\v\f";

// The result is a view into `s`, so it must not outlive the text behind it.
std::string_view Trim(std::string_view s) {
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlanks);
  // Both positions are inclusive, hence the + 1: for " 1.2\n" b is 1 and e is 3, which gives three
  // characters.
  return s.substr(b, e - b + 1);
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  // An empty `dir` gives the bare name, not a path from the root.
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

// One entry of a plugin folder; links are not followed, so a link to a
// folder is not a version folder.
struct DirEntry {
  std::string name;
  bool is_dir = false;
};

#ifdef _WIN32
// Symbolic links and junctions (reparse points) are not folders here.
core::Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  WIN32_FIND_DATAW data;
  HANDLE h = ::FindFirstFileExW(WidePath(Join(dir, "*")).c_str(), FindExInfoBasic, &data,
                                FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // A file where the folder should be answers "path not found", which
    // would read as no folder at all and so as nothing installed: it is a
    // fault to report, as opendir does.
    const DWORD attrs = ::GetFileAttributesW(WidePath(dir).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return core::Unexpected(OsError("open", dir, ENOTDIR));
    }
    // An empty folder still lists "." and ".."; no first entry means no folder.
    return core::Unexpected(OsError("open", dir, ErrnoOf(err)));
  }
  std::vector<DirEntry> out;
  DWORD err = ERROR_NO_MORE_FILES;
  do {
    const std::wstring_view wide = data.cFileName;
    // In a do-while loop `continue` jumps to the condition, so FindNextFileW still runs.
    if (wide == L"." || wide == L"..") continue;
    // This first call only measures. The length is passed in, so no terminating zero is counted
    // and `name` gets exactly n bytes.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string name(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), name.data(), n,
                          nullptr, nullptr);
    const bool is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                        (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    out.push_back({std::move(name), is_dir});
  } while (::FindNextFileW(h, &data) || (err = ::GetLastError()) != ERROR_NO_MORE_FILES);
  ::FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return core::Unexpected(OsError("readdirent", dir, ErrnoOf(err)));
  return out;
}
#else
core::Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return core::Unexpected(OsError("open", dir, errno));
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure, and touches errno only on failure.
  // Without this reset an older error would read as a broken listing.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = false;
    if (e->d_type == DT_DIR) {
      is_dir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      // Some file systems report no entry type, so lstat decides. An entry it cannot examine
      // counts as no folder.
      struct stat st;
      is_dir = ::lstat(Join(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
    // lstat or an allocation may have set errno during this round; clear it before the next
    // readdir.
    errno = 0;
  }
  // Saved first, because closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return core::Unexpected(OsError("readdirent", dir, err));
  return out;
}
#endif

struct VersionDir {
  std::string name;
  bool complete = false;
};

// Version folders (complete or not) newest first; equal versions keep
// their name order so results do not depend on the listing order.
std::vector<VersionDir> VersionDirs(const std::string& plugin_dir,
                                    const std::vector<DirEntry>& entries) {
  std::vector<VersionDir> out;
  for (const auto& e : entries) {
    if (!e.is_dir || !IsParseableVersion(e.name)) continue;
    // The marker is looked up once here, so callers work from the state at listing time.
    out.push_back({e.name, HasInstallComplete(Join(plugin_dir, e.name))});
  }
  // The name breaks ties between numerically equal versions: "1.02" comes before "1.2". The order
  // is consistent only because the filter above admits no name that falls back to text comparison.
  std::sort(out.begin(), out.end(), [](const VersionDir& a, const VersionDir& b) {
    int c = CompareVersions(a.name, b.name);
    return c != 0 ? c > 0 : a.name < b.name;
  });
  return out;
}

// A decimal signed 64-bit integer: optional sign, then digits only.
bool ParseSegment(std::string_view s, int64_t* out) {
  // `out` is written only after the whole segment has passed.
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign alone is no number.
  if (s.empty()) return false;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    // Tests for overflow before it happens. With v = -922337203685477580 and d = 8 the limit is
    // -922337203685477580, so the step passes and gives INT64_MIN; with d = 9 the limit is
    // -922337203685477579 and the segment is refused.
    if (v < (INT64_MIN + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!neg) {
    // INT64_MIN has no positive counterpart: 9223372036854775808 fits only with a minus sign.
    if (v == INT64_MIN) return false;
    v = -v;
  }
  *out = v;
  return true;
}

}  // namespace

const core::Error& ErrNotExist() {
  // Created on first use and never freed, so the reference stays valid while other statics are
  // destroyed at exit.
  static const core::Error* err = new core::Error("file does not exist");
  return *err;
}

core::Result<Version> NewVersion(std::string_view text) {
  if (text.empty()) return core::Unexpected(core::Error("version string cannot be empty"));
  Version v;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view seg =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    int64_t n;
    if (!ParseSegment(seg, &n)) {
      return core::Unexpected(
          core::Errorf("invalid version segment '{}' in version '{}'", seg, text));
    }
    v.segments.push_back(n);
    // Tested after the segment is parsed, so a trailing dot still yields one more, empty segment:
    // "1." gives "1", then "", and fails.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return v;
}

int CompareVersions(const Version& a, const Version& b) {
  const auto& sa = a.segments;
  const auto& sb = b.segments;
  for (size_t i = 0; i < sa.size() && i < sb.size(); ++i) {
    if (sa[i] != sb[i]) return sa[i] < sb[i] ? -1 : 1;
  }
  // All shared segments are equal, so the length decides. Missing segments do not count as zero:
  // 1.0 is older than 1.0.0.
  if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
  return 0;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto va = NewVersion(a);
  auto vb = NewVersion(b);
  if (!va || !vb) {
    // One text that does not parse is enough to compare both as bytes. "1.0-beta" then ranks above
    // "1.0", because it is the longer text.
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return CompareVersions(*va, *vb);
}

bool IsParseableVersion(std::string_view name) {
  int segments = 0;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view seg =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (seg.empty()) return false;
    for (char c : seg) {
      // ParseSegment would accept a sign, so digits are checked here. Together with the
      // empty-segment test this keeps "/" and ".." out of names that become part of a path.
      if (c < '0' || c > '9') return false;
    }
    // A segment out of NewVersion's range would make CompareVersions fall
    // back to text order for this name only, and the folders' order would
    // then depend on which pairs the sort happened to compare.
    int64_t unused;
    if (!ParseSegment(seg, &unused)) return false;
    ++segments;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return segments >= 2;
}

core::Result<std::vector<VersionedPluginInfo>> ScanPluginVersions(const std::string& plugin_dir) {
  auto entries = ListDir(plugin_dir);
  if (!entries) {
    // Only a missing folder means nothing installed; a file in its place is reported as an error.
    if (entries.error().Is(ErrNotExist())) return std::vector<VersionedPluginInfo>{};
    return core::Unexpected(core::Wrap(entries.error(), "scan plugin dir"));
  }
  std::vector<VersionedPluginInfo> out;
  for (const auto& v : VersionDirs(plugin_dir, *entries)) {
    if (v.complete) out.push_back({v.name, Join(plugin_dir, v.name)});
  }
  return out;
}

core::Result<std::string> ReadVersionPointer(const std::string& plugin_dir,
                                             std::string_view pointer) {
  std::string path = Join(plugin_dir, pointer);
  auto content = ReadSmallFile(path);
  if (!content) return core::Unexpected(core::Wrapf(content.error(), "read {}", pointer));
  std::string_view v = Trim(*content);
  if (v.empty()) return core::Unexpected(core::Errorf("{} is empty", pointer));
  // Copied, because `v` points into `content`, which ends with this function.
  return std::string(v);
}

core::Error WriteVersionPointer(const std::string& plugin_dir, std::string_view pointer,
                                std::string_view version) {
  std::string target = Join(plugin_dir, pointer);
  // In the same folder, so the rename stays within one file system. The name is fixed, so two
  // writes of the same pointer must not overlap.
  std::string tmp = target + ".tmp";
  if (core::Error err = WriteWholeFile(tmp, version, 0644))
    return core::Wrapf(err, "write temp {}", pointer);
  if (core::Error err = platform::RenameOver(tmp, target)) {
    // The rename's error is the one reported; this form of remove does not throw if the clean-up
    // fails too.
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return core::Wrapf(err, "rename {}", pointer);
  }
  return core::Error();
}

CopyResult CopyVersionPointer(const std::string& plugin_dir, std::string_view source,
                              std::string_view target) {
  auto value = ReadVersionPointer(plugin_dir, source);
  if (!value) {
    // Asked only after a failed read, to tell an absent source, which is no error, from one that
    // is there but gives no value.
    if (!EntryExists(Join(plugin_dir, source))) return {};
    return {false, value.error()};
  }
  // `copied` says that a write was tried, not that it worked: a failed write gives true with its
  // error, so check both.
  return {true, WriteVersionPointer(plugin_dir, target, *value)};
}

// Scanning and recovery take the marker as proof of a full install, so write it after the folder's
// other files.
core::Error WriteInstallComplete(const std::string& version_dir) {
  return WriteWholeFile(Join(version_dir, kInstallCompleteFile), "", 0644);
}

bool HasInstallComplete(const std::string& version_dir) {
  return EntryExists(Join(version_dir, kInstallCompleteFile));
}

core::Result<std::string> RecoverActiveVersion(const std::string& plugin_dir) {
  auto entries = ListDir(plugin_dir);
  if (!entries) return core::Unexpected(core::Wrap(entries.error(), "read plugin dir"));
  for (const auto& v : VersionDirs(plugin_dir, *entries)) {
    if (v.complete) return v.name;
  }
  return core::Unexpected(core::Errorf("no complete version directories found in {}", plugin_dir));
}

core::Result<int> PruneOldVersions(const std::string& plugin_dir, int keep) {
  auto entries = ListDir(plugin_dir);
  if (!entries) return core::Unexpected(core::Wrap(entries.error(), "read plugin dir"));
  std::set<std::string> protected_versions;
  for (const char* pointer : {kActiveVersionFile, kPreviousVersionFile}) {
    // A pointer that gives no value protects nothing. Names match by exact text: a pointer holding
    // "1.02" does not protect the folder "1.2".
    if (auto v = ReadVersionPointer(plugin_dir, pointer)) protected_versions.insert(*v);
  }
  int counted = 0;
  int removed = 0;
  for (const auto& v : VersionDirs(plugin_dir, *entries)) {
    bool is_protected = protected_versions.count(v.name) > 0;
    bool remove = false;
    // Incomplete folders removed here use up none of the `keep` places.
    if (!v.complete && !is_protected) {
      remove = true;
    } else {
      ++counted;
      // With keep = 3, folders 5.0 to 1.0 and pointers at 3.0 and 1.0, the first three fill the
      // places, 2.0 is fourth and goes, and 1.0 is fifth but protected.
      remove = !is_protected && counted > keep;
    }
    if (!remove) continue;
    std::error_code ec;
    // A failure does not throw; the loop goes on to the next folder and leaves this one out of the
    // count.
    std::filesystem::remove_all(Join(plugin_dir, v.name), ec);
    if (!ec) ++removed;
  }
  return removed;
}

}  // namespace kelmoria::packagestore
