/*
 * Exercises the level lookup, the filtering of records and run-time level changes, including
 * concurrent ones. Tests that pass no records build their filter on a null writer; the filtering
 * test counts the writes that reach a memory sink. Derived handlers are checked against changes
 * made later on the filter they came from.
 */
#include "logging/component_filter.h"

#include <gtest/gtest.h>

#include <thread>

#include "logging/testing/test_util.h"
#include "logging/text_handler.h"

namespace kelmoria::logging {
namespace {

using testing::MakeRecord;
using testing::MemoryWriter;

TEST(ComponentFilterTest, EffectiveLevelIsLookedUpHierarchically) {
  struct Case {
    ComponentLevels table;
    std::string component;
    Level want;
  };
  const std::string pr = "agent-core:plugin-runtime";
  // An entry for agent does not match agent-core:plugin-runtime, since prefixes are cut at colons.
  // The empty component gets the global Info although * says Error.
  const Case cases[] = {
      {{}, pr, kLevelInfo},
      {{{"agent-core:*", kLevelDebug}}, pr, kLevelDebug},
      {{{"agent-core", kLevelWarn}}, pr, kLevelWarn},
      {{{"agent-core:*", kLevelDebug}, {"agent-core", kLevelWarn}}, pr, kLevelDebug},
      {{{pr, kLevelError}, {"agent-core:*", kLevelDebug}, {"*", kLevelTrace}}, pr, kLevelError},
      {{{pr + ":*", kLevelTrace}, {"agent-core", kLevelWarn}}, pr, kLevelTrace},
      {{{"*", kLevelError}}, pr, kLevelError},
      {{{"*", kLevelError}, {"agent-core", kLevelDebug}}, pr, kLevelDebug},
      {{{"*", kLevelError}}, "", kLevelInfo},
      {{{"a:*", kLevelWarn}}, "a:b:c", kLevelWarn},
      {{{"a:b", kLevelError}, {"a:*", kLevelWarn}}, "a:b:c", kLevelError},
      {{{"agent", kLevelError}}, pr, kLevelInfo},
  };
  for (const auto& c : cases) {
    ComponentFilterHandler f(NewSimpleTextHandler(nullptr), kLevelInfo, c.table);
    EXPECT_EQ(f.EffectiveLevel(c.component), c.want)
        << c.component << " with " << c.table.size() << " entries";
  }
}

TEST(ComponentFilterTest, RecordsAreFilteredByTheirFirstTextComponent) {
  auto sink = std::make_shared<MemoryWriter>();
  // The output accepts Trace, so a missing write is the filter's doing.
  auto out = NewSimpleTextHandler(sink, {kLevelTrace, false});
  ComponentFilterHandler f(out, kLevelInfo, {{"quiet", kLevelError}, {"chatty", kLevelTrace}});
  struct Case {
    std::vector<Attr> attrs;
    Level level;
    bool passes;
  };
  // The numeric component 5 is passed over for the text chatty, whereas the empty text resolves to
  // agent-core, which has no entry here and so falls to the global Info.
  const Case cases[] = {
      {{{"component", "quiet"}}, kLevelWarn, false},
      {{{"component", "quiet"}}, kLevelError, true},
      {{{"module", "chatty"}, {"component", "quiet"}}, kLevelTrace, true},
      {{{"component", 5}, {"component", "chatty"}}, kLevelTrace, true},
      {{{"component", ""}}, kLevelDebug, false},
      {{}, kLevelInfo, true},
      {{}, kLevelDebug, false},
  };
  for (const auto& c : cases) {
    size_t before = sink->Writes().size();
    // A dropped record also reports success, so the write count is what tells the two outcomes
    // apart.
    EXPECT_FALSE(f.Handle(MakeRecord(c.level, "m", c.attrs)));
    EXPECT_EQ(sink->Writes().size() - before, c.passes ? 1u : 0u) << "level " << c.level;
  }
  EXPECT_EQ(ExtractComponent(MakeRecord(kLevelInfo, "m", {{"module", 1}})), "agent-core");
}

TEST(ComponentFilterTest, DerivedFiltersFollowRunTimeLevelChanges) {
  auto f = std::make_shared<ComponentFilterHandler>(
      NewSimpleTextHandler(nullptr, {kLevelTrace, false}), kLevelInfo, ComponentLevels{});
  EXPECT_TRUE(f->Enabled(kLevelDebug));  // no component yet: the output decides
  // The last text value wins here, so x is replaced and the numeric 3 ignored; a record's
  // component is instead its first text value.
  auto derived =
      f->WithAttrs({{"component", "x"}, {"component", "agent-core:db"}, {"component", 3}});
  // WithAttrs and WithGroup return a ComponentFilterHandler behind the base pointer, which makes
  // these casts valid.
  auto& d = static_cast<ComponentFilterHandler&>(*derived);
  EXPECT_EQ(d.component(), "agent-core:db");
  EXPECT_FALSE(d.Enabled(kLevelDebug));
  auto grouped = std::static_pointer_cast<ComponentFilterHandler>(derived->WithGroup("g"));
  EXPECT_EQ(grouped->component(), "agent-core:db");

  // Made on f after derived and grouped exist. agent-core:db has no entry of its own, so the
  // lookup moves up to agent-core:* in the shared table.
  f->UpdateComponentLevel("agent-core:*", kLevelDebug);
  EXPECT_TRUE(d.Enabled(kLevelDebug));
  EXPECT_TRUE(grouped->Enabled(kLevelDebug));
  f->UpdateGlobalLevel(kLevelError);
  EXPECT_EQ(d.GlobalLevel(), kLevelError);
}

// Eight threads add 50 distinct names apiece, so 400 entries must remain; two updates working from
// the same copy would leave fewer.
TEST(ComponentFilterTest, ConcurrentUpdatesLoseNoEntry) {
  ComponentFilterHandler f(NewSimpleTextHandler(nullptr), kLevelInfo, {});
  constexpr int kThreads = 8, kEach = 50;
  {
    // A jthread joins on destruction, so the end of this block waits for the updates before the
    // size is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&f, t] {
        for (int i = 0; i < kEach; ++i) {
          f.UpdateComponentLevel("c" + std::to_string(t) + "-" + std::to_string(i), kLevelDebug);
          (void)f.EffectiveLevel("c0-0");
        }
      });
    }
  }
  EXPECT_EQ(f.ComponentLevelTable()->size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace kelmoria::logging
