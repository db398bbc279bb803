/*
 * Implements the registry interface on a folder tree and picks the host's registry from an
 * environment variable. FileRegistry walks a backslash-separated path one name at a time, and the
 * folder it reaches goes into a FileKey with the access mask and a copy of the failure hook. The
 * key's operations then check in a fixed order: closed state, access bits, injected failure and
 * only then the disk. Opening does not judge the mask; a missing right shows when an operation
 * needs it.
 */
#include "platform/registry.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "core/ascii.h"

namespace kelmoria::platform {

namespace fs = std::filesystem;

const core::Error& ErrRegistryNotFound() {
  // The object is created on first use and never freed, so the reference stays valid during
  // shutdown and callers can match against one identity.
  static const core::Error* err = new core::Error("The system cannot find the file specified.");
  return *err;
}
const core::Error& ErrRegistryAccessDenied() {
  static const core::Error* err = new core::Error("Access is denied.");
  return *err;
}
const core::Error& ErrRegistryInvalidHandle() {
  static const core::Error* err = new core::Error("The handle is invalid.");
  return *err;
}

namespace {

constexpr std::string_view kRootFolderEnv = "KELMORIA_REGISTRY_ROOT";

// A name that maps onto exactly one folder entry: never a path of its own.
bool UsableName(std::string_view name) {
  // The explicit length 2 keeps the NUL in the search set; built from the bare literal, the view
  // would end at "/". A backslash is not refused here because OpenKey has already split on it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The entry of `folder` called `name`, matched without regard to case; an
// exact match wins.
std::optional<fs::path> FindEntry(const fs::path& folder, std::string_view name, bool want_folder) {
  std::error_code ec;
  fs::path exact = folder / std::string(name);
  // symlink_status looks at the link itself, so a symbolic link counts as neither folder nor
  // regular file and cannot lead out of the tree.
  auto kind_ok = [&](const fs::path& p) {
    std::error_code sec;
    fs::file_status st = fs::symlink_status(p, sec);
    if (sec) return false;
    return want_folder ? fs::is_directory(st) : fs::is_regular_file(st);
  };
  if (kind_ok(exact)) return exact;
  // If several entries differ only in case and none is exact, the first in directory order wins,
  // and that order is unspecified. A listing error ends the loop and reads as no match.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (core::EqualFoldAscii(entry, name) && kind_ok(it->path())) return it->path();
  }
  return std::nullopt;
}

using InjectFn = std::function<core::Error(RegistryOp, std::string_view, std::string_view)>;

class FileKey : public RegistryKey {
 public:
  FileKey(fs::path folder, std::string path, uint32_t access, InjectFn inject)
      : folder_(std::move(folder)),
        path_(std::move(path)),
        access_(access),
        inject_(std::move(inject)) {}

  core::Result<std::vector<std::string>> SubKeyNames() override {
    if (closed_) return core::Unexpected(ErrRegistryInvalidHandle());
    // kKeyRead is 0x20019 and contains 0x0008, so it passes; a key opened with kKeySetValue alone,
    // 0x0002, is refused.
    if ((access_ & kKeyEnumerateSubKeys) == 0) return core::Unexpected(ErrRegistryAccessDenied());
    if (core::Error err = Inject(RegistryOp::kEnumerate, "")) return core::Unexpected(err);
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      if (fs::is_directory(fs::symlink_status(it->path(), sec))) {
        names.push_back(it->path().filename().string());
      }
    }
    // A folder that cannot be opened yields the end iterator and sets ec, so this check separates
    // a failure from a key without subkeys. ENOENT means the folder went away after the key was
    // opened.
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory)
        return core::Unexpected(ErrRegistryNotFound());
      return core::Unexpected(core::Errorf("enumerate {}: {}", path_, ec.message()));
    }
    // Directory order is unspecified. The sort compares bytes, so "Zeta" comes before "alpha".
    std::sort(names.begin(), names.end());
    return names;
  }

  core::Result<std::string> GetStringValue(std::string_view name) override {
    if (closed_) return core::Unexpected(ErrRegistryInvalidHandle());
    if ((access_ & kKeyQueryValue) == 0) return core::Unexpected(ErrRegistryAccessDenied());
    if (core::Error err = Inject(RegistryOp::kReadValue, name)) return core::Unexpected(err);
    // Names that could reach another folder, such as "..", are reported as absent values before
    // any path is built.
    if (!UsableName(name)) return core::Unexpected(ErrRegistryNotFound());
    std::optional<fs::path> file = FindEntry(folder_, name, /*want_folder=*/false);
    if (!file) return core::Unexpected(ErrRegistryNotFound());
    std::ifstream in(*file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
      return core::Unexpected(core::Errorf("read value {} of {}: read failed", name, path_));
    // A REG_SZ value carries its terminating NUL; the text stops there.
    if (std::size_t nul = data.find('\0'); nul != std::string::npos) data.resize(nul);
    return data;
  }

  core::Error DeleteValue(std::string_view name) override {
    if (closed_) return ErrRegistryInvalidHandle();
    if ((access_ & kKeySetValue) == 0) return ErrRegistryAccessDenied();
    if (core::Error err = Inject(RegistryOp::kDeleteValue, name)) return err;
    if (!UsableName(name)) return ErrRegistryNotFound();
    std::optional<fs::path> file = FindEntry(folder_, name, /*want_folder=*/false);
    if (!file) return ErrRegistryNotFound();
    std::error_code ec;
    // remove returns false without an error code when the file vanished after FindEntry saw it,
    // hence the two wordings below.
    if (!fs::remove(*file, ec) || ec) {
      return core::Errorf("delete value {} of {}: {}", name, path_,
                          ec ? ec.message() : "already gone");
    }
    return {};
  }

  core::Error Close() override {
    if (closed_) return ErrRegistryInvalidHandle();
    // The key is marked closed before the hook runs, so an injected close failure still leaves it
    // closed and a second Close reports an invalid handle.
    closed_ = true;
    return Inject(RegistryOp::kClose, "");
  }

 private:
  core::Error Inject(RegistryOp op, std::string_view value) {
    return inject_ ? inject_(op, path_, value) : core::Error();
  }

  fs::path folder_;
  std::string path_;  // as the caller opened it, for errors and injection
  uint32_t access_;
  InjectFn inject_;
  bool closed_ = false;
};

