/*
 * Checks the identity rules from both sides: which texts Parse takes and which parts Format
 * refuses, with the errors they give. It also pins BelongsTo to an exact match of the plugin part.
 */
#include "pluginidentity/pluginidentity.h"

#include <gtest/gtest.h>

namespace kelmoria::pluginidentity {
namespace {

TEST(PluginIdentityTest, ParseTable) {
  struct Case {
    const char* in;
    bool ok;
    const char* name;
  } cases[] = {
      {"api-gateway.Ab3dE5gH", true, "api-gateway"},
      {"my_plugin.x", true, "my_plugin"},
      {"api-gateway", false, ""},
      {"a.b.c", false, ""},
      {".abc", false, ""},
      {"abc.", false, ""},
      {"ab c.d", false, ""},
      {"caf\xC3\xA9.x", false, ""},
  };
  // The name is compared only for accepted input; a rejected one must carry the sentinel instead,
  // whatever made it fail.
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(r->first, c.name);
    } else {
      EXPECT_TRUE(r.error().Is(ErrInvalidInstanceIdentity()));
    }
  }
  EXPECT_EQ(Parse("a.b.c").error().Message(), "invalid plugin instance identity: \"a.b.c\"");
}

TEST(PluginIdentityTest, BelongsToIsExact) {
  EXPECT_TRUE(BelongsTo("api-gateway.12345678", "api-gateway"));
  // Neither a longer name ending in the plugin's name nor one starting with it may match.
  EXPECT_FALSE(BelongsTo("my-api-gateway.12345678", "api-gateway"));
  EXPECT_FALSE(BelongsTo("api-gateway", "api-gateway"));
  EXPECT_FALSE(BelongsTo("api-gateway-x.1", "api-gateway"));
}

TEST(PluginIdentityTest, FormatRejectsBadParts) {
  EXPECT_EQ(*Format("database", "aB3"), "database.aB3");
  auto bad = Format("data.base", "x");
  ASSERT_FALSE(bad);
  // Format hands out the sentinel itself, whereas Parse wraps it with the input.
  EXPECT_TRUE(bad.error().SameAs(ErrInvalidInstanceIdentity()));
}

}  // namespace
}  // namespace kelmoria::pluginidentity
