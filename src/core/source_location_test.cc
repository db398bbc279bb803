#include "core/source_location.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kelmoria::core {
namespace {

SourceLocation Where(SourceLocation loc = SourceLocation::current()) { return loc; }

// The default argument must name the caller, not the function that
// declares it, or every log line would point into the logger.
TEST(SourceLocationTest, DefaultArgumentNamesTheCaller) {
  const uint_least32_t line = __LINE__ + 1;
  SourceLocation loc = Where();
  EXPECT_EQ(loc.line(), line);
  EXPECT_TRUE(std::string_view(loc.file_name()).ends_with("source_location_test.cc"))
      << loc.file_name();
  EXPECT_STREQ(loc.function_name(), "TestBody");

  SourceLocation none;
  EXPECT_STREQ(none.file_name(), "");
  EXPECT_EQ(none.line(), 0u);
}

}  // namespace
}  // namespace kelmoria::core
