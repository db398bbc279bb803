// The receipts file on real files: its exact form and modes, reading it
// back, and every way a file can be unusable.
#include "modules/plugin_runtime/host_transition/receipt_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "modules/plugin_runtime/host_transition/test_util.h"
#include "testsupport/access_list.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::modules::plugin_runtime::host_transition {
namespace {

// Binary mode, so that the comparison sees the bytes exactly as they are on disk.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a store opens it.
  std::ofstream(path, std::ios::binary) << text;
}

#ifndef _WIN32  // Windows keeps no modes
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permission and special bits, so the result compares
  // directly with values such as 0600.
  return st.st_mode & 07777;
}
#endif

// A small receipt that varies by id and revision, so that two versions of one transition have
// different bytes.
actions::HostTransitionReceipt Receipt(const std::string& id, uint64_t revision) {
  actions::HostTransitionReceipt r;
  *r.mutable_identity() = TestIdentity(id);
  r.set_revision(revision);
  r.set_state(actions::HOST_TRANSITION_RECEIPT_STATE_PREPARING);
  auto* o = r.add_plugins();
  o->set_plugin_name("backup");
  o->set_preparation_order(1);
  return r;
}

// Neither `data` nor `nested` exists at first: opening must cope with that, and the first Put has
// to create both.
TEST(ReceiptStoreTest, WritesTheExactFileAndReadsItBack) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "data/nested/host-transition-receipts.json";
  auto store = FileHostTransitionStore::Open(path);
  ASSERT_TRUE(store) << store.error().Message();
  auto none = (*store)->Get("t-b");
  ASSERT_TRUE(none);
  // A missing file gives a working store, and an unknown id is an empty value, not an error.
  EXPECT_FALSE(none->has_value());

  // "t-b" is stored first, yet "t-a" must come first in the file. Storing "t-b" again at revision
  // 2 must replace its entry, not add another.
  auto b = Receipt("t-b", 1), a = Receipt("t-a", 3);
  ASSERT_FALSE((*store)->Put(b));
  ASSERT_FALSE((*store)->Put(a));
  b.set_revision(2);
  ASSERT_FALSE((*store)->Put(b));

  EXPECT_EQ(ReadFile(path), R"({"version":1,"receipts":{"t-a":")" + Base64Encode(Bytes(a)) +
                                R"(","t-b":")" + Base64Encode(Bytes(b)) + R"("}})");
#ifdef _WIN32  // the owner, SYSTEM and the Administrators only
  EXPECT_EQ(testsupport::OthersWithAccess(path), "");
  EXPECT_EQ(testsupport::OthersWithAccess(tmp / "data"), "");
  EXPECT_EQ(testsupport::OthersWithAccess(tmp / "data/nested"), "");
#else
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(tmp / "data"), 0750);
  EXPECT_EQ(ModeOf(tmp / "data/nested"), 0750);
#endif
  // Three writes went through temporary files, none of which may remain beside the receipts.
  for (const auto& e : std::filesystem::directory_iterator(tmp / "data/nested")) {
    EXPECT_EQ(e.path().filename(), "host-transition-receipts.json") << "left behind: " << e.path();
  }

  // A second store has only the file to read from, so this result cannot come from the first one's
  // memory.
  auto reopened = FileHostTransitionStore::Open(path);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  auto got = (*reopened)->Get("t-b");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(Bytes(**got), Bytes(b));
}

