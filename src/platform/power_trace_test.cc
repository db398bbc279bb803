#include "platform/power_trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace kelmoria::platform {
namespace {

namespace fs = std::filesystem;

TEST(PowerEventRecordTest, PropertiesReadAsIntegerOrText) {
  PowerEventRecord r;
  r.properties.emplace("TargetState", int64_t{4});
  r.properties.emplace("SystemAction", std::string("Sleep"));
  EXPECT_EQ(r.GetInt("TargetState").value(), 4);
  EXPECT_EQ(r.GetString("TargetState").value(), "4");
  EXPECT_EQ(r.GetString("SystemAction").value(), "Sleep");
  EXPECT_EQ(r.GetInt("SystemAction").error().Message(), "property SystemAction is not an integer");
  EXPECT_EQ(r.GetInt("Missing").error().Message(), "property Missing not found");
  EXPECT_FALSE(r.GetString("Missing").has_value());
}

// Collects what a consumer hands over, for a waiting test thread.
class Collected {
 public:
  void Add(const PowerEventRecord& r) {
    std::lock_guard lock(mu_);
    records_.push_back(r);
    cv_.notify_all();
  }
  std::vector<PowerEventRecord> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return records_.size() >= n; });
    return records_;
  }

 private:
  std::mutex mu_;  // guards records_
  std::condition_variable cv_;
  std::vector<PowerEventRecord> records_;
};

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(FolderPowerTraceTest, FilesAreHandedOverInNameOrderAndRemoved) {
  testsupport::TempDir dir;
  const fs::path folder = dir.path() / "events";
  auto trace = NewFolderPowerTrace(folder.string());
  auto session = trace->CreateSession("KelmoriaPowerEventsSession");
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  ASSERT_TRUE(fs::is_directory(folder));
  ASSERT_FALSE((*session)->EnableProvider("{guid}", 255, 1));

  WriteFile(folder / "002.json",
            R"({"provider":"Microsoft-Windows-Kernel-Power","id":187,)"
            R"("properties":{"SystemAction":"Hibernate"}})");
  WriteFile(folder / "001.json",
            R"({"provider":"Microsoft-Windows-Kernel-Power","id":42,"keywords":32768,)"
            R"("task":64,"opcode":1,"level":4,"properties":{"TargetState":3}})");
  WriteFile(folder / "003.json", "not json");                 // skipped and removed
  WriteFile(folder / "004.json", R"({"id":"42"})");         // wrong type: skipped
  WriteFile(folder / "005.tmp", R"({"id":1})");             // still being written
  WriteFile(folder / "006.json", R"({"id":506})");

  Collected got;
  ASSERT_FALSE((*session)->StartConsumer([&](const PowerEventRecord& r) { got.Add(r); }));
  std::vector<PowerEventRecord> records = got.WaitFor(3);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].id, 42);
  EXPECT_EQ(records[0].keywords, 32768u);
  EXPECT_EQ(records[0].task, 64);
  EXPECT_EQ(records[0].opcode, 1);
  EXPECT_EQ(records[0].level, 4);
  EXPECT_EQ(records[0].GetInt("TargetState").value(), 3);
  EXPECT_EQ(records[1].id, 187);
  EXPECT_EQ(records[1].GetString("SystemAction").value(), "Hibernate");
  EXPECT_EQ(records[2].id, 506);
  EXPECT_EQ(records[2].provider_name, "");

  // A file renamed into place later is picked up as well.
  WriteFile(folder / "007.tmp", R"({"id":107})");
  fs::rename(folder / "007.tmp", folder / "007.json");
  records = got.WaitFor(4);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[3].id, 107);

  (*session)->Stop();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"005.tmp"});
}

TEST(FolderPowerTraceTest, HostTraceFollowsTheEnvironment) {
  testsupport::TempDir dir;
  ::unsetenv("KELMORIA_POWER_EVENTS_DIR");
  auto none = HostPowerTrace()->CreateSession("s");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "no power event trace on this host (KELMORIA_POWER_EVENTS_DIR is not set)");
  ::setenv("KELMORIA_POWER_EVENTS_DIR", (dir.path() / "feed").c_str(), 1);
  EXPECT_TRUE(HostPowerTrace()->CreateSession("s").has_value());
  EXPECT_TRUE(fs::is_directory(dir.path() / "feed"));
  ::unsetenv("KELMORIA_POWER_EVENTS_DIR");
}

}  // namespace
}  // namespace kelmoria::platform
