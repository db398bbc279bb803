#include "testsupport/access_list.h"

#include <gtest/gtest.h>
#include <io.h>

#include <filesystem>

#include "platform/durable_file.h"
#include "platform/windows/test_util.h"

namespace kelmoria::platform {
namespace {

using testing::TestFolder;
using testsupport::OthersWithAccess;

// What an owner-only file keeps to the owner, SYSTEM and the
// Administrators, a private folder keeps to them too, made new or
// restricted afterwards; a folder made as before lets others in. (Wine
// hands nothing down to what is made inside, so that is not asked here.)
TEST(WindowsAccessListTest, PrivateFoldersLetInWhomOwnerOnlyFilesLetIn) {
  TestFolder dir;
  bool taken = false;
  auto fd = CreateNewFile(dir / "file", /*owner_only=*/true, &taken);
  ASSERT_TRUE(fd) << fd.error().Message();
  ::_close(*fd);
  ASSERT_FALSE(CreatePrivateFolder(dir / "made", 0700));
  ASSERT_FALSE(CreatePrivateFolder(dir / "made", 0700)) << "an existing folder is no error";
  std::filesystem::create_directory(dir / "plain");
  std::filesystem::create_directory(dir / "restricted");
  ASSERT_FALSE(RestrictFolder(dir / "restricted", 0700));

  EXPECT_NE(OthersWithAccess(dir / "plain"), "") << "the folder's default lets others in";
  for (const char* name : {"file", "made", "restricted"}) {
    EXPECT_EQ(OthersWithAccess(dir / name), "") << name;
  }
  EXPECT_TRUE(CreatePrivateFolder(dir / "no\\parent", 0700)
                  .Message()
                  .starts_with("create folder " + (dir / "no\\parent") + ": "));
  EXPECT_TRUE(RestrictFolder(dir / "missing", 0700)
                  .Message()
                  .starts_with("restrict folder " + (dir / "missing") + ": "));
}

}  // namespace
}  // namespace kelmoria::platform
