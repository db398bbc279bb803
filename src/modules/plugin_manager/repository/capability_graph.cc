/*
 * Works out the start order in stages: provides lists become a map from capability to its one
 * provider, requires lists are resolved through that map into provider lists, and a sort places
 * the plugins. ComputePluginStartOrder drives the stages, and a plugin dropped in one stage leaves
 * its reason in `skipped` and is gone from the next. Pruning has to follow each removal and
 * precede the sort, because a plugin whose provider is no longer a node could not be placed and
 * would look like part of a cycle. The containers are ordered by name, which makes the results
 * repeatable.
 */
#include "modules/plugin_manager/repository/capability_graph.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <utility>

namespace kelmoria::modules::plugin_manager {
namespace {

// The static empty list stands in for an absent one and outlives the call. Otherwise the reference
// points into `m`, which must outlive its use.
const std::vector<std::string>& Provides(const packagestore::PackageManifest& m) {
  static const std::vector<std::string> kNone;
  return m.provides ? *m.provides : kNone;
}

const std::vector<std::string>& Requires(const packagestore::PackageManifest& m) {
  static const std::vector<std::string> kNone;
  return m.requires_list ? *m.requires_list : kNone;
}

// "%v" of a list: its entries separated by blanks inside brackets.
std::string ListText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

core::Error ProviderMissing(const std::string& capability, const std::string& provider) {
  return core::Errorf("requires capability '{}' (provided by '{}') but '{}' not in plugin list",
                      capability, provider, provider);
}

// Removes every plugin that depends on one no longer in the graph, until
// none is left, each skipped for its first capability whose provider went.
void PruneOrphans(const PluginSet& plugins, const CapabilityMap& providers, DependencyGraph& graph,
                  GraphErrors& skipped) {
  bool removed = true;
  // A removal can orphan a plugin this pass has already gone by, so passes repeat until one
  // removes nothing. If B requires C and C requires a provider that went, the first pass keeps B
  // and erases C, the second erases B, and the third ends the loop.
  while (removed) {
    removed = false;
    for (auto it = graph.begin(); it != graph.end();) {
      // Each node must be in `plugins` with a manifest: at() throws on an unknown name.
      // BuildDependencyGraph creates nodes for such plugins only.
      const packagestore::PackageManifest& m = *plugins.at(it->first).manifest;
      std::optional<core::Error> reason;
      for (const auto& cap : Requires(m)) {
        auto p = providers.find(cap);
        // A capability without a provider is passed over here, since BuildDependencyGraph has
        // already dropped the plugins requiring one.
        if (p != providers.end() && !graph.contains(p->second)) {
          reason = ProviderMissing(cap, p->second);
          break;
        }
      }
      if (!reason) {
        ++it;
        continue;
      }
      skipped[it->first] = *reason;
      it = graph.erase(it);
      removed = true;
    }
  }
}

// Depth-first search along the provider lists. `visited` holds nodes ever entered, `on_path` those
// still being explored, and `parent` the node each was first reached from. The first provider
// found on the current path closes a cycle, and the check on `cycle` then stops the callers as the
// recursion unwinds.
void Explore(const DependencyGraph& graph, const std::string& node, std::set<std::string>& visited,
             std::set<std::string>& on_path, std::map<std::string, std::string>& parent,
             std::vector<std::string>& cycle) {
  visited.insert(node);
  on_path.insert(node);
  auto it = graph.find(node);
  if (it != graph.end()) {
    for (const auto& provider : it->second) {
      if (!cycle.empty()) return;
      if (!visited.contains(provider)) {
        parent[provider] = node;
        Explore(graph, provider, visited, on_path, parent, cycle);
      } else if (on_path.contains(provider)) {
        cycle.push_back(provider);
        // Walks back from `node` to the repeated provider, so each name is followed by a plugin
        // that requires it. With A requiring B, B requiring C and C requiring A, the result is [A
        // C B A]. A plugin requiring itself skips the loop and gives [A A].
        for (std::string cur = node; cur != provider; cur = parent.at(cur)) cycle.push_back(cur);
        cycle.push_back(provider);
      }
    }
  }
  // A finished node leaves the path but stays visited, so two plugins sharing one provider are not
  // mistaken for a cycle.
  on_path.erase(node);
}

}  // namespace

// Groups the plugin names by capability first, because a conflict shows only once the whole set
// has been read. A contested capability gets no provider, but the other capabilities of the
// plugins involved stay in the map.
CapabilityMapResult BuildCapabilityMap(const PluginSet& plugins) {
  std::map<std::string, std::vector<std::string>> offered;
  for (const auto& [name, info] : plugins) {
    if (!info.manifest) continue;
    for (const auto& cap : Provides(*info.manifest)) offered[cap].push_back(name);
  }
  CapabilityMapResult out;
  for (const auto& [cap, names] : offered) {
    if (names.size() == 1) {
      out.providers[cap] = names.front();
      continue;
    }
    for (const auto& name : names) {
      // try_emplace keeps the first reason, so a plugin in several conflicts reports the
      // capability that sorts first.
      out.conflicts.try_emplace(
          name, core::Errorf("capability conflict: '{}' provided by multiple plugins: {}", cap,
                             ListText(names)));
    }
  }
  return out;
}

DependencyGraphResult BuildDependencyGraph(const PluginSet& plugins,
                                           const CapabilityMap& providers) {
  DependencyGraphResult out;
  for (const auto& [name, info] : plugins) {
    if (!info.manifest) continue;
    // The node is created before the requirements are read, so a plugin that requires nothing is
    // still in the graph, with an empty list.
    std::vector<std::string>& node = out.graph[name];
    for (const auto& cap : Requires(*info.manifest)) {
      auto p = providers.find(cap);
      if (p == providers.end()) {
        out.errors[name] = core::Errorf("requires capability '{}' but no plugin provides it", cap);
        break;
      }
      // Happens when `providers` was built from a larger set, as in ComputePluginStartOrder, where
      // conflicting plugins have been taken out since.
      if (!plugins.contains(p->second)) {
        out.errors[name] = ProviderMissing(cap, p->second);
        break;
      }
      node.push_back(p->second);
    }
  }
  // Failed plugins may still be named in the lists of others; PruneOrphans deals with those
  // dependents.
  for (const auto& [name, err] : out.errors) out.graph.erase(name);
  return out;
}

// `open` counts the provider entries not yet placed. Placing a plugin scans the whole graph and
// lowers the count once per matching entry, so an app listing db twice starts at 2 and reaches 0
// when db is placed.
SortResult TopologicalSort(const DependencyGraph& graph) {
  std::map<std::string, size_t> open;
  std::set<std::string> ready;  // kept in name order
  for (const auto& [name, deps] : graph) {
    open[name] = deps.size();
    if (deps.empty()) ready.insert(name);
  }
  SortResult out;
  while (!ready.empty()) {
    std::string next = *ready.begin();
    ready.erase(ready.begin());
    out.order.push_back(next);
    for (const auto& [name, deps] : graph) {
      for (const auto& dep : deps) {
        if (dep == next && --open[name] == 0) ready.insert(name);
      }
    }
  }
  // Plugins on a cycle, or depending on one, keep a count above 0 and are missing from the order.
  // So are those whose provider is not a node.
  if (out.order.size() != graph.size()) out.error = core::Error("circular dependency detected");
  return out;
}

std::vector<std::string> FindCycle(const DependencyGraph& graph) {
  std::set<std::string> visited, on_path;
  std::map<std::string, std::string> parent;
  std::vector<std::string> cycle;
  // The graph may fall into separate parts, so the search restarts from each unvisited name;
  // `visited` spares exploring a part twice.
  for (const auto& [name, deps] : graph) {
    if (!visited.contains(name)) Explore(graph, name, visited, on_path, parent, cycle);
    if (!cycle.empty()) break;
  }
  return cycle;
}

StartOrderResult ComputePluginStartOrder(const PluginSet& plugins, const logging::Logger& log) {
  StartOrderResult out;
  CapabilityMapResult caps = BuildCapabilityMap(plugins);
  out.skipped = caps.conflicts;
  PluginSet remaining;
  for (const auto& [name, info] : plugins) {
    if (!caps.conflicts.contains(name)) remaining.emplace(name, info);
  }

  DependencyGraphResult deps = BuildDependencyGraph(remaining, caps.providers);
  for (auto& [name, err] : deps.errors) out.skipped[name] = err;
  DependencyGraph graph = std::move(deps.graph);
  PruneOrphans(remaining, caps.providers, graph, out.skipped);

  // Isolation is judged after pruning, when a provider may have lost its last dependent, but
  // before any cycle is removed. A plugin left alone by the cycle's removal therefore stays among
  // the sorted ones, ahead of the isolated.
  std::set<std::string> depended_on;
  for (const auto& [name, providers] : graph)
    depended_on.insert(providers.begin(), providers.end());
  std::vector<std::string> isolated;  // in name order, as the map iterates
  for (auto it = graph.begin(); it != graph.end();) {
    if (it->second.empty() && !depended_on.contains(it->first)) {
      isolated.push_back(it->first);
      it = graph.erase(it);
    } else {
      ++it;
    }
  }

  SortResult sorted = TopologicalSort(graph);
  if (sorted.error) {
    std::vector<std::string> cycle = FindCycle(graph);
    if (cycle.empty()) {
      out.error = core::Error("circular dependency detected but could not identify cycle");
      return out;
    }
    std::vector<logging::Value> names(cycle.begin(), cycle.end());
    log.Error("circular dependency detected", {{"cycle", logging::Value::List(std::move(names))}});
    const core::Error reason = core::Errorf("circular dependency: {}", ListText(cycle));
    // The first member comes round again at the end of `cycle`; assigning and erasing by name make
    // the repeat harmless.
    for (const auto& member : cycle) {
      out.skipped[member] = reason;
      graph.erase(member);
    }
    PruneOrphans(remaining, caps.providers, graph, out.skipped);
    sorted = TopologicalSort(graph);
    // A second, separate cycle ends up here: `order` stays empty while `skipped` keeps the reasons
    // gathered so far.
    if (sorted.error) {
      out.error = core::Wrap(sorted.error, "dependency resolution failed after removing cycle");
      return out;
    }
  }
  out.order = std::move(sorted.order);
  out.order.insert(out.order.end(), isolated.begin(), isolated.end());
  return out;
}

core::Error FirstGraphError(const GraphErrors& errors) {
  if (errors.empty()) return core::Error();
  const auto& [name, err] = *errors.begin();
  return core::Wrapf(err, "running plugin dependency graph for {}", name);
}

}  // namespace kelmoria::modules::plugin_manager
