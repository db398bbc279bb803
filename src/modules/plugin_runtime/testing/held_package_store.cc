/*
 * Parks one chosen manifest read until the test lets it go, and passes everything else to
 * FilesystemPackageStore. HoldManifest arms the hold, the matching Manifest call disarms it and
 * waits, and Release wakes that reader. One mutex and one condition variable serve both the reader
 * and the test waiting for it.
 */
#include "modules/plugin_runtime/testing/held_package_store.h"

#include <filesystem>
#include <utility>

namespace kelmoria::modules::plugin_runtime::testing {
namespace {

// One spelling of a folder, whatever separators the caller joined it with.
std::string Folder(const std::string& path) {
  // Works on the text alone: "/p/a//1.0/" becomes "/p/a/1.0/", and the loop then drops the last
  // slash. A bare "/" is kept.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

HeldPackageStore::Hold HeldPackageStore::HoldManifest(const std::string& version_dir) {
  std::lock_guard lock(mu_);
  held_dir_ = Folder(version_dir);
  armed_ = true;
  // An earlier hold left this true, which would let the next reader straight through.
  released_ = false;
  return Hold(*this);
}

bool HeldPackageStore::HasReader() const {
  std::lock_guard lock(mu_);
  return reader_waiting_;
}

bool HeldPackageStore::WaitForReader(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return reader_waiting_; });
}

void HeldPackageStore::Release() {
  std::lock_guard lock(mu_);
  // Also disarms a hold that no reader reached, so a later read is not caught with nobody left to
  // release it.
  armed_ = false;
  released_ = true;
  changed_.notify_all();
}

core::Result<packagestore::PackageManifest> HeldPackageStore::Manifest(
    const std::string& version_dir) {
  {
    std::unique_lock lock(mu_);
    if (armed_ && Folder(version_dir) == held_dir_) {
      // Disarmed before the wait, so a second read of the same folder passes.
      armed_ = false;
      reader_waiting_ = true;
      changed_.notify_all();
      // The wait gives up mu_, which lets HasReader and Release in.
      changed_.wait(lock, [&] { return released_; });
      reader_waiting_ = false;
    }
  }
  // Read after the release and without the lock, so it sees what the test changed on disk
  // meanwhile.
  return FilesystemPackageStore().Manifest(version_dir);
}

core::Result<std::vector<PackageStore::VersionFolder>> HeldPackageStore::CompleteVersions(
    const std::string& plugin_folder) {
  // Like the calls below, takes no lock and works while a manifest read is held.
  return FilesystemPackageStore().CompleteVersions(plugin_folder);
}

core::Result<std::string> HeldPackageStore::ReadPointer(const std::string& plugin_folder,
                                                        std::string_view pointer) {
  return FilesystemPackageStore().ReadPointer(plugin_folder, pointer);
}

core::Error HeldPackageStore::WritePointer(const std::string& plugin_folder,
                                           std::string_view pointer, std::string_view version) {
  return FilesystemPackageStore().WritePointer(plugin_folder, pointer, version);
}

bool HeldPackageStore::InstallComplete(const std::string& version_dir) {
  return FilesystemPackageStore().InstallComplete(version_dir);
}

core::Error HeldPackageStore::CheckExecutable(const std::string& path) {
  return FilesystemPackageStore().CheckExecutable(path);
}

core::Result<PackageStore::Listing> HeldPackageStore::List(const std::string& plugin_folder) {
  return FilesystemPackageStore().List(plugin_folder);
}

}  // namespace kelmoria::modules::plugin_runtime::testing
