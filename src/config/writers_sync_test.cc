// The writers' durability order, seen from the system calls: this binary
// interposes fsync and rename and records them while a test asks it to.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include "config/store.h"
#include "config/testing/testing_util.h"
#include "config/writers.h"

namespace {

// The replaced calls serve the whole process, so they can come from any thread.
std::mutex calls_mu;
bool recording = false;          // guarded by calls_mu
std::vector<std::string> calls;  // guarded by calls_mu

std::string PathOf(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink returns the length and writes no terminating zero, so the string is built from that
  // length. The link names the real path, with symbolic links resolved.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
  return n < 0 ? "?" : std::string(buf, static_cast<size_t>(n));
}

void Record(std::string call) {
  std::lock_guard lock(calls_mu);
  if (recording) calls.push_back(std::move(call));
}

}  // namespace

extern "C" int fsync(int fd) {
  // RTLD_NEXT finds the definition that follows this one in the search order; calling fsync by
  // name here would recurse without end.
  static auto* real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  Record("fsync " + PathOf(fd));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static auto* real =
      reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  Record(std::string("rename ") + from + " " + to);
  return real(from, to);
}

namespace kelmoria::config {
namespace {

std::vector<std::string> Recorded(const std::function<core::Error()>& op) {
  {
    // The lock is released before op runs: its fsync and rename calls take the same mutex in
    // Record and would deadlock.
    std::lock_guard lock(calls_mu);
    calls.clear();
    recording = true;
  }
  core::Error err = op();
  std::lock_guard lock(calls_mu);
  recording = false;
  EXPECT_FALSE(err) << err.Message();
  return calls;
}

TEST(WritersDurabilityTest, TempFileSyncedBeforeRenameAndFolderAfter) {
  testing::TempRoot root;
  // PathOf reports resolved paths, so the expected names must be resolved too.
  const std::string dir = std::filesystem::canonical(root.path()).string();
  const std::string main = dir + "/kelmoria.conf";
  const std::string override_file = dir + "/kelmoria-settings.conf";
  testing::WriteFile(main, "k = 1\nj = 2\n");
  ASSERT_FALSE(LoadAgent(main));
  ASSERT_FALSE(Set("k", "3"));
  const std::string pid = std::to_string(::getpid());
  auto expected = [&](const std::string& target) {
    const std::string tmp = target + ".tmp." + pid;
    // The data must reach the disk before the name points to it, and the folder's sync makes the
    // new name itself last. The list is compared whole, so an extra call fails too.
    return std::vector<std::string>{"fsync " + tmp, "rename " + tmp + " " + target, "fsync " + dir};
  };
  EXPECT_EQ(Recorded([&] { return SaveMainConfig(main, {"k"}); }), expected(main));
  EXPECT_EQ(Recorded([&] { return DeleteMainConfigKeys(main, {"j"}); }), expected(main));
  EXPECT_EQ(Recorded([&] { return SetOverrideSetting("logging", "level", "debug"); }),
            expected(override_file));
}

}  // namespace
}  // namespace kelmoria::config
