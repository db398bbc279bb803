#include "core/duration.h"

#include <gtest/gtest.h>

namespace kelmoria::core {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, Table) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},           {1s, "1s"},           {10s, "10s"},        {5min, "5m0s"},
      {500ms, "500ms"},     {1500ms, "1.5s"},     {1h, "1h0m0s"},      {2h + 3min + 4500ms, "2h3m4.5s"},
      {250ms, "250ms"},     {1500ns, "1.5\xC2\xB5s"}, {7ns, "7ns"},    {-1500ms, "-1.5s"},
      {3620s, "1h0m20s"},   {100us, "100\xC2\xB5s"},  {1001ms, "1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

}  // namespace
}  // namespace kelmoria::core
