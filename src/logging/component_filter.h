// ComponentFilterHandler: drops records below the level of their
// component. The component is the record's first text attribute `module`
// or `component` ("agent-core" when none); its level is looked up
// hierarchically in the component table ("a:b" tries a:b, a:b:*, a:b,
// a:*, a, then "*"), falling back to the global level. A record marked
// global_level_only is held to the global level alone.
//
// The global level and the table are published atomically: readers never
// lock, an update copies the table and publishes the copy (updates run one
// at a time, so none is lost). Handlers derived with WithAttrs/WithGroup
// share the levels of the filter they come from, so run-time level
// changes reach every derived logger. Thread-safe.
#ifndef KELMORIA_LOGGING_COMPONENT_FILTER_H_
#define KELMORIA_LOGGING_COMPONENT_FILTER_H_

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/mutex.h"
#include "logging/record.h"

namespace kelmoria::logging {

using ComponentLevels = std::map<std::string, Level, std::less<>>;

class ComponentFilterHandler : public Handler {
 public:
  ComponentFilterHandler(HandlerPtr next, Level global_level, ComponentLevels component_levels);

  bool Enabled(Level level) const override;
  // A record below its component's level is dropped with success;
  // otherwise `next`'s result is returned.
  core::Error Handle(const Record& record) override;
  HandlerPtr WithAttrs(const std::vector<Attr>& attrs) override;
  HandlerPtr WithGroup(const std::string& name) override;

  void UpdateGlobalLevel(Level level);
  // Adds or replaces one entry of the table.
  void UpdateComponentLevel(const std::string& component, Level level);

  Level GlobalLevel() const;
  std::shared_ptr<const ComponentLevels> ComponentLevelTable() const;
  // The level in force for component `name`, read from one snapshot.
  Level EffectiveLevel(std::string_view name) const;
  // The set component, empty unless derived by WithAttrs with a text `component`.
  const std::string& component() const { return component_; }

 private:
  struct Levels {
    std::atomic<Level> global;
    std::atomic<std::shared_ptr<const ComponentLevels>> table;
    core::Mutex update_mu;  // serialises copy-and-publish of `table`
  };

  ComponentFilterHandler(HandlerPtr next, std::shared_ptr<Levels> levels, std::string component);

  const HandlerPtr next_;
  const std::shared_ptr<Levels> levels_;
  const std::string component_;
};

// The record's component for level filtering.
std::string_view ExtractComponent(const Record& record);

}  // namespace kelmoria::logging

#endif  // KELMORIA_LOGGING_COMPONENT_FILTER_H_