class FileRegistry : public Registry {
 public:
  FileRegistry(std::string root, FileRegistryOptions options)
      : root_(std::move(root)), options_(std::move(options)) {}

  core::Result<std::unique_ptr<RegistryKey>> OpenKey(RegistryRoot root, std::string_view path,
                                                     uint32_t access) override {
    if (options_.inject_failure) {
      // The hook comes before the checks on the root, so an injected open failure is returned even
      // when no root folder is set.
      if (core::Error err = options_.inject_failure(RegistryOp::kOpen, path, "")) {
        return core::Unexpected(err);
      }
    }
    // With an empty root the hive name would become a relative path and be looked up in the
    // current folder.
    if (root_.empty()) return core::Unexpected(ErrRegistryNotFound());
    fs::path folder = fs::path(root_);
    std::optional<fs::path> hive = FindEntry(folder, RootName(root), /*want_folder=*/true);
    if (!hive) return core::Unexpected(ErrRegistryNotFound());
    folder = *hive;
    std::string_view rest = path;
    // For "SOFTWARE\Vendor" the first pass takes "SOFTWARE" and leaves "Vendor"; the second finds
    // no separator and empties `rest`. Leading, trailing and doubled backslashes give empty parts,
    // which are skipped, and an empty path opens the root key itself.
    while (!rest.empty()) {
      std::size_t cut = rest.find('\\');
      std::string_view part = rest.substr(0, cut);
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      if (part.empty()) continue;
      if (!UsableName(part)) return core::Unexpected(ErrRegistryNotFound());
      std::optional<fs::path> next = FindEntry(folder, part, /*want_folder=*/true);
      if (!next) return core::Unexpected(ErrRegistryNotFound());
      folder = *next;
    }
    // The key gets its own copies of the folder, path and hook, so it stays usable after the
    // registry is destroyed. The path keeps the caller's spelling, while `folder` has the spelling
    // found on disk.
    return std::unique_ptr<RegistryKey>(
        std::make_unique<FileKey>(folder, std::string(path), access, options_.inject_failure));
  }

 private:
  static std::string_view RootName(RegistryRoot root) {
    switch (root) {
      case RegistryRoot::kLocalMachine:
        return "HKEY_LOCAL_MACHINE";
    }
    return "";
  }

  std::string root_;
  FileRegistryOptions options_;
};

}  // namespace

std::unique_ptr<Registry> NewFileRegistry(std::string root_folder, FileRegistryOptions options) {
  return std::make_unique<FileRegistry>(std::move(root_folder), std::move(options));
}

#ifndef _WIN32  // the Windows build's host registry is the real one (windows/registry.cc)
std::unique_ptr<Registry> HostRegistry() {
  // The variable is read on each call, so a change affects the next registry and not those already
  // made. Unset becomes an empty root, which makes each open fail as not found.
  const char* root = std::getenv(std::string(kRootFolderEnv).c_str());
  return NewFileRegistry(root == nullptr ? std::string() : std::string(root));
}
#endif

}  // namespace kelmoria::platform
