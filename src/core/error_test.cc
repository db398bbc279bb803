/*
 * Checks that wrapping changes an error's text but never its identity, through nested and multiple
 * causes, empty errors, sentinel names and Result.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace kelmoria::core {
namespace {

TEST(ErrorTest, WrapKeepsTextAndIdentity) {
  // Contexts are added from the inside out, so the last wrap leads the text; Is() must still reach
  // the sentinel through both.
  Error err = Wrap(Wrapf(ErrInvalidInput(), "plugin '{}'", "x"), "failed to start");
  EXPECT_EQ(err.Message(), "failed to start: plugin 'x': invalid input provided");
  EXPECT_TRUE(err.Is(ErrInvalidInput()));
  EXPECT_FALSE(err.Is(ErrOperationTimedOut()));
  // Same text is not the same error.
  EXPECT_FALSE(Error("invalid input provided").Is(ErrInvalidInput()));
}

TEST(ErrorTest, EmptyErrorsStayEmpty) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(Wrap(none, "context"));
  EXPECT_EQ(none.Message(), "");
  EXPECT_FALSE(none.Is(ErrInternal()));
}

TEST(ErrorTest, SentinelFirstWithDetail) {
  // Wrap would put the sentinel's text last; here it leads, so the message is formatted by hand
  // and the sentinel passed separately as the cause, which is what Is() matches.
  Error err(fmt::format("{}: config key cannot be empty", ErrInvalidInput()), ErrInvalidInput());
  EXPECT_EQ(err.Message(), "invalid input provided: config key cannot be empty");
  EXPECT_TRUE(err.Is(ErrInvalidInput()));
}

TEST(ErrorTest, SeveralCauses) {
  // The message names neither cause, so both matches must come from the list, the second entry
  // included.
  Error err("both", std::vector<Error>{ErrInternal(), ErrNotImplemented()});
  EXPECT_TRUE(err.Is(ErrInternal()));
  EXPECT_TRUE(err.Is(ErrNotImplemented()));
}

TEST(ErrorTest, SentinelNamesRoundTrip) {
  for (const Error* e :
       {&ErrPluginFailedToStart(), &ErrPluginExecutableNotFound(), &ErrResourceAlreadyExists(),
        &ErrOperationTimedOut(), &ErrInternal(), &ErrInvalidInput(), &ErrConfigKeyNotFound(),
        &ErrNotImplemented(), &ErrPluginStreamWedged()}) {
    // Wrapped first, so the name must be found through Is() and not by comparing the outer error.
    std::string_view name = SentinelName(Wrap(*e, "context"));
    ASSERT_FALSE(name.empty()) << e->Message();
    ASSERT_NE(SentinelNamed(name), nullptr) << name;
    // SameAs is stricter than Is(): the lookup must return the sentinel's own node.
    EXPECT_TRUE(SentinelNamed(name)->SameAs(*e)) << name;
  }
  // Equal text without the sentinel's node earns no name.
  EXPECT_EQ(SentinelName(Error("internal error")), "");
  EXPECT_EQ(SentinelName(Error()), "");
  EXPECT_EQ(SentinelNamed("no_such_sentinel"), nullptr);
}

TEST(ErrorTest, ResultCarriesError) {
  Result<int> r = Unexpected(ErrInternal());
  ASSERT_FALSE(r);
  EXPECT_TRUE(ErrorOf(r).Is(ErrInternal()));
  Result<int> ok = 3;
  EXPECT_FALSE(ErrorOf(ok));
}

}  // namespace
}  // namespace kelmoria::core
