/*
 * Runs the writer on real files in temporary directories and checks the names and contents left
 * behind. A fake clock sets the rotation times, so exact file names can be expected. Since removal
 * and compression happen on another thread, tests that depend on them call WaitForMaintenance
 * before looking at the directory.
 */
#include "logging/rotating_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <regex>

#include "logging/testing/test_util.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FixedTime;
using testing::ReadFile;
using testsupport::TempDir;

// Directory order is unspecified, so the names are sorted before they are compared.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The loop ends at the end of the data or on a read error; a damaged file therefore gives short
// text and fails the comparison.
std::string Gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.string().c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// Adding 100 keeps the number at three digits for the small i used here, so all lines have equal
// length and the size limits give predictable rotations.
std::string Line(int i) {
  return "line " + std::to_string(100 + i) + " of the rotating log\n";
}  // 30 bytes

TEST(RotatingFileWriterTest, RotatesCompressesAndKeepsAtMostMaxFiles) {
  TempDir dir;
  core::FakeClock clock(FixedTime(123));  // 2025-03-01T09:15:30.123Z
  {
    // The limit of 70 holds two lines but not three, max_files is 2 and compression is on. The
    // "logs" directory does not exist yet, so this also covers its creation by the writer.
    RotatingFileWriter w({(dir.path() / "logs" / "agent.log").string(), 70, 0h, 2, true, &clock});
    for (int i = 0; i < 10; ++i) {
      ASSERT_FALSE(w.Write(Line(i)));
      clock.Advance(1s);
    }
    w.WaitForMaintenance();
  }
  // Two lines per file: four rotations at 09:15:32, :34, :36, :38; the two newest stay.
  EXPECT_EQ(Names(dir.path() / "logs"),
            (std::vector<std::string>{"agent-2025-03-01T09-15-36.123.log.gz",
                                      "agent-2025-03-01T09-15-38.123.log.gz", "agent.log"}));
  EXPECT_EQ(Gunzip(dir.path() / "logs" / "agent-2025-03-01T09-15-38.123.log.gz"),
            Line(6) + Line(7));
  EXPECT_EQ(Gunzip(dir.path() / "logs" / "agent-2025-03-01T09-15-36.123.log.gz"),
            Line(4) + Line(5));
  EXPECT_EQ(ReadFile(dir.path() / "logs" / "agent.log"), Line(8) + Line(9));
}

// The clock stands still and the limit of 40 holds one line, so each write after the first rotates
// at the same instant. Five rotated files and the live one make six; fewer would mean that one
// rename had replaced another file.
TEST(RotatingFileWriterTest, RotationsInOneMillisecondLoseNothing) {
  TempDir dir;
  core::FakeClock clock(FixedTime());
  RotatingFileWriter w({(dir.path() / "a.log").string(), 40, 0h, 0, false, &clock});
  std::string all;
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(w.Write(Line(i)));
    all += Line(i);
  }
  w.WaitForMaintenance();
  std::string seen;
  auto names = Names(dir.path());
  ASSERT_EQ(names.size(), 6u);
  // Each rotation name moves on by a millisecond, so names sort oldest first.
  for (const auto& n : names) {
    // The live file holds the newest line, so it is left out here and added last.
    if (n != "a.log") seen += ReadFile(dir.path() / n);
  }
  seen += ReadFile(dir.path() / "a.log");
  EXPECT_EQ(seen, all);
}

TEST(RotatingFileWriterTest, RemovesRotatedFilesOlderThanMaxAgeAndLeavesOthersAlone) {
  TempDir dir;
  core::FakeClock clock(FixedTime());
  // Files that only look alike are never touched.
  for (const char* other :
       {"agent-notatime.log", "other-2020-01-01T00-00-00.000.log", "agent.txt"}) {
    // Each name fails a different test in Maintain: the first has no valid time, the second has a
    // valid time but another prefix, and the third lacks the "agent-" prefix.
    std::ofstream(dir.path() / other) << "x";
  }
  RotatingFileWriter w({(dir.path() / "agent.log").string(), 30, 24h, 0, false, &clock});
  ASSERT_FALSE(w.Write(Line(0)));
  ASSERT_FALSE(w.Write(Line(1)));  // rotation at day 0
  clock.Advance(36h);
  // This rotation triggers the round that removes the first file, which is 36 hours old against a
  // limit of 24. The file just rotated has age 0 and stays.
  ASSERT_FALSE(w.Write(Line(2)));  // rotation at day 1.5: the day-0 file is too old
  w.WaitForMaintenance();
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{
                                   "agent-2025-03-02T21-15-30.000.log", "agent-notatime.log",
                                   "agent.log", "agent.txt", "other-2020-01-01T00-00-00.000.log"}));
  EXPECT_EQ(ReadFile(dir.path() / "agent-2025-03-02T21-15-30.000.log"), Line(1));
}

// Each scope stands for one run of the program. The first adds a second line within the limit of
// 70; the second finds two lines, has no room for a third and rotates before writing it.
TEST(RotatingFileWriterTest, ExistingFileIsAppendedOrRotatedWhenFull) {
  TempDir dir;
  core::FakeClock clock(FixedTime());
  fs::path p = dir.path() / "agent.log";
  std::ofstream(p, std::ios::binary) << Line(0);
  {
    RotatingFileWriter w({p.string(), 70, 0h, 0, false, &clock});
    ASSERT_FALSE(w.Write(Line(1)));
  }
  EXPECT_EQ(ReadFile(p), Line(0) + Line(1));
  {
    RotatingFileWriter w({p.string(), 70, 0h, 0, false, &clock});
    ASSERT_FALSE(w.Write(Line(2)));
  }
  EXPECT_EQ(ReadFile(p), Line(2));
  EXPECT_EQ(ReadFile(dir.path() / "agent-2025-03-01T09-15-30.000.log"), Line(0) + Line(1));
}

TEST(RotatingFileWriterTest, WriteErrorsAreReturned) {
  // On Linux /dev/full opens normally but refuses data as a full disk would, so the error comes
  // from the write itself and not from opening.
  RotatingFileWriter full({"/dev/full", 0, 0h, 0, false, nullptr});
  core::Error err = full.Write("x\n");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("/dev/full"), std::string::npos);
  TempDir dir;
  // A regular file stands where the log directory should be, so this failure comes from the
  // opening step.
  fs::path blocker = dir.path() / "file";
  std::ofstream(blocker) << "x";
  RotatingFileWriter bad({(blocker / "agent.log").string(), 0, 0h, 0, false, nullptr});
  EXPECT_TRUE(bad.Write("x\n"));
}

}  // namespace
}  // namespace kelmoria::logging
