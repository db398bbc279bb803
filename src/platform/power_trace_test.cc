/*
 * Exercises the typed property reads of an event record, the folder trace from session creation to
 * the last delivered file, and the parser of a single event file. The folder cases mostly put
 * their files in place before StartConsumer, so that file names, not the moment of writing, decide
 * the order of delivery. The consumer's task then appends each record to a mutex-guarded
 * collector, while the test thread blocks until enough have come. Stop comes before a look at what
 * is left in the folder, because a record can arrive while its file is still there.
 */
#include "platform/power_trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "logging/record.h"
#include "testsupport/log_capture.h"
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
  // GetInt does not try to convert a text, while GetString above does turn the integer 4 into "4".
  EXPECT_EQ(r.GetInt("SystemAction").error().Message(), "property SystemAction is not an integer");
  EXPECT_EQ(r.GetInt("Missing").error().Message(), "property Missing not found");
  EXPECT_FALSE(r.GetString("Missing").has_value());
}

// Collects what a consumer hands over, for a waiting test thread.
class Collected {
 public:
  // Runs on the consumer's task. It stores a copy, so the records stay readable after the callback
  // has returned.
  void Add(const PowerEventRecord& r) {
    std::lock_guard lock(mu_);
    records_.push_back(r);
    cv_.notify_all();
  }
  // Counts from the first record ever added, not from the previous call, so a later wait asks for
  // the new total: 3, then 4. After ten seconds it returns whatever has come, possibly fewer than
  // n, so callers check the size before they index. The result is a copy made under the lock,
  // which a later Add cannot change.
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

// The temporary stream is closed at the end of the statement, so the contents are written out
// before this returns. It writes straight to the given name; once a consumer runs, use a .tmp name
// and rename, or a half-written file may be read.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(FolderPowerTraceTest, FilesAreHandedOverInNameOrderAndRemoved) {
  testsupport::TempDir dir;
  const fs::path folder = dir.path() / "events";
  auto trace = NewFolderPowerTrace(folder.string());
  auto session = trace->CreateSession("KelmoriaPowerEventsSession");
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  // The test never makes this folder itself: CreateSession has to.
  ASSERT_TRUE(fs::is_directory(folder));
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE((*session)->EnableProvider("{guid}", 255, 1));

  // Written before 001.json on purpose, so that delivery in order of creation would fail the
  // checks below.
  WriteFile(folder / "002.json", R"({"provider":"Microsoft-Windows-Kernel-Power","id":187,)"
                                 R"("properties":{"SystemAction":"Hibernate"}})");
  WriteFile(folder / "001.json",
            R"({"provider":"Microsoft-Windows-Kernel-Power","id":42,"keywords":32768,)"
            R"("task":64,"opcode":1,"level":4,"properties":{"TargetState":3}})");
  WriteFile(folder / "003.json", "not json");        // skipped and removed
  WriteFile(folder / "004.json", R"({"id":"42"})");  // wrong type: skipped
  WriteFile(folder / "005.tmp", R"({"id":1})");      // still being written
  WriteFile(folder / "006.json", R"({"id":506})");

