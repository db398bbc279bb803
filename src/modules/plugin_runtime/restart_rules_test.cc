// The restart rules without a process: exit kinds by code and signal, the
// policies and their precedence, where a policy is parsed, the delays with
// their caps, and the per-plugin back-off book across quick crashes, long
// runs and oversized resets.
#include "modules/plugin_runtime/restart_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kelmoria::modules::plugin_runtime {
namespace {

using namespace std::chrono_literals;

// A wait that succeeded for a process that left by itself: the signal field is 0, so the code
// alone decides the kind.
core::Result<platform::ExitStatus> Exited(int code) { return platform::ExitStatus{code, 0}; }
// A death by signal carries code -1. The expected class shows only that -1, so SIGSEGV and SIGKILL
// end up alike.
core::Result<platform::ExitStatus> Signalled(int sig) { return platform::ExitStatus{-1, sig}; }

// Checks the two texts of an exit apart from each other: code 0 has the kind name "normal" but the
// reason "crash". Restarter::OnExit passes the reason on when an instance ends, while the restart
// label comes from the kind name, so swapping them would change what listeners are told.
TEST(ExitPolicyTest, ClassifiesByCodeAndSignal) {
  struct Case {
    const char* name;
    core::Result<platform::ExitStatus> wait;
    ExitKind kind;
    // Not enough to tell the kinds apart: a failed wait reports 0 just as a normal exit does.
    int64_t code;
    std::string_view reason;
    std::string_view label;
  };
  const Case cases[] = {
      {"code 0", Exited(0), ExitKind::kNormal, 0, "crash", "normal"},
      {"code 1", Exited(1), ExitKind::kCrash, 1, "crash", "crash"},
      {"code 10", Exited(10), ExitKind::kIdle, 10, "idle", "idle"},
      {"code 11", Exited(11), ExitKind::kCrash, 11, "crash", "crash"},
      {"code 255", Exited(255), ExitKind::kCrash, 255, "crash", "crash"},
      {"SIGSEGV", Signalled(11), ExitKind::kCrash, -1, "crash", "crash"},
      {"SIGKILL", Signalled(9), ExitKind::kCrash, -1, "crash", "crash"},
      // A signal numbered like the idle code is no idle exit.
      {"signal 10", Signalled(10), ExitKind::kCrash, -1, "crash", "crash"},
      {"wait failed", core::Unexpected(core::Error("wait: no child")), ExitKind::kError, 0, "error",
       "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ExitClass e = ClassifyExit(c.wait);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.exit_code, c.code);
    EXPECT_EQ(e.Reason(), c.reason);
    EXPECT_EQ(ExitKindName(e.kind), c.label);
  }
}

// Runs the policy over exits as ClassifyExit would build them. The kind decides, not the code:
// `error` and `normal` both hold 0, yet under kOnError only `error` restarts.
TEST(ExitPolicyTest, PolicyAgainstEveryExitKind) {
  using P = RestartPolicyKind;
  const ExitClass normal{ExitKind::kNormal, 0}, idle{ExitKind::kIdle, 10},
      crash{ExitKind::kCrash, 1}, signal{ExitKind::kCrash, -1}, error{ExitKind::kError, 0};
  struct Case {
    P policy;
    ExitClass exit;
    bool restart;
    logging::Level level;
  };
  const Case cases[] = {
      {P::kAlways, normal, true, logging::kLevelInfo},
      {P::kAlways, crash, true, logging::kLevelInfo},
      {P::kAlways, signal, true, logging::kLevelInfo},
      {P::kAlways, error, true, logging::kLevelInfo},
      {P::kOnError, normal, false, logging::kLevelInfo},
      {P::kOnError, crash, true, logging::kLevelInfo},
      {P::kOnError, signal, true, logging::kLevelInfo},
      {P::kOnError, error, true, logging::kLevelInfo},
      {P::kNever, normal, false, logging::kLevelInfo},
      {P::kNever, crash, false, logging::kLevelInfo},
      {P::kNever, error, false, logging::kLevelInfo},
      // An unknown policy never restarts, and says so louder.
      {P::kUnrecognized, crash, false, logging::kLevelWarn},
      {P::kUnrecognized, normal, false, logging::kLevelWarn},
      // The idle exit comes first: no policy restarts it, none warns.
      {P::kAlways, idle, false, logging::kLevelInfo},
      {P::kOnError, idle, false, logging::kLevelInfo},
      {P::kUnrecognized, idle, false, logging::kLevelInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.policy)) + " / " +
                 std::string(ExitKindName(c.exit.kind)) + " " + std::to_string(c.exit.exit_code));
    const RestartDecision d = ShouldRestartPlugin(c.policy, c.exit);
    EXPECT_EQ(d.restart, c.restart);
    // OnExit picks its warning branch by this level, so the level steers behaviour and is more
    // than decoration.
    EXPECT_EQ(d.level, c.level);
    // Wrapped in a string so that text is compared with text. The wording is left open; OnExit
    // only needs something to log.
    EXPECT_NE(std::string(d.message), "");
  }
}

