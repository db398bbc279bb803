#include "platform/durable_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kelmoria::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder of the test's own, removed afterwards.
class Folder {
 public:
  Folder() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("kelmoria-durable-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(DurableFileTest, ReplacementStepsLeaveTheNewContent) {
  Folder dir;
  const std::string target = dir / "kelmoria.conf";
  const std::string tmp = dir / "kelmoria.conf.tmp";
  Write(target, "old");

#ifdef _WIN32
  const int fd = ::_open(tmp.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::_write(fd, "new", 3), 3);
  EXPECT_FALSE(SyncFile(fd, tmp));
  ::_close(fd);
#else
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "new", 3), 3);
  EXPECT_FALSE(SyncFile(fd, tmp));
  ::close(fd);
#endif
  // Over an existing file, the case a plain rename refuses on Windows.
  EXPECT_FALSE(RenameOver(tmp, target));
  EXPECT_FALSE(SyncFolder(dir.str()));
  EXPECT_EQ(Read(target), "new");
  EXPECT_FALSE(fs::exists(tmp));

  core::Error err = RenameOver(dir / "missing", target);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("rename " + (dir / "missing") + " " + target + ": ", 0), 0u)
      << err.Message();
  EXPECT_EQ(Read(target), "new");
  EXPECT_TRUE(SyncFile(-1, "x"));
}

void CloseFd(int fd) {
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

// A new file is ours alone: a name that is taken, by a file or by a link to
// one, is refused and what it names stays as it was.
TEST(DurableFileTest, CreateNewFileRefusesEveryTakenName) {
  Folder dir;
  const std::string path = dir / "kelmoria.conf.tmp.1";
  bool taken = true;
  auto fd = CreateNewFile(path, true, &taken);
  ASSERT_TRUE(fd) << fd.error().Message();
  EXPECT_FALSE(taken);
  CloseFd(*fd);
  EXPECT_TRUE(fs::is_regular_file(path));
#ifndef _WIN32
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif

  Write(dir / "victim", "kept");
  std::error_code ec;
  fs::create_symlink(dir / "victim", dir / "link", ec);
  // Links need a privilege on Windows; the plain file case still holds.
  std::vector<std::string> names = {path};
  if (!ec) names.push_back(dir / "link");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto again = CreateNewFile(name, true, &taken);
    ASSERT_FALSE(again);
    EXPECT_TRUE(taken);
    EXPECT_EQ(again.error().Message().rfind("open " + name + ": ", 0), 0u)
        << again.error().Message();
  }
  EXPECT_EQ(Read(dir / "victim"), "kept");

  auto missing = CreateNewFile(dir / "no-such-folder/x", false, &taken);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(taken);
}

// A second writer waits until the first lets go: it never holds the lock
// while the first still does.
TEST(DurableFileTest, WriterLockMakesTheSecondWriterWait) {
  Folder dir;
  const std::string target = dir / "kelmoria.conf";
  auto first = WriterLock::Acquire(target);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(fs::exists(target + ".lock"));

  std::mutex mu;
  std::condition_variable cv;
  bool second_holds = false;
  std::atomic<bool> first_released{false};
  bool released_when_taken = false;
  std::thread second([&] {
    auto lock = WriterLock::Acquire(target);
    ASSERT_TRUE(lock) << lock.error().Message();
    std::lock_guard g(mu);
    released_when_taken = first_released.load();
    second_holds = true;
    cv.notify_all();
  });
  {
    // Expected to run out: a lock that does not block ends this wait early.
    std::unique_lock g(mu);
    EXPECT_FALSE(cv.wait_for(g, 200ms, [&] { return second_holds; }));
  }
  first_released = true;
  { WriterLock gone = std::move(*first); }
  {
    std::unique_lock g(mu);
    EXPECT_TRUE(cv.wait_for(g, 30s, [&] { return second_holds; }));
  }
  second.join();
  EXPECT_TRUE(released_when_taken);

  auto bad = WriterLock::Acquire(dir / "no-such-folder" + "/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("open ", 0), 0u) << bad.error().Message();
}

// A try never waits: while the lock is held it fails at once, known by
// its identity, and once the holder lets go it takes the lock.
TEST(DurableFileTest, TryAcquireFailsAtOnceWhileTheLockIsHeld) {
  Folder dir;
  const std::string target = dir / "kelmoria-agent";
  auto first = WriterLock::TryAcquire(target);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = WriterLock::TryAcquire(target);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrLockHeld())) << second.error().Message();
  EXPECT_EQ(second.error().Message().rfind("lock " + target + ".lock: ", 0), 0u)
      << second.error().Message();
  { WriterLock gone = std::move(*first); }
  EXPECT_TRUE(WriterLock::TryAcquire(target));

  auto bad = WriterLock::TryAcquire(dir / "no-such-folder" + "/x");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(ErrLockHeld()));
}

}  // namespace
}  // namespace kelmoria::platform
