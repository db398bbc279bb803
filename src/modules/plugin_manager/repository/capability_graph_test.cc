/*
 * Checks the start order from end to end with a table of small plugin sets, then the logged cycle,
 * then the single stages with inputs the full computation does not hand them. The helpers build
 * plugin sets from short rows and reduce errors to their messages, so expectations can be written
 * as plain strings. Log recorders take the place of a real log sink and let the tests count lines
 * and read their attributes.
 */
#include "modules/plugin_manager/repository/capability_graph.h"

#include <gtest/gtest.h>

#include <memory>

#include "testsupport/log_capture.h"

namespace kelmoria::modules::plugin_manager {
namespace {

using Names = std::vector<std::string>;
using Reasons = std::map<std::string, std::string>;

// One row of a test set. `requires_list` has a default so that a row may stop after `provides`.
struct Plugin {
  std::string name;
  Names provides;
  Names requires_list = {};
};

// Gives each plugin a manifest with both lists assigned, even when they are empty. A plugin
// without a manifest has to be added by hand, as PiecesOnTheirOwn does. Of two rows with the same
// name the later one wins.
PluginSet Set(const std::vector<Plugin>& plugins) {
  PluginSet set;
  for (const auto& p : plugins) {
    packagestore::PackageManifest m;
    m.plugin_name = p.name;
    m.provides = p.provides;
    m.requires_list = p.requires_list;
    set[p.name] = PluginStartInfo{p.name, "1.0.0", "", m};
  }
  return set;
}

Reasons Texts(const GraphErrors& errors) {
  Reasons out;
  for (const auto& [name, err] : errors) out[name] = err.Message();
  return out;
}

// Spells out the expected text independently of the code under test, so a changed message fails
// the tests.
std::string Missing(const std::string& cap, const std::string& provider) {
  return "requires capability '" + cap + "' (provided by '" + provider + "') but '" + provider +
         "' not in plugin list";
}

TEST(CapabilityGraphTest, StartOrder) {
  struct Case {
    const char* what;
    std::vector<Plugin> plugins;
    Names order;
    Reasons skipped = {};
    std::string error = {};
  };
  // Two rows are worth tracing. With M requiring A's x and B requiring Z's y, A and Z are ready
  // first; placing A readies M, which sorts before Z, and B has to wait for Z, hence A M Z B. In
  // the row with the double "dup", V fails although X does offer x: X went with the conflict, so
  // its capability still has a known provider, but one outside the set.
  const Case cases[] = {
      {"a chain, then the isolated plugins",
       {{"A", {"a"}, {}},
        {"B", {"b"}, {"a"}},
        {"C", {"c"}, {"b"}},
        {"D", {"d"}, {}},
        {"E", {"e"}, {}}},
       {"A", "B", "C", "D", "E"}},
      {"a plugin becomes ready as soon as its provider is placed",
       {{"A", {"x"}, {}}, {"Z", {"y"}, {}}, {"M", {"m"}, {"x"}}, {"B", {"b"}, {"y"}}},
       {"A", "M", "Z", "B"}},
      {"an isolated plugin comes last even when its name sorts first",
       {{"aaa", {"solo"}, {}}, {"p", {"p"}, {}}, {"q", {"q"}, {"p"}}},
       {"p", "q", "aaa"}},
      {"a provider taken from twice",
       {{"db", {"sql", "kv"}, {}}, {"app", {"app"}, {"sql", "kv"}}},
       {"db", "app"}},
      {"requiring its own capability",
       {{"A", {"a"}, {"a"}}, {"B", {"b"}, {}}, {"C", {"c"}, {"b"}}},
       {"B", "C"},
       {{"A", "circular dependency: [A A]"}}},
      {"a cycle and a plugin hanging from it",
       {{"A", {"a"}, {"b"}}, {"B", {"b"}, {"a"}}, {"C", {"c"}, {"a"}}, {"D", {"d"}, {}}},
       {"D"},
       {{"A", "circular dependency: [A B A]"},
        {"B", "circular dependency: [A B A]"},
        {"C", Missing("a", "A")}}},
      {"a capability provided twice",
       {{"X", {"dup", "x"}, {}},
        {"Y", {"dup"}, {}},
        {"U", {"u"}, {"dup"}},
        {"V", {"v"}, {"x"}},
        {"W", {"w"}, {}}},
       {"W"},
       {{"X", "capability conflict: 'dup' provided by multiple plugins: [X Y]"},
        {"Y", "capability conflict: 'dup' provided by multiple plugins: [X Y]"},
        {"U", "requires capability 'dup' but no plugin provides it"},
        {"V", Missing("x", "X")}}},
      {"a missing capability takes its dependents along",
       {{"A", {"a"}, {"nobody"}},
        {"B", {"b"}, {"a"}},
        {"C", {"c"}, {"b"}},
        {"D", {"d"}, {}},
        {"E", {"e"}, {"d"}}},
       {"D", "E"},
       {{"A", "requires capability 'nobody' but no plugin provides it"},
        {"B", Missing("a", "A")},
        {"C", Missing("b", "B")}}},
      {"only the first failing requirement counts",
       {{"A", {"a"}, {}}, {"B", {"b"}, {"a", "gone", "also-gone"}}},
       {"A"},
       {{"B", "requires capability 'gone' but no plugin provides it"}}},
      {"two cycles: only one is removed",
       {{"A", {"a"}, {"b"}}, {"B", {"b"}, {"a"}}, {"C", {"c"}, {"d"}}, {"D", {"d"}, {"c"}}},
       {},
       {{"A", "circular dependency: [A B A]"}, {"B", "circular dependency: [A B A]"}},
       "dependency resolution failed after removing cycle: circular dependency detected"},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh recorder per case keeps the counts below from adding up across cases.
    auto recorder = std::make_shared<testsupport::LogRecorder<>>();
    StartOrderResult got = ComputePluginStartOrder(Set(c.plugins), logging::Logger(recorder));
    EXPECT_EQ(got.order, c.order);
    EXPECT_EQ(Texts(got.skipped), c.skipped);
    EXPECT_EQ(got.error.Message(), c.error);
    // A removed cycle is logged once, whatever else fails.
    bool cycle = false;
    // Whether a cycle line is due follows from the expected reasons. The row with two cycles still
    // expects a single line, as the second cycle is reported through the error and not logged.
    for (const auto& [name, reason] : c.skipped)
      cycle |= reason.starts_with("circular dependency: ");
    EXPECT_EQ(recorder->Count("circular dependency detected"), cycle ? 1u : 0u);
  }
}

TEST(CapabilityGraphTest, CycleIsLoggedWithItsMembers) {
  auto recorder = std::make_shared<testsupport::LogRecorder<>>();
  ComputePluginStartOrder(Set({{"A", {"a"}, {"b"}}, {"B", {"b"}, {"a"}}}),
                          logging::Logger(recorder));
  auto lines = recorder->Find("circular dependency detected");
  // An assertion, not an expectation, because the lines below index into the result; the same goes
  // for the attribute count.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::kLevelError);
  ASSERT_EQ(lines[0].attrs.size(), 1u);
  EXPECT_EQ(lines[0].attrs[0].key, "cycle");
  Names members;
  for (const auto& v : lines[0].attrs[0].value.AsList()) members.push_back(v.AsString());
  // The logged list has the same form as the skip reason, with the first member repeated at the
  // end.
  EXPECT_EQ(members, (Names{"A", "B", "A"}));
}

// Calls the stages directly, to reach states ComputePluginStartOrder filters out beforehand, such
// as a graph naming providers that are not nodes.
TEST(CapabilityGraphTest, PiecesOnTheirOwn) {
  // Plugins without a manifest take no part; providers outside the set
  // are reported as such.
  PluginSet set = Set({{"A", {"a"}, {}}, {"B", {"b"}, {"a"}}});
  // "bare" must show up neither among the providers nor in the graph, and must not cause an error.
  set["bare"] = PluginStartInfo{"bare", "1.0.0", "", std::nullopt};
  CapabilityMapResult caps = BuildCapabilityMap(set);
  EXPECT_EQ(caps.providers, (CapabilityMap{{"a", "A"}, {"b", "B"}}));
  EXPECT_TRUE(caps.conflicts.empty());
  // `caps` was built while A was present and still maps a to A. B therefore fails for a provider
  // outside the set, not for a capability nobody provides.
  set.erase("A");
  DependencyGraphResult deps = BuildDependencyGraph(set, caps.providers);
  EXPECT_EQ(deps.graph, DependencyGraph{});
  EXPECT_EQ(Texts(deps.errors), (Reasons{{"B", Missing("a", "A")}}));

  // A provider that is no node counts as one without providers; the sort
  // leaves what it cannot place out of the partial order.
  DependencyGraph graph{{"x", {"y"}}, {"y", {"z", "y"}}, {"w", {}}};
  // The search enters x, then y, then z, which has no node and ends that branch; y's second entry
  // is y itself, still on the path, which gives [y y].
  EXPECT_EQ(FindCycle(graph), (Names{"y", "y"}));
  SortResult sorted = TopologicalSort(graph);
  // w has nothing to wait for. y waits for z and for itself, and x waits for y, so neither is
  // placed.
  EXPECT_EQ(sorted.order, Names{"w"});
  EXPECT_EQ(sorted.error.Message(), "circular dependency detected");
  // A provider without a node cannot close a cycle.
  EXPECT_EQ(FindCycle({{"x", {"ghost"}}}), Names{});

  EXPECT_FALSE(FirstGraphError({}));
  core::Error alpha("alpha failed");
  // beta is listed first, yet alpha must be reported: the map's order decides, not the order of
  // insertion.
  core::Error first = FirstGraphError({{"beta", core::Error("beta failed")}, {"alpha", alpha}});
  EXPECT_EQ(first.Message(), "running plugin dependency graph for alpha: alpha failed");
  // Wrapping has to keep the cause recognisable, not just its text.
  EXPECT_TRUE(first.Is(alpha));
}

}  // namespace
}  // namespace kelmoria::modules::plugin_manager
