// The back-off rules without a process: delays with their caps, and the
// per-plugin book across quick crashes, long runs and oversized resets.
#include "modules/plugin_runtime/backoff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;

TEST(BackoffTest, RestartDelayDoublesUpToTheCaps) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t base;
    int64_t exp;
    int64_t want;
  };
  const Case cases[] = {
      {10, 0, 10},     {10, 1, 20},     {10, 2, 40},      {10, 7, 1280}, {10, 8, 1800},
      {10, 20, 1800},  {10, 21, 1800},  {10, 1000, 1800}, {0, 0, 10},    {-3, 1, 20},
      {1, 10, 1024},   {1, 11, 1800},   {1, 20, 1800},    {1, 63, 1800}, {1800, 0, 1800},
      {1801, 0, 1800}, {kMax, 0, 1800}, {kMax, 20, 1800}, {3, -1, 3},    {5, 2, 20},
      {900, 1, 1800},  {899, 1, 1798},  {7, kMax, 1800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.base) + " x 2^" + std::to_string(c.exp));
    EXPECT_EQ(RestartDelay(c.base, c.exp), std::chrono::seconds(c.want));
  }
}

// Each step of one plugin's history: a registration `ready_after` the
// previous step (none when negative), then a restart `crash_after` it.
TEST(BackoffTest, BookGrowsOnQuickCrashesAndHoldsAfterALongRun) {
  struct Step {
    const char* what;
    std::chrono::seconds ready_after;  // negative: never registered
    std::chrono::seconds crash_after;
    bool oversized;
    int64_t used, after;
    bool decayed;
  };
  const Step steps[] = {
      {"first crash", 1s, 5s, false, 0, 1, false},
      {"quick crash", 1s, 5s, false, 1, 2, false},
      {"no registration", -1s, 500s, false, 2, 3, false},
      {"a run of exactly the threshold still counts as quick", 1s, 60s, false, 3, 4, false},
      {"a long run keeps the exponent", 1s, 61s, false, 4, 4, true},
      {"quick again grows from there", 1s, 1s, false, 4, 5, false},
      {"an oversized reset never grows it", 1s, 1s, true, 5, 5, false},
      {"nor does it decay", 1s, 600s, true, 5, 5, false},
  };
  BackoffBook book;
  core::Clock::MonoTime now{};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.ready_after >= 0s) {
      now += s.ready_after;
      book.MarkReady("p", now);
    }
    now += s.crash_after;
    const BackoffBook::Scheduled r = book.Schedule("p", s.oversized, now);
    EXPECT_EQ(r.exponent_used, s.used);
    EXPECT_EQ(r.exponent_after, s.after);
    EXPECT_EQ(r.decayed, s.decayed);
    EXPECT_EQ(book.Exponent("p"), s.after);
  }
  // A registration is used once: the next restart without one grows again.
  now += 1s;
  book.MarkReady("p", now);
  now += 100s;
  EXPECT_TRUE(book.Schedule("p", false, now).decayed);
  now += 100s;
  EXPECT_FALSE(book.Schedule("p", false, now).decayed);
}

TEST(BackoffTest, BookKeepsPluginsApartAndResets) {
  BackoffBook book;
  const core::Clock::MonoTime t{};
  book.Schedule("a", false, t);
  book.Schedule("a", false, t);
  book.Schedule("b", false, t);
  EXPECT_EQ(book.Exponent("a"), 2);
  EXPECT_EQ(book.Exponent("b"), 1);
  EXPECT_EQ(book.Exponent("c"), 0);
  book.MarkReady("a", t);
  book.Reset("a");
  EXPECT_EQ(book.Exponent("a"), 0);
  // The reset forgot the registration too: no decay from it.
  const BackoffBook::Scheduled r = book.Schedule("a", false, t + 1h);
  EXPECT_EQ(r.exponent_used, 0);
  EXPECT_FALSE(r.decayed);
  EXPECT_EQ(book.Exponent("b"), 1);
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
