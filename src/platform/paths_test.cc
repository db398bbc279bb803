/*
 * Checks how the folder functions react to the two environment variables and how Join places
 * separators. ScopedEnv changes the variables for one case and puts them back when the case ends,
 * so cases do not affect each other. The expected defaults are the POSIX ones.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kelmoria::platform {
namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before setenv or unsetenv, because the pointer from getenv may no
    // longer be valid afterwards.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Kept as a bare pointer, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PathsTest, FoldersFollowTheEnvironment) {
  struct Case {
    std::optional<std::string> data, files;
    std::string want_data, want_files;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "/var/lib/Kelmoria-Agent", "/opt/Kelmoria-Agent"},
      {"", "", "/var/lib/Kelmoria-Agent", "/opt/Kelmoria-Agent"},
      {"/tmp/pd", "/tmp/pf/", "/tmp/pd/Kelmoria-Agent", "/tmp/pf/Kelmoria-Agent"},
  };
  for (const Case& c : cases) {
    ScopedEnv data("ProgramData", c.data);
    ScopedEnv files("ProgramFiles", c.files);
    EXPECT_EQ(ProgramDataDir(), c.want_data);
    EXPECT_EQ(ProgramFilesDir(), c.want_files);
  }
}

TEST(PathsTest, JoinUsesTheFoldersSeparator) {
  const AppFolders win = WindowsAppFolders();
  EXPECT_EQ(win.Join(win.program_data, {"logs", "agent.log"}),
            "C:\\ProgramData\\Kelmoria-Agent\\logs\\agent.log");
  EXPECT_EQ(win.Join(win.program_files, {"plugins"}), "C:\\Program Files\\Kelmoria-Agent\\plugins");
  AppFolders host{.program_data = "/x/", .program_files = "/y", .separator = '/'};
  EXPECT_EQ(host.Join(host.program_data, {"data", "db"}), "/x/data/db");
}

}  // namespace
}  // namespace kelmoria::platform