  Collected got;
  ASSERT_FALSE((*session)->StartConsumer([&](const PowerEventRecord& r) { got.Add(r); }));
  // Of the six files three are delivered: 001, 002 and 006. The last one also shows that the two
  // bad files before it do not end delivery.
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

TEST(FolderPowerTraceTest, AFileThatDoesNotParseIsDroppedWithAWarningNamingIt) {
  // Declared ahead of the session so that it is in place before the consumer starts and outlives
  // it.
  testsupport::ScopedLogCapture<testsupport::LogRecorder<testsupport::TextEntry>> log;
  testsupport::TempDir dir;
  const fs::path folder = dir.path() / "events";
  auto trace = NewFolderPowerTrace(folder.string());
  auto session = trace->CreateSession("KelmoriaPowerEventsSession");
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  // Nested arrays past the size cap, then past the depth cap within it.
  WriteFile(folder / "001.json", std::string(40'000, '[') + std::string(40'000, ']'));
  // The first file is 80,000 bytes, over the cap of 65,536. This one is only 2,002 bytes, so it
  // passes the size check and fails on depth alone.
  WriteFile(folder / "002.json", std::string(1'001, '[') + std::string(1'001, ']'));
  WriteFile(folder / "003.json", R"({"id":42,"properties":{"TargetState":4}})");

  Collected got;
  ASSERT_FALSE((*session)->StartConsumer([&](const PowerEventRecord& r) { got.Add(r); }));
  std::vector<PowerEventRecord> records = got.WaitFor(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, 42);
  EXPECT_EQ(records[0].GetInt("TargetState").value(), 4);
  (*session)->Stop();
  EXPECT_TRUE(fs::is_empty(folder));

  const auto dropped = log->Find("power event file dropped");
  // Files are taken in name order, so the record from 003.json shows that both earlier files were
  // already dealt with.
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].level, logging::kLevelWarn);
  EXPECT_EQ(dropped[0].At("file"), (folder / "001.json").string());
  EXPECT_EQ(dropped[0].At("error"), "larger than 65536 bytes");
  EXPECT_EQ(dropped[1].At("file"), (folder / "002.json").string());
  // Offsets count from zero: the 1,001st bracket, the first one past the cap of 1,000, stands at
  // offset 1000.
  EXPECT_EQ(dropped[1].At("error"), "invalid JSON: nesting deeper than 1000 levels at offset 1000");
}

#ifdef _WIN32
// A file its producer still holds open without read sharing is not lost:
// it is read once it is let go, and the files after it wait for it.
TEST(FolderPowerTraceTest, AFileHeldOpenIsReadOnceItIsLetGo) {
  testsupport::ScopedLogCapture<testsupport::LogRecorder<testsupport::TextEntry>> log;
  testsupport::TempDir dir;
  const fs::path folder = dir.path() / "events";
  auto trace = NewFolderPowerTrace(folder.string());
  auto session = trace->CreateSession("KelmoriaPowerEventsSession");
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  WriteFile(folder / "000.json", R"({"id":100})");
  WriteFile(folder / "001.json", R"({"id":101})");
  WriteFile(folder / "002.json", R"({"id":102})");
  // A share mode of 0 makes every other attempt to open the file fail until this handle is closed.
  HANDLE held = CreateFileW((folder / "001.json").wstring().c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  Collected got;
  ASSERT_FALSE((*session)->StartConsumer([&](const PowerEventRecord& r) { got.Add(r); }));
  // The first file handed over means the held one was met in that pass.
  ASSERT_GE(got.WaitFor(1).size(), 1u);
  CloseHandle(held);
  std::vector<PowerEventRecord> records = got.WaitFor(3);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].id, 100);
  // Had the consumer passed over the held file and gone on, 102 would stand here.
  EXPECT_EQ(records[1].id, 101);
  EXPECT_EQ(records[2].id, 102);
  (*session)->Stop();
  EXPECT_TRUE(log->Find("power event file dropped").empty());
}
#endif

TEST(PowerEventFileTest, ReadsTheFormAndRefusesWhatDoesNotFit) {
  struct Case {
    const char* text;
    // Compared with the parser's message, so an empty text also demands that parsing succeeds. The
    // first row holds the largest value of each integer field, and the rows after it step just
    // outside a range, such as 65536 for id, or give the wrong kind; 1.0 is refused although it is
    // whole.
    std::string error;  // empty: read
  } cases[] = {
      {R"({"id":65535,"keywords":18446744073709551615,"task":65535,"opcode":255,"level":255})", ""},
      {R"({"id":65536})", "field id is not an integer from 0 to 65535"},
      {R"({"opcode":256})", "field opcode is not an integer from 0 to 255"},
      {R"({"level":-1})", "field level is not an integer from 0 to 255"},
      {R"({"task":1.0})", "field task is not an integer from 0 to 65535"},
      {R"({"provider":7})", "field provider is not a text"},
      {R"({"properties":[1]})", "field properties is not an object"},
      {R"({"properties":{"a":9223372036854775808}})",
       "property a is neither a 64-bit integer nor a text"},
      {R"({"properties":{"a":{"b":1}}})", "property a is neither a 64-bit integer nor a text"},
      {"[1]", "not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParsePowerEventFile(c.text);
    EXPECT_EQ(r ? "" : r.error().Message(), c.error);
  }
  // Repeats a key at both levels. Property a changes from a text to an integer, so GetInt succeeds
  // only if the later value replaced the earlier one.
  auto r = ParsePowerEventFile(R"({"id":1,"id":2,"properties":{"a":"x","a":3}})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->id, 2);  // the last of a repeated key, as before
  EXPECT_EQ(r->GetInt("a").value(), 3);
}

#ifndef _WIN32
// Without the folder named, Linux has no trace (Windows has the kernel's).
TEST(FolderPowerTraceTest, HostTraceFollowsTheEnvironment) {
  testsupport::TempDir dir;
  ::unsetenv("KELMORIA_POWER_EVENTS_DIR");
  auto none = HostPowerTrace()->CreateSession("s");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "no power event trace on this host (KELMORIA_POWER_EVENTS_DIR is not set)");
  ::setenv("KELMORIA_POWER_EVENTS_DIR", (dir.path() / "feed").c_str(), 1);
  // The same process now gets a working trace, so the variable's earlier absence must not be
  // remembered between calls.
  EXPECT_TRUE(HostPowerTrace()->CreateSession("s").has_value());
  EXPECT_TRUE(fs::is_directory(dir.path() / "feed"));
  ::unsetenv("KELMORIA_POWER_EVENTS_DIR");
}
#endif

}  // namespace
}  // namespace kelmoria::platform
