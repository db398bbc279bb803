/*
 * Filters log records by component before passing them to the next handler. Enabled is the early
 * check and uses the component fixed by WithAttrs; Handle decides again from the record's own
 * attributes. Level lookups go through one Levels object shared with derived handlers. Its table
 * is replaced as a whole, so a reader holding the old one is undisturbed by an update.
 */
#include "logging/component_filter.h"

namespace kelmoria::logging {

namespace {

constexpr std::string_view kDefaultComponent = "agent-core";

}  // namespace

// An empty text value ends the search and yields the default instead of moving on to later
// attributes. The view can refer to the record's own text, so it must not outlive the record.
std::string_view ExtractComponent(const Record& record) {
  for (const auto& a : record.attrs) {
    if ((a.key == "module" || a.key == "component") && a.value.kind() == Value::Kind::kString) {
      const std::string& s = a.value.AsString();
      return s.empty() ? kDefaultComponent : std::string_view(s);
    }
  }
  return kDefaultComponent;
}

ComponentFilterHandler::ComponentFilterHandler(HandlerPtr next, Level global_level,
                                               ComponentLevels component_levels)
    : next_(std::move(next)), levels_(std::make_shared<Levels>()) {
  levels_->global.store(global_level);
  levels_->table.store(std::make_shared<const ComponentLevels>(std::move(component_levels)));
}

ComponentFilterHandler::ComponentFilterHandler(HandlerPtr next, std::shared_ptr<Levels> levels,
                                               std::string component)
    : next_(std::move(next)), levels_(std::move(levels)), component_(std::move(component)) {}

Level ComponentFilterHandler::GlobalLevel() const {
  return levels_->global.load(std::memory_order_acquire);
}

std::shared_ptr<const ComponentLevels> ComponentFilterHandler::ComponentLevelTable() const {
  return levels_->table.load(std::memory_order_acquire);
}

// Goes from the most specific entry to the least. For a:b:c it tries a:b:c, a:b:c:*, a:b:*, a:b,
// a:*, a and then *, so the wildcard of a shorter prefix beats its plain name. An empty name gets
// the global level even when * is set.
Level ComponentFilterHandler::EffectiveLevel(std::string_view name) const {
  Level global = GlobalLevel();
  if (name.empty()) return global;
  auto table = ComponentLevelTable();
  if (table->empty()) return global;
  auto find = [&](std::string_view key, Level* out) {
    auto it = table->find(key);
    if (it == table->end()) return false;
    *out = it->second;
    return true;
  };
  Level level;
  if (find(name, &level)) return level;
  std::string key;
  std::string_view prefix = name;
  while (true) {
    key.assign(prefix);
    key += ":*";
    if (find(key, &level)) return level;
    if (find(prefix, &level)) return level;
    size_t colon = prefix.rfind(':');
    if (colon == std::string_view::npos) break;
    prefix = prefix.substr(0, colon);
  }
  if (find("*", &level)) return level;
  return global;
}

bool ComponentFilterHandler::Enabled(Level level) const {
  // Without a fixed component the level cannot be known until the record arrives, so the next
  // handler answers.
  if (!component_.empty()) return level >= EffectiveLevel(component_);
  return next_->Enabled(level);
}

core::Error ComponentFilterHandler::Handle(const Record& record) {
  const Level floor =
      record.global_level_only ? GlobalLevel() : EffectiveLevel(ExtractComponent(record));
  if (record.level < floor) return core::Error();
  return next_->Handle(record);
}

HandlerPtr ComponentFilterHandler::WithAttrs(const std::vector<Attr>& attrs) {
  // Starts from the current component, which stays unless attrs holds a text one; the last of
  // several wins.
  std::string component = component_;
  for (const auto& a : attrs) {
    if (a.key == "component" && a.value.kind() == Value::Kind::kString)
      component = a.value.AsString();
  }
  // Uses new because make_shared cannot reach the private constructor.
  return HandlerPtr(
      new ComponentFilterHandler(next_->WithAttrs(attrs), levels_, std::move(component)));
}

HandlerPtr ComponentFilterHandler::WithGroup(const std::string& name) {
  return HandlerPtr(new ComponentFilterHandler(next_->WithGroup(name), levels_, component_));
}

void ComponentFilterHandler::UpdateGlobalLevel(Level level) {
  levels_->global.store(level, std::memory_order_release);
}

void ComponentFilterHandler::UpdateComponentLevel(const std::string& component, Level level) {
  // Held from load to store; otherwise two updates could copy the same table and the later store
  // would drop the earlier entry.
  core::MutexLock lock(levels_->update_mu);
  auto copy = std::make_shared<ComponentLevels>(*levels_->table.load());
  (*copy)[component] = level;
  // Release pairs with the acquire in ComponentLevelTable, so a reader that sees the new pointer
  // sees the finished map.
  levels_->table.store(std::move(copy), std::memory_order_release);
}

}  // namespace kelmoria::logging
