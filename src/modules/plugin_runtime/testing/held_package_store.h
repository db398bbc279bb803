// A package store for tests that can hold a start in the middle of its
// version resolution: the runtime takes it as RuntimeOptions::package_store,
// every call goes to the files under the plugin folder, and after
// HoldManifest(dir) the next read of that version folder's manifest stays
// in the store until the hold is released. The start that made the read
// stays exactly there (its start lock held, its instance not yet in the
// table) while the test sets up what races it.
//
// Threads: every call may come from any thread. The store must outlive the
// runtime; a Hold must not (its release lets a held start finish, which the
// runtime's stop would otherwise wait for). Not for production code.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_TESTING_HELD_PACKAGE_STORE_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_TESTING_HELD_PACKAGE_STORE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "modules/plugin_runtime/package_store.h"

namespace kelmoria::modules::plugin_runtime::testing {

class HeldPackageStore final : public PackageStore {
 public:
  HeldPackageStore() = default;
  HeldPackageStore(const HeldPackageStore&) = delete;
  HeldPackageStore& operator=(const HeldPackageStore&) = delete;

  // One armed hold; releases it when destroyed.
  class Hold {
   public:
    ~Hold() { Release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // True while a reader waits in the hold.
    bool HasReader() const { return store_.HasReader(); }
    // Waits (real time) for the reader; false at the deadline.
    bool WaitForReader(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
      return store_.WaitForReader(timeout);
    }
    // The held read (and any later one) goes on to the files.
    void Release() { store_.Release(); }

   private:
    friend class HeldPackageStore;
    explicit Hold(HeldPackageStore& store) : store_(store) {}
    HeldPackageStore& store_;
  };

  // Holds the next manifest read of `version_dir` (one hold at a time).
  [[nodiscard]] Hold HoldManifest(const std::string& version_dir);

  core::Result<std::vector<VersionFolder>> CompleteVersions(
      const std::string& plugin_folder) override;
  core::Result<std::string> ReadPointer(const std::string& plugin_folder,
                                        std::string_view pointer) override;
  core::Error WritePointer(const std::string& plugin_folder, std::string_view pointer,
                           std::string_view version) override;
  core::Result<packagestore::PackageManifest> Manifest(const std::string& version_dir) override;
  bool InstallComplete(const std::string& version_dir) override;
  core::Error CheckExecutable(const std::string& path) override;
  core::Result<Listing> List(const std::string& plugin_folder) override;

 private:
  bool HasReader() const;
  bool WaitForReader(std::chrono::milliseconds timeout);
  void Release();

  mutable std::mutex mu_;  // guards the four below
  std::condition_variable changed_;
  std::string held_dir_;  // the folder whose next manifest read is held; empty: none
  bool armed_ = false;
  bool reader_waiting_ = false;
  bool released_ = false;
};

}  // namespace kelmoria::modules::plugin_runtime::testing

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_TESTING_HELD_PACKAGE_STORE_H_
