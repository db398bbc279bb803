// The capability graph of a set of plugins: who provides each capability,
// who depends on whom, the order to start them in (providers first, ties
// broken by name), and why a plugin cannot take part (a capability
// provided twice, one nobody provides, a provider missing from the set, a
// cycle).
//
// Pure functions over in-memory maps: no I/O, no bus, no locks; only the
// start-order computation logs (the cycle it removes). Names compare and
// sort by their bytes.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_CAPABILITY_GRAPH_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_CAPABILITY_GRAPH_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "logging/logger.h"
#include "packagestore/manifest.h"

namespace kelmoria::modules::plugin_manager {

// One plugin as the graph sees it. Only the manifest's provides and
// requires are read here; a plugin without a manifest takes no part.
struct PluginStartInfo {
  std::string name;
  std::string version;
  // The entry point to start; set by the autostart resolution only.
  std::string executable_path;
  std::optional<packagestore::PackageManifest> manifest;
};

using PluginSet = std::map<std::string, PluginStartInfo>;
// capability -> the one plugin providing it
using CapabilityMap = std::map<std::string, std::string>;
// plugin -> its providers, one entry per required capability, in the order
// of its requires (a provider taken from twice is listed twice; a plugin
// requiring its own capability lists itself)
using DependencyGraph = std::map<std::string, std::vector<std::string>>;
// plugin -> the one reason it is left out
using GraphErrors = std::map<std::string, core::Error>;

struct CapabilityMapResult {
  CapabilityMap providers;
  // Every provider of a capability offered more than once:
  // "capability conflict: '%s' provided by multiple plugins: [a b]".
  GraphErrors conflicts;
};
CapabilityMapResult BuildCapabilityMap(const PluginSet& plugins);

struct DependencyGraphResult {
  DependencyGraph graph;  // without the failed plugins
  // The first failing requirement of each plugin:
  // "requires capability '%s' but no plugin provides it",
  // "requires capability '%s' (provided by '%s') but '%s' not in plugin list".
  GraphErrors errors;
};
DependencyGraphResult BuildDependencyGraph(const PluginSet& plugins,
                                           const CapabilityMap& providers);

struct SortResult {
  // Dependencies first; of the plugins whose providers are all placed, the
  // smallest name comes next. Partial when `error` is set.
  std::vector<std::string> order;
  core::Error error;  // "circular dependency detected"
};
SortResult TopologicalSort(const DependencyGraph& graph);

// One cycle, its first member named again at the end ([A B A]; a plugin
// requiring itself gives [A A]); empty when there is none.
std::vector<std::string> FindCycle(const DependencyGraph& graph);

struct StartOrderResult {
  // The sorted plugins, then the isolated ones (no providers, no
  // dependents) by name. Empty when `error` is set.
  std::vector<std::string> order;
  // Plugins left out and why; filled whether or not `error` is set.
  GraphErrors skipped;
  // "circular dependency detected but could not identify cycle" or
  // "dependency resolution failed after removing cycle: %w". One cycle is
  // removed per computation (its members skipped with
  // "circular dependency: [A B A]", logged at ERROR).
  core::Error error;
};
StartOrderResult ComputePluginStartOrder(const PluginSet& plugins, const logging::Logger& log);

// No error for an empty map; otherwise the error of the smallest name,
// wrapped as "running plugin dependency graph for %s: %w".
core::Error FirstGraphError(const GraphErrors& errors);

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_CAPABILITY_GRAPH_H_