// The match is exact, with no trimming and no case folding: "Always" and " never" are both
// unrecognized. The original text must survive, because the warning in OnExit prints it through
// Name().
TEST(RestartPolicyTest, ParsesExactlyAndKeepsUnknownText) {
  struct Case {
    const char* text;
    RestartPolicyKind kind;
    std::string name;
  };
  const Case cases[] = {
      {"always", RestartPolicyKind::kAlways, "always"},
      {"error", RestartPolicyKind::kOnError, "error"},
      {"never", RestartPolicyKind::kNever, "never"},
      {"Always", RestartPolicyKind::kUnrecognized, "Always"},
      {" never", RestartPolicyKind::kUnrecognized, " never"},
      {"on-failure", RestartPolicyKind::kUnrecognized, "on-failure"},
      {"", RestartPolicyKind::kUnrecognized, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The delay passes through untouched for every text in the table, the unrecognized ones
    // included.
    const RestartPolicy p = RestartPolicy::Parse(c.text, 7);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.Name(), c.name);
    EXPECT_EQ(p.restart_delay_seconds, 7);
  }
  // Two unknown texts are two policies.
  EXPECT_NE(RestartPolicy::Parse("a", 1), RestartPolicy::Parse("b", 1));
}

// The two keys override the defaults independently of each other. A delay counts only when the
// whole text is a number in range, so "15s" falls back to 10 and is not read as 15. "-5" does
// parse and is kept; RestartDelay deals with such a base later.
TEST(RestartPolicyTest, FromMetadata) {
  // The default delay of 10 differs from every delay the cases parse successfully, so a result of
  // 10 means that the fallback was taken.
  const RestartPolicy defaults = RestartPolicy::Parse("always", 10);
  struct Case {
    const char* name;
    core::Metadata metadata;
    RestartPolicyKind kind;
    int64_t delay;
  };
  const Case cases[] = {
      {"nothing", {}, RestartPolicyKind::kAlways, 10},
      {"empty policy keeps default", {{"restart_policy", ""}}, RestartPolicyKind::kAlways, 10},
      {"policy", {{"restart_policy", "never"}}, RestartPolicyKind::kNever, 10},
      {"delay", {{"restart_delay_seconds", "3"}}, RestartPolicyKind::kAlways, 3},
      {"plus sign", {{"restart_delay_seconds", "+4"}}, RestartPolicyKind::kAlways, 4},
      {"negative", {{"restart_delay_seconds", "-5"}}, RestartPolicyKind::kAlways, -5},
      {"leading zeros", {{"restart_delay_seconds", "007"}}, RestartPolicyKind::kAlways, 7},
      {"unit", {{"restart_delay_seconds", "15s"}}, RestartPolicyKind::kAlways, 10},
      {"blank", {{"restart_delay_seconds", " 5"}}, RestartPolicyKind::kAlways, 10},
      {"sign only", {{"restart_delay_seconds", "-"}}, RestartPolicyKind::kAlways, 10},
      {"empty delay", {{"restart_delay_seconds", ""}}, RestartPolicyKind::kAlways, 10},
      {"out of range",
       {{"restart_delay_seconds", "99999999999999999999"}},
       RestartPolicyKind::kAlways,
       10},
      {"both",
       {{"restart_policy", "error"}, {"restart_delay_seconds", "2"}},
       RestartPolicyKind::kOnError,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RestartPolicy p = PolicyFromMetadata(c.metadata, defaults);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.restart_delay_seconds, c.delay);
  }
}

