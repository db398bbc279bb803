#include "packagestore/kpkg/kpkg.h"

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <windows.h>

#include <memory>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/open_flags.h"
#include "packagestore/kpkg/tar_reader.h"
#include "packagestore/kpkg/zstd_reader.h"
#include "packagestore/os_error.h"
#include "packagestore/version.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::packagestore {
namespace {

using pluginidentity::Quote;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Hands the descriptor over; the caller closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

#ifdef _WIN32
// A folder of the extraction, held open together with every folder between
// it and the root, none of them shared for deletion: while the walk uses
// their names, none can be renamed away or replaced by a link or junction.
struct Dir {
  std::string path;                          // the folder's path, for the calls and errors
  std::vector<std::shared_ptr<void>> chain;  // the root first, this folder last
};

std::shared_ptr<void> Hold(HANDLE h) { return std::shared_ptr<void>(h, ::CloseHandle); }

// Opens a folder by path for holding; a reparse point (link, junction) is
// refused as "not a directory" when `no_link`.
core::Result<std::shared_ptr<void>> OpenFolder(const std::string& path, bool no_link,
                                               std::string_view op) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (no_link) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h =
      ::CreateFileW(WidePath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return core::Unexpected(OsError(op, path, ErrnoOf(::GetLastError())));
  auto held = Hold(h);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) {
    return core::Unexpected(OsError(op, path, ErrnoOf(::GetLastError())));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (no_link && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
    return core::Unexpected(OsError(op, path, ENOTDIR));
  }
  return held;
}
#else
using Dir = UniqueFd;
#endif

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Lexical clean under the rules of the system packages are built for:
// both "/" and "\" separate, "." elements drop, ".." removes the element
// before it, repeated separators fold. The result uses "/" and keeps one
// leading separator for a rooted name; an empty result is ".".
std::string CleanEntryName(std::string_view name) {
  const bool rooted = !name.empty() && IsSeparator(name[0]);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < name.size()) {
    size_t j = i;
    while (j < name.size() && !IsSeparator(name[j])) ++j;
    std::string_view part = name.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::vector<std::string> SplitClean(const std::string& cleaned) {
  std::vector<std::string> parts;
  if (cleaned == ".") return parts;
  size_t i = 0;
  while (i <= cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string::npos) j = cleaned.size();
    parts.push_back(cleaned.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

core::Error CheckEntryPath(const std::string& stored, const std::string& cleaned) {
  if (cleaned.find("..") != std::string::npos) {
    return core::Errorf("path traversal in tar entry: {}", Quote(stored));
  }
  if (cleaned[0] == '/') return core::Errorf("absolute path in tar entry: {}", Quote(stored));
  if (cleaned.size() >= 2 && cleaned[1] == ':') {
    return core::Errorf("drive-prefixed path in tar entry: {}", Quote(stored));
  }
  // Joined to the root and taken relative to it again, the name must stay
  // below; the checks above already ensure it, this says why they matter.
  if (cleaned == ".." || cleaned.rfind("../", 0) == 0) {
    return core::Errorf("path escapes extraction root: {}", Quote(stored));
  }
  return core::Error();
}

// What one extraction made below its root, in the order it made it, so
// that a failed one can take all of it back: a folder only when this call
// created it, a file whenever it was opened for writing (an existing file
// was truncated, so nothing of it is left to keep).
class MadeEntries {
 public:
  void Folder(const std::vector<std::string>& parts, size_t count) {
    made_.push_back({std::vector<std::string>(parts.begin(), parts.begin() + count), true});
  }
  void File(const std::vector<std::string>& parts) { made_.push_back({parts, false}); }

  // Removes everything recorded, newest first so that folders are empty
  // when their turn comes; never through a link. Best effort: what cannot
  // be removed stays (the caller may still remove the whole folder).
  void Remove(const Dir& root, const std::string& root_path) const;

 private:
  struct Made {
    std::vector<std::string> parts;
    bool folder;
  };
  std::vector<Made> made_;
};

core::Result<Dir> OpenDirBeneath(const Dir& root, const std::string& root_path,
                                 const std::vector<std::string>& parts, size_t count, bool create,
                                 MadeEntries* made = nullptr);

void MadeEntries::Remove(const Dir& root, const std::string& root_path) const {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if (it->parts.empty()) continue;
    auto parent = OpenDirBeneath(root, root_path, it->parts, it->parts.size() - 1, false);
    if (!parent) continue;
#ifdef _WIN32
    // By name inside a held parent; a link or junction goes, never what it
    // points at.
    const std::wstring name = WidePath(parent->path + "/" + it->parts.back());
    if (it->folder) {
      ::RemoveDirectoryW(name.c_str());
    } else {
      ::DeleteFileW(name.c_str());
    }
#else
    ::unlinkat(parent->get(), it->parts.back().c_str(), it->folder ? AT_REMOVEDIR : 0);
#endif
  }
}

// Walks `parts[0..count)` below `root` one folder at a time, refusing
// to pass through a link; creates missing folders when `create`, noting
// each one it makes in `made`.
#ifdef _WIN32
core::Result<Dir> OpenDirBeneath(const Dir& root, const std::string& root_path,
                                 const std::vector<std::string>& parts, size_t count, bool create,
                                 MadeEntries* made) {
  Dir dir = root;
  std::string path = root_path;
  for (size_t i = 0; i < count; ++i) {
    path += "/" + parts[i];
    if (create) {
      if (::CreateDirectoryW(WidePath(path).c_str(), nullptr)) {
        if (made != nullptr) made->Folder(parts, i + 1);
      } else if (::GetLastError() != ERROR_ALREADY_EXISTS) {
        return core::Unexpected(OsError("mkdir", path, ErrnoOf(::GetLastError())));
      }
    }
    auto held = OpenFolder(path, true, create ? "mkdir" : "open");
    if (!held) return core::Unexpected(held.error());
    dir.chain.push_back(std::move(*held));
    dir.path = path;
  }
  return dir;
}
#else
core::Result<Dir> OpenDirBeneath(const Dir& root, const std::string& root_path,
                                 const std::vector<std::string>& parts, size_t count, bool create,
                                 MadeEntries* made) {
  const int root_fd = root.get();
  UniqueFd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return core::Unexpected(OsError("open", root_path, errno));
  std::string path = root_path;
  for (size_t i = 0; i < count; ++i) {
    path += "/" + parts[i];
    if (create) {
      if (::mkdirat(dir.get(), parts[i].c_str(), 0755) == 0) {
        if (made != nullptr) made->Folder(parts, i + 1);
      } else if (errno != EEXIST) {
        return core::Unexpected(OsError("mkdir", path, errno));
      }
    }
    int next =
        ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int e = errno;
      // A link in the way reads as "not a directory", which is what it is
      // to an extraction that never follows one.
      if (e == ELOOP) e = ENOTDIR;
      return core::Unexpected(OsError(create ? "mkdir" : "open", path, e));
    }
    dir = UniqueFd(next);
  }
  return dir;
}
#endif

core::Error WriteAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
#ifdef _WIN32
    const int w = ::_write(fd, data, static_cast<unsigned>(std::min<size_t>(n, 1u << 30)));
#else
    ssize_t w = ::write(fd, data, n);
#endif
    if (w < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return core::Error();
}

#ifdef _WIN32
// The file `full` inside the held `parent`, created or truncated for
// writing; a link, junction or folder of that name is refused untouched.
// (Windows has no execute bit, and the file takes the folder's access.)
UniqueFd CreateLeaf(const Dir& /*parent*/, const std::string& full, uint32_t /*entry_mode*/) {
  HANDLE h =
      ::CreateFileW(WidePath(full).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = ErrnoOf(::GetLastError());
    return UniqueFd();
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(h);
    errno = ELOOP;
    return UniqueFd();
  }
  if (!::SetEndOfFile(h)) {
    errno = ErrnoOf(::GetLastError());
    ::CloseHandle(h);
    return UniqueFd();
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    errno = EMFILE;
  }
  return UniqueFd(fd);
}
#else
UniqueFd CreateLeaf(const Dir& parent, const std::string& leaf, uint32_t entry_mode) {
  const mode_t perm = static_cast<mode_t>((entry_mode & 0755) | 0644);
  return UniqueFd(::openat(parent.get(), leaf.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
}
#endif

core::Error ExtractFile(TarReader& tar, const Dir& root, const std::string& root_path,
                        const std::string& stored, const std::vector<std::string>& parts,
                        uint32_t entry_mode, std::vector<char>& buffer, MadeEntries& made) {
  const std::string leaf = parts.empty() ? "." : parts.back();
  const size_t depth = parts.empty() ? 0 : parts.size() - 1;
  std::string full = root_path;
  for (const auto& p : parts) full += "/" + p;
  auto parent = OpenDirBeneath(root, root_path, parts, depth, false);
  if (!parent) return core::Wrapf(parent.error(), "create file {}", Quote(stored));
#ifdef _WIN32
  UniqueFd file = CreateLeaf(*parent, full, entry_mode);
#else
  UniqueFd file = CreateLeaf(*parent, leaf, entry_mode);
#endif
  if (file.get() < 0)
    return core::Wrapf(OsError("open", full, errno), "create file {}", Quote(stored));
  made.File(parts);

  size_t used = 0;
  core::Error failed;
  while (true) {
    auto r = tar.Read(buffer.data() + used, buffer.size() - used);
    if (!r) {
      failed = core::Wrapf(r.error(), "extract file {}", Quote(stored));
      break;
    }
    if (*r == 0) break;
    used += *r;
    if (used == buffer.size()) {
      if (core::Error err = WriteAll(file.get(), buffer.data(), used, full)) {
        failed = core::Wrapf(err, "extract file {}", Quote(stored));
        break;
      }
      used = 0;
    }
  }
  if (!failed && used > 0) {
    if (core::Error err = WriteAll(file.get(), buffer.data(), used, full)) {
      failed = core::Wrapf(err, "flush file {}", Quote(stored));
    }
  }
  if (failed) return failed;  // the descriptor closes on the way out
  if (::close(file.release()) != 0) {
    return core::Wrapf(OsError("close", full, errno), "close file {}", Quote(stored));
  }
  return core::Error();
}

std::string Record(const TarEntry& e, const std::string& key) {
  auto it = e.records.find(key);
  return it == e.records.end() ? "" : it->second;
}

core::Error CheckIdentity(const TarEntry& first, const KpkgIdentity& want) {
  if (first.type != 'g') {
    return core::Errorf("expected PAX global header as first entry, got type {}",
                        static_cast<int>(static_cast<unsigned char>(first.type)));
  }
  const std::pair<const char*, const std::string*> checks[] = {
      {"plugin_name", &want.plugin_name},
      {"plugin_version", &want.plugin_version},
      {"platform", &want.platform},
  };
  for (const auto& [field, expected] : checks) {
    std::string got = Record(first, std::string("KELMORIA.") + field);
    if (got != *expected) {
      return core::Errorf("PAX {} mismatch: archive={} expected={}", field, Quote(got),
                          Quote(*expected));
    }
  }
  return core::Error();
}

// The entries after the identity, then the manifest checks; everything
// written is noted in `made`.
core::Result<PackageManifest> ExtractEntries(TarReader& tar, const Dir& root,
                                             const std::string& target_dir, MadeEntries& made) {
  std::vector<char> buffer(kKpkgWriteBufferSize);
  std::vector<std::string> extracted;
  int count = 0;
  int64_t total = 0;
  while (true) {
    auto next = tar.Next();
    if (!next) return core::Unexpected(core::Wrap(next.error(), "read tar entry"));
    if (!*next) break;
    const TarEntry& e = **next;
    if (e.type == 'g' || e.type == 'x') continue;
    if (e.type != '0' && e.type != '5') {
      return core::Unexpected(core::Errorf(
          "rejected tar entry type {} for {} (only regular files and directories allowed)",
          static_cast<int>(static_cast<unsigned char>(e.type)), Quote(e.name)));
    }
    const std::string cleaned = CleanEntryName(e.name);
    if (core::Error err = CheckEntryPath(e.name, cleaned)) return core::Unexpected(err);
    if (++count > kKpkgMaxEntries) {
      return core::Unexpected(core::Errorf("kpkg exceeds max file count ({})", kKpkgMaxEntries));
    }
    if (e.size > kKpkgMaxFileSize) {
      return core::Unexpected(core::Errorf("kpkg entry {} exceeds max file size ({} bytes)",
                                           Quote(e.name), kKpkgMaxFileSize));
    }
    total += e.size;
    if (total > kKpkgMaxTotalSize) {
      return core::Unexpected(
          core::Errorf("kpkg exceeds max total extracted size ({} bytes)", kKpkgMaxTotalSize));
    }
    const std::vector<std::string> parts = SplitClean(cleaned);
    if (e.type == '5') {
      auto dir = OpenDirBeneath(root, target_dir, parts, parts.size(), true, &made);
      if (!dir) return core::Unexpected(core::Wrapf(dir.error(), "create dir {}", Quote(e.name)));
      continue;
    }
    if (core::Error err = ExtractFile(tar, root, target_dir, e.name, parts, e.mode, buffer, made)) {
      return core::Unexpected(err);
    }
    extracted.push_back(cleaned);
  }

  auto manifest = ParsePackageManifest(target_dir + "/" + kManifestFile);
  if (!manifest) return core::Unexpected(core::Wrap(manifest.error(), "parse extracted manifest"));
  if (manifest->schema_version != kManifestSchemaVersion) {
    return core::Unexpected(core::Errorf("extracted manifest has schema_version {}, expected 2",
                                         manifest->schema_version));
  }
  const std::set<std::string> have(extracted.begin(), extracted.end());
  std::set<std::string> allowed{kManifestFile};
  for (const auto& f : manifest->files) {
    if (!have.contains(f.name)) {
      return core::Unexpected(
          core::Errorf("manifest references file {} but it was not extracted", Quote(f.name)));
    }
    allowed.insert(f.name);
  }
  for (const auto& name : extracted) {
    if (!allowed.contains(name)) {
      return core::Unexpected(
          core::Errorf("unexpected file in archive: {} (not in manifest files[])", Quote(name)));
    }
  }
  return manifest;
}

}  // namespace

core::Result<PackageManifest> ExtractKpkg(const std::string& archive_path,
                                          const std::string& target_dir,
                                          const std::optional<KpkgIdentity>& expected) {
#ifdef _WIN32
  int archive_fd = -1;
  if (const errno_t rc = ::_wsopen_s(&archive_fd, WidePath(archive_path).c_str(),
                                     _O_RDONLY | core::kOpenPrivate, _SH_DENYWR, 0)) {
    errno = rc;
  }
  UniqueFd archive(archive_fd);
#else
  UniqueFd archive(::open(archive_path.c_str(), O_RDONLY | core::kOpenPrivate));
#endif
  if (archive.get() < 0) {
    return core::Unexpected(core::Wrap(OsError("open", archive_path, errno), "open kpkg"));
  }
  auto zstd = ZstdReader::Create(archive.get(), archive_path);
  if (!zstd) return core::Unexpected(core::Wrap(zstd.error(), "create zstd decoder"));
  TarReader tar(zstd->get());

  if (expected) {
    auto first = tar.Next();
    if (!first) return core::Unexpected(core::Wrap(first.error(), "read first tar entry"));
    if (!*first) {
      return core::Unexpected(core::Error("read first tar entry: archive holds no entries"));
    }
    if (core::Error err = CheckIdentity(**first, *expected)) return core::Unexpected(err);
  }

  const bool made_target = !EntryExists(target_dir);
  if (core::Error err = MkdirAll(target_dir, 0755)) {
    return core::Unexpected(core::Wrap(err, "create extract dir"));
  }
#ifdef _WIN32
  auto remove_target = [&] { ::RemoveDirectoryW(WidePath(target_dir).c_str()); };
  // The root itself may be reached through a link, as on POSIX.
  auto held_root = OpenFolder(target_dir, false, "open");
  if (!held_root) {
    if (made_target) remove_target();
    return core::Unexpected(core::Wrap(held_root.error(), "create extract dir"));
  }
  Dir root{target_dir, {std::move(*held_root)}};
#else
  auto remove_target = [&] { ::rmdir(target_dir.c_str()); };
  UniqueFd root(::open(target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    const int e = errno;
    if (made_target) remove_target();
    return core::Unexpected(core::Wrap(OsError("open", target_dir, e), "create extract dir"));
  }
#endif

  MadeEntries made;
  auto manifest = ExtractEntries(tar, root, target_dir, made);
  if (!manifest) {
    made.Remove(root, target_dir);
#ifdef _WIN32
    root.chain.clear();  // a held folder cannot be removed
#else
    root = UniqueFd();
#endif
    if (made_target) remove_target();
  }
  return manifest;
}

}  // namespace kelmoria::packagestore
