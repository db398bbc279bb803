/*
 * Checks the folder-backed registry against a small tree that is built anew in a temporary folder
 * for each test. The tests open keys through the public interface and compare the results with the
 * files on disk, covering name matching, access masks, closed keys, path confinement, the
 * environment variable and the failure hook. Expected failures are matched by error identity
 * rather than by message text.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace kelmoria::platform {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    key_ = root_ / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "Vendor" / "Components";
    fs::create_directories(key_ / "GuidA");
    fs::create_directories(key_ / "GuidB");
    // Length 39 covers the 37 characters of text, the written \0 and the literal's own terminator,
    // so the file really contains NUL bytes for GetStringValue to cut at.
    Write(key_ / "GuidA" / "ClientValue",
          std::string("C:\\Program Files\\Kelmoria-Agent\\x.exe\0", 39));
    // A regular file beside the subkey folders is a value of the key, so it must not appear among
    // the subkey names.
    Write(key_ / "Plain", "not a subkey");
  }

  static void Write(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }

  testsupport::TempDir temp_{"kelmoria-registry"};
  fs::path root_;
  fs::path key_;
};

TEST_F(RegistryTest, KeysAreFoldersAndValuesAreFilesMatchedWithoutCase) {
  auto registry = NewFileRegistry(root_.string());
  // No part of this path has the case used on disk, so each step below the root key depends on the
  // case-insensitive scan.
  auto key =
      registry->OpenKey(RegistryRoot::kLocalMachine, "software\\VENDOR\\components", kKeyRead);
  ASSERT_TRUE(key) << key.error().Message();
  auto names = (*key)->SubKeyNames();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"GuidA", "GuidB"}));
  ASSERT_TRUE((*key)->Close().ok());

  // Reading and deleting need different bits: kKeyRead supplies 0x0001 and kKeyWrite supplies
  // 0x0002.
  auto component = registry->OpenKey(RegistryRoot::kLocalMachine,
                                     "SOFTWARE\\Vendor\\Components\\guida", kKeyRead | kKeyWrite);
  ASSERT_TRUE(component);
  auto value = (*component)->GetStringValue("clientvalue");
  ASSERT_TRUE(value);
  // The terminating NUL of the stored text is not part of it.
  EXPECT_EQ(*value, "C:\\Program Files\\Kelmoria-Agent\\x.exe");
  EXPECT_TRUE((*component)->GetStringValue("Missing").error().Is(ErrRegistryNotFound()));
  EXPECT_TRUE((*component)->DeleteValue("ClientValue").ok());
  EXPECT_FALSE(fs::exists(key_ / "GuidA" / "ClientValue"));
  // The second delete finds no file and gives the not-found error, not a silent success.
  EXPECT_TRUE((*component)->DeleteValue("ClientValue").Is(ErrRegistryNotFound()));
}

TEST_F(RegistryTest, AccessMaskAndClosedHandlesAreEnforced) {
  auto registry = NewFileRegistry(root_.string());
  const std::string path = "SOFTWARE\\Vendor\\Components\\GuidA";

  auto read_only = registry->OpenKey(RegistryRoot::kLocalMachine, path, kKeyRead);
  ASSERT_TRUE(read_only);
  // kKeyRead, 0x20019, lacks the set-value bit 0x0002. The file check after it shows that the
  // refusal came before any change on disk.
  EXPECT_TRUE((*read_only)->DeleteValue("ClientValue").Is(ErrRegistryAccessDenied()));
  EXPECT_TRUE(fs::exists(key_ / "GuidA" / "ClientValue"));

  // This mask holds only 0x0002, so both the read, which needs 0x0001, and the listing, which
  // needs 0x0008, are refused.
  auto set_only = registry->OpenKey(RegistryRoot::kLocalMachine, path, kKeySetValue);
  ASSERT_TRUE(set_only);
  EXPECT_TRUE((*set_only)->GetStringValue("ClientValue").error().Is(ErrRegistryAccessDenied()));
  EXPECT_TRUE((*set_only)->SubKeyNames().error().Is(ErrRegistryAccessDenied()));

  ASSERT_TRUE((*read_only)->Close().ok());
  EXPECT_TRUE((*read_only)->Close().Is(ErrRegistryInvalidHandle()));
  // The key had the right to read, so the error can only come from its closed state.
  EXPECT_TRUE((*read_only)->GetStringValue("ClientValue").error().Is(ErrRegistryInvalidHandle()));
}

TEST_F(RegistryTest, PathsNeverLeaveTheRootOrFollowLinks) {
  // This folder really exists beside the root key's folder. "SOFTWARE\..\..\outside" would reach
  // it if ".." were followed, so the failure below proves the name check and not mere absence.
  fs::create_directories(root_ / "outside");
  fs::create_symlink(root_ / "outside", key_ / "Linked");
  auto registry = NewFileRegistry(root_.string());
  // The paths cover an absent key, a climb with "..", a symbolic link to a folder, a value used as
  // a key, and a "/" inside a name, which is not a separator here.
  for (const char* path : {"SOFTWARE\\Vendor\\Components\\Missing", "SOFTWARE\\..\\..\\outside",
                           "SOFTWARE\\Vendor\\Components\\Linked",
                           "SOFTWARE\\Vendor\\Components\\Plain", "SOFTWARE/Vendor"}) {
    auto key = registry->OpenKey(RegistryRoot::kLocalMachine, path, kKeyRead);
    ASSERT_FALSE(key) << path;
    EXPECT_TRUE(key.error().Is(ErrRegistryNotFound())) << path;
  }
  auto key =
      registry->OpenKey(RegistryRoot::kLocalMachine, "SOFTWARE\\Vendor\\Components", kKeyRead);
  ASSERT_TRUE(key);
  // The link is left out of the listing too, so enumeration and opening agree on what a subkey is.
  EXPECT_EQ(*(*key)->SubKeyNames(), (std::vector<std::string>{"GuidA", "GuidB"}));
  EXPECT_TRUE((*key)->GetStringValue("..").error().Is(ErrRegistryNotFound()));
}

TEST_F(RegistryTest, HostRegistryComesFromTheEnvironment) {
  ::unsetenv("KELMORIA_REGISTRY_ROOT");
  // HostRegistry reads the variable when called, so it has to be changed before each call.
  auto none = HostRegistry()->OpenKey(RegistryRoot::kLocalMachine, "SOFTWARE", kKeyRead);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrRegistryNotFound()));

  ::setenv("KELMORIA_REGISTRY_ROOT", root_.c_str(), 1);
  auto key = HostRegistry()->OpenKey(RegistryRoot::kLocalMachine, "SOFTWARE\\Vendor", kKeyRead);
  ::unsetenv("KELMORIA_REGISTRY_ROOT");
  ASSERT_TRUE(key);
  // The temporary registry is gone and the variable is unset again by now; the key still works
  // because it holds its own folder path.
  EXPECT_EQ(*(*key)->SubKeyNames(), (std::vector<std::string>{"Components"}));
}

TEST_F(RegistryTest, InjectedFailuresReplaceTheOperation) {
  struct Case {
    RegistryOp op;
    std::string value;
  };
  const core::Error injected("injected failure");
  // One fixture tree serves all five cases, because the injected failure stops the only operation
  // that would change it.
  for (const Case& c : std::vector<Case>{{RegistryOp::kOpen, ""},
                                         {RegistryOp::kEnumerate, ""},
                                         {RegistryOp::kReadValue, "ClientValue"},
                                         {RegistryOp::kDeleteValue, "ClientValue"},
                                         {RegistryOp::kClose, ""}}) {
    std::vector<std::string> seen;
    FileRegistryOptions options;
    options.inject_failure = [&](RegistryOp op, std::string_view path, std::string_view value) {
      // Recording every call lets the end of the loop check which path and value the hook received
      // last.
      seen.push_back(std::string(path) + "|" + std::string(value));
      return op == c.op ? injected : core::Error();
    };
    auto registry = NewFileRegistry(root_.string(), options);
    // Both masks are requested so that no access check fails first and keeps the operation from
    // reaching the hook.
    auto key = registry->OpenKey(RegistryRoot::kLocalMachine, "SOFTWARE\\Vendor\\Components\\GuidA",
                                 kKeyRead | kKeyWrite);
    core::Error got;
    if (!key) {
      got = key.error();
    } else if (c.op == RegistryOp::kEnumerate) {
      got = core::ErrorOf((*key)->SubKeyNames());
    } else if (c.op == RegistryOp::kReadValue) {
      got = core::ErrorOf((*key)->GetStringValue(c.value));
    } else if (c.op == RegistryOp::kDeleteValue) {
      got = (*key)->DeleteValue(c.value);
      // The file must survive, which shows that the hook's error replaces the delete and does not
      // just follow it.
      EXPECT_TRUE(fs::exists(key_ / "GuidA" / "ClientValue"));
    } else {
      got = (*key)->Close();
    }
    EXPECT_TRUE(got.Is(injected)) << static_cast<int>(c.op);
    // For kReadValue the calls seen are the open, with nothing after the bar, and then the read,
    // with "ClientValue" after it.
    EXPECT_EQ(seen.back(), "SOFTWARE\\Vendor\\Components\\GuidA|" + c.value);
  }
}

}  // namespace
}  // namespace kelmoria::platform
