#include "core/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace kelmoria::core {
namespace {

TEST(AsciiTest, EqualFoldFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Hours", "hOURS", true},
      {"abc", "abcd", false},
      {"a-1_Z", "A-1_z", true},
      {"@", "`", false},                // the bytes just before 'A' and 'a' are not letters
      {"[", "{", false},                // nor those just after 'Z' and 'z'
      {"\xc3\x89", "\xc3\xa9", false},  // no folding beyond ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
  }
}

}  // namespace
}  // namespace kelmoria::core