TEST(ReceiptStoreTest, UnusableFilesAreReportedNeverTakenForEmpty) {
  testsupport::TempDir tmp;
  // The first seven contents fail as JSON or by a wrong type; the second is cut off inside a
  // string, as a torn write would leave it. The last four have the right types but the wrong
  // version or no receipts, and an absent version is reported as 0.
  struct Case {
    const char* content;
    const char* error;
  } cases[] = {
      {"", "decode host transition receipts: "},
      {R"({"version":1,"receipts":{"t-1":"CgQKAnYx)", "decode host transition receipts: "},
      {"[]", "decode host transition receipts: "},
      {R"({"version":"1","receipts":{}})", "decode host transition receipts: "},
      {R"({"version":-1,"receipts":{}})", "decode host transition receipts: "},
      {R"({"version":1,"receipts":[]})", "decode host transition receipts: "},
      {R"({"version":1,"receipts":{"t-1":5}})", "decode host transition receipts: "},
      {R"({"version":2,"receipts":{}})", "unsupported host transition receipt store version 2"},
      {R"({"version":1})", "unsupported host transition receipt store version 1"},
      {R"({"version":1,"receipts":null})", "unsupported host transition receipt store version 1"},
      {R"({"receipts":{}})", "unsupported host transition receipt store version 0"},
  };
  for (const auto& c : cases) {
    const std::string path = tmp / "receipts.json";
    WriteFile(path, c.content);
    auto store = FileHostTransitionStore::Open(path);
    ASSERT_FALSE(store) << c.content;
    // Compares the beginning only, since the rest of a decode error can be the JSON library's own
    // wording.
    EXPECT_TRUE(store.error().Message().starts_with(c.error))
        << c.content << ": " << store.error().Message();
  }
  // A folder exists but cannot be read as a file, so it must give a read error and not an empty
  // store.
  std::filesystem::create_directory(tmp / "a-folder");
  auto unreadable = FileHostTransitionStore::Open(tmp / "a-folder");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Message().starts_with("read host transition receipts: "))
      << unreadable.error().Message();
}

// "!!!!" has a valid length but no valid character, so it fails in Base64 at byte 0. "//8=" is
// good Base64 for the bytes 0xff 0xff, which are no valid message: the number they begin never
// ends.
TEST(ReceiptStoreTest, AnUndecodableEntryFailsOnlyItsOwnTransition) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "receipts.json";
  WriteFile(path, R"({"version":1,"receipts":{"bad":"!!!!","junk":"//8=","good":")" +
                      Base64Encode(Bytes(Receipt("good", 4))) + R"("}})");
  auto store = FileHostTransitionStore::Open(path);
  // Opening succeeds in spite of two broken entries, because entries are decoded only in Get.
  ASSERT_TRUE(store) << store.error().Message();
  auto bad = (*store)->Get("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            R"(decode host transition receipt "bad": illegal base64 data at input byte 0)");
  auto junk = (*store)->Get("junk");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().Message().starts_with(R"(unmarshal host transition receipt "junk": )"));
  auto good = (*store)->Get("good");
  ASSERT_TRUE(good && good->has_value());
  EXPECT_EQ((*good)->revision(), 4u);
}

TEST(ReceiptStoreTest, AFailedWriteLeavesFileAndMemoryAsTheyWere) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "receipts.json";
  // Opened before the folder is put in the way; afterwards Open itself would fail.
  auto store = FileHostTransitionStore::Open(path);
  ASSERT_TRUE(store);
  // A non-empty folder where the file belongs: the rename cannot replace it.
  std::filesystem::create_directories(tmp / "receipts.json/inside");
  core::Error err = (*store)->Put(Receipt("t-1", 1));
  ASSERT_TRUE(err);
  // The failure comes from the rename, so the temporary file had been written in full by then and
  // has to be cleaned up.
  EXPECT_TRUE(err.Message().starts_with("replace host transition receipt store: "))
      << err.Message();
  auto got = (*store)->Get("t-1");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  // The one entry left is the blocking folder; what lies inside it is not counted.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1)
      << "temporary file left";
}

TEST(ReceiptStoreTest, Base64) {
  // The texts cover each remainder: none, one and two bytes left over. The last value needs its
  // explicit length, as its third byte is zero and would otherwise end the string.
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto back = Base64Decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
  // Covers each byte value, including those that are negative where char is signed. 256 bytes are
  // 85 full groups and one byte, so the padding is used as well.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(*Base64Decode(Base64Encode(all)), all);
  // In turn: a wrong length, one character where two are needed, padding at the start, padding in
  // the middle, padding before the last group, a trailing line break, and a character outside the
  // standard alphabet.
  for (const char* bad : {"Zg=", "Z===", "=Zg=", "Zm=v", "Zg==Zg==", "Zm9v\n", "Zm-v"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(ReceiptStoreTest, ReceiptsLieBesideTheDatabaseFile) {
  // Joined with the system's separator.
  EXPECT_EQ(
      ReceiptsPathFor("/var/lib/Kelmoria-Agent/data/agent.db"),
      (std::filesystem::path("/var/lib/Kelmoria-Agent/data") / "host-transition-receipts.json")
          .string());
  // A bare file name has no folder, so the receipts go to the current one, written as ".".
  EXPECT_EQ(ReceiptsPathFor("agent.db"),
            (std::filesystem::path(".") / "host-transition-receipts.json").string());
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime::host_transition