// The manifest has a say only while the current policy equals the defaults in both kind and delay.
// A delay of 11 against the default 10 is enough to shut it out, even though the kind is still
// "always".
TEST(RestartPolicyTest, ManifestReplacesOnlyTheDefaults) {
  const RestartPolicy defaults = RestartPolicy::Parse("always", 10);
  struct Case {
    const char* name;
    RestartPolicy current;
    std::string manifest_policy;
    int64_t manifest_delay;
    // nullopt means that the current policy was chosen by request and stays. That is a different
    // answer from a value equal to the defaults, which the case with an empty policy and delay 0
    // expects.
    std::optional<RestartPolicy> want;
  };
  const Case cases[] = {
      {"defaults take the manifest's", defaults, "never", 3, RestartPolicy::Parse("never", 3)},
      {"empty policy and no delay keep the defaults", defaults, "", 0, defaults},
      {"a delay that is not positive keeps the default's", defaults, "error", -1,
       RestartPolicy::Parse("error", 10)},
      {"an unknown manifest policy is carried", defaults, "sometimes", 4,
       RestartPolicy::Parse("sometimes", 4)},
      {"a requested policy stays", RestartPolicy::Parse("error", 10), "never", 3, std::nullopt},
      {"a requested delay stays", RestartPolicy::Parse("always", 11), "never", 3, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PolicyWithManifest(c.current, defaults, c.manifest_policy, c.manifest_delay), c.want);
  }
}

// The delay is base x 2^exp seconds, cut at 1800. With base 10, exponent 7 gives 1280, while
// exponent 8 would give 2560 and becomes 1800.
TEST(BackoffTest, RestartDelayDoublesUpToTheCaps) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t base;
    int64_t exp;
    int64_t want;
  };
  // The edges: a base of 0 or less counts as 10, so {-3, 1} gives 20; a negative exponent counts
  // as 0; a base above the cap is cut even at exponent 0. The kMax rows would overflow, or shift
  // too far, if the product were formed before the limits are applied.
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
  // One row is one restart. `used` is the exponent that sets this restart's delay, `after` the one
  // stored for the next, so a first crash waits the plain base delay.
  struct Step {
    const char* what;
    std::chrono::seconds ready_after;  // negative: never registered
    std::chrono::seconds crash_after;
    bool oversized;
    int64_t used, after;
    bool decayed;
  };
  // The rows share one book and depend on their order: each `used` equals the `after` of the row
  // before it. The threshold is 60s of running since registration, and only a longer run holds the
  // exponent.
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
  // The book takes its moments as arguments, so the test adds up time by hand and needs no clock.
  core::Clock::MonoTime now{};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Skipping MarkReady leaves the book without a registration, so the 500s that follow are not a
    // long run and the exponent still grows from 2 to 3.
    if (s.ready_after >= 0s) {
      now += s.ready_after;
      book.MarkReady("p", now);
    }
    // Measured from the registration where the step has one, which makes `crash_after` the length
    // of the run: 60s is still quick, 61s is not.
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
  // The same 100s gap as before, but the call above used up the registration, so there is no run
  // to measure.
  now += 100s;
  EXPECT_FALSE(book.Schedule("p", false, now).decayed);
}

TEST(BackoffTest, BookKeepsPluginsApartAndResets) {
  BackoffBook book;
  const core::Clock::MonoTime t{};
  // None of these has a registration, so each call adds one to its own plugin: two for "a", one
  // for "b". A name never scheduled reads as 0.
  book.Schedule("a", false, t);
  book.Schedule("a", false, t);
  book.Schedule("b", false, t);
  EXPECT_EQ(book.Exponent("a"), 2);
  EXPECT_EQ(book.Exponent("b"), 1);
  EXPECT_EQ(book.Exponent("c"), 0);
  // Registered at t and scheduled an hour later, "a" would count as a long run if Reset cleared
  // the exponent alone.
  book.MarkReady("a", t);
  book.Reset("a");
  EXPECT_EQ(book.Exponent("a"), 0);
  // The reset forgot the registration too: no decay from it.
  const BackoffBook::Scheduled r = book.Schedule("a", false, t + 1h);
  EXPECT_EQ(r.exponent_used, 0);
  EXPECT_FALSE(r.decayed);
  // Neither the reset of "a" nor its new restart touched the other plugin's count.
  EXPECT_EQ(book.Exponent("b"), 1);
}

}  // namespace
}  // namespace kelmoria::modules::plugin_runtime
