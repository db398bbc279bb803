/*
 * Tracks plugin instances by moving shared pointers between maps under one lock, so an erase from
 * running_ decides which caller handles an instance next. A stop through TakeForStop parks the
 * instance in in_stop_grace_ until EndStopGrace, while an exit goes through ClaimExit. Lookups and
 * lists hand out shared pointers that stay valid after the lock is released, though the instance
 * may have left the table by then.
 */
#include "modules/plugin_runtime/instance_table.h"

#include <algorithm>

namespace kelmoria::modules::plugin_runtime {

InstanceTable::InsertResult InstanceTable::Insert(const InstancePtr& inst) {
  core::MutexLock lock(mu_);
  // Checked under the same lock as the insertion: an insert either lands before Close and shows in
  // later snapshots, or is refused.
  if (closed_) return InsertResult::kClosed;
  return running_.emplace(inst->instance_id, inst).second ? InsertResult::kInserted
                                                          : InsertResult::kCollision;
}

void InstanceTable::Close() {
  core::MutexLock lock(mu_);
  closed_ = true;
}

InstancePtr InstanceTable::TakeForStop(const std::string& id) {
  core::MutexLock lock(mu_);
  auto it = running_.find(id);
  if (it == running_.end()) return nullptr;
  // Takes over the map's reference before the erase, so the record outlives its entry.
  InstancePtr inst = std::move(it->second);
  running_.erase(it);
  inst->planned_stop = true;
  inst->draining = true;
  in_stop_grace_[id] = inst;
  return inst;
}

void InstanceTable::EndStopGrace(const InstancePtr& inst) {
  core::MutexLock lock(mu_);
  auto it = in_stop_grace_.find(inst->instance_id);
  // Compares the pointer as well as the id, so another instance's entry stays; a repeated call
  // does nothing.
  if (it != in_stop_grace_.end() && it->second == inst) in_stop_grace_.erase(it);
}

std::vector<InstancePtr> InstanceTable::TakeByNamesForStop(const std::set<std::string>& names) {
  core::MutexLock lock(mu_);
  std::vector<InstancePtr> out;
  for (auto it = running_.begin(); it != running_.end();) {
    if (names.contains(it->second->plugin_name)) {
      it->second->planned_stop = true;
      out.push_back(std::move(it->second));
      // Erasing invalidates the iterator, so the loop continues from the one returned. The entry's
      // pointer was just moved out and must not be read again.
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

bool InstanceTable::ClaimExit(const InstancePtr& inst) {
  core::MutexLock lock(mu_);
  auto it = running_.find(inst->instance_id);
  // The flag matters after PutBack: the instance is registered again, but planned_stop is still
  // set, so the claim is refused.
  if (it == running_.end() || it->second != inst || inst->planned_stop) return false;
  running_.erase(it);
  return true;
}

InstanceTable::Removal InstanceTable::RemoveIfSame(const InstancePtr& inst) {
  core::MutexLock lock(mu_);
  auto it = running_.find(inst->instance_id);
  if (it == running_.end()) return {};
  // Tells a replaced id apart from an absent one, which leaves both fields false.
  if (it->second != inst) return {false, true};
  running_.erase(it);
  return {true, false};
}

bool InstanceTable::PutBack(const InstancePtr& inst) {
  core::MutexLock lock(mu_);
  if (inst->ProcessExited()) return false;
  auto [it, inserted] = running_.emplace(inst->instance_id, inst);
  // Also true when this very instance is already registered.
  return inserted || it->second == inst;
}

InstancePtr InstanceTable::Find(const std::string& id) const {
  core::MutexLock lock(mu_);
  auto it = running_.find(id);
  return it == running_.end() ? nullptr : it->second;
}

InstancePtr InstanceTable::FindForStreamReport(const std::string& id) const {
  core::MutexLock lock(mu_);
  if (auto it = running_.find(id); it != running_.end()) return it->second;
  auto it = in_stop_grace_.find(id);
  return it == in_stop_grace_.end() ? nullptr : it->second;
}

InstancePtr InstanceTable::FirstByName(const std::string& name) const {
  core::MutexLock lock(mu_);
  // Runs in id order, so with several instances of one plugin the lowest id wins, not the oldest
  // start.
  for (const auto& [id, inst] : running_) {
    if (inst->plugin_name == name) return inst;
  }
  return nullptr;
}

std::vector<InstancePtr> InstanceTable::Snapshot() const {
  core::MutexLock lock(mu_);
  std::vector<InstancePtr> out;
  for (const auto& [id, inst] : running_) out.push_back(inst);
  return out;
}

std::vector<InstancePtr> InstanceTable::ByNames(const std::set<std::string>& names) const {
  core::MutexLock lock(mu_);
  std::vector<InstancePtr> out;
  for (const auto& [id, inst] : running_) {
    if (names.contains(inst->plugin_name)) out.push_back(inst);
  }
  return out;
}

std::vector<std::string> InstanceTable::Ids() const {
  core::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, inst] : running_) out.push_back(id);
  return out;
}

bool InstanceTable::HasName(const std::string& name) const { return FirstByName(name) != nullptr; }

void InstanceTable::TrackStart(const std::string& name) {
  core::MutexLock lock(mu_);
  // Keeps the first position: starts of a, b, a leave a, b.
  if (std::find(start_order_.begin(), start_order_.end(), name) == start_order_.end())
    start_order_.push_back(name);
}

std::vector<std::string> InstanceTable::StartOrder() const {
  core::MutexLock lock(mu_);
  return start_order_;
}

std::pair<std::vector<std::string>, std::vector<InstancePtr>> InstanceTable::StartOrderAndSnapshot()
    const {
  // One lock for both reads; calling StartOrder and Snapshot in turn would let a change slip in
  // between.
  core::MutexLock lock(mu_);
  std::vector<InstancePtr> instances;
  for (const auto& [id, inst] : running_) instances.push_back(inst);
  return {start_order_, std::move(instances)};
}

bool InstanceTable::UnderLock(const std::string& id,
                              const std::function<void(PluginInstance&)>& fn) {
  core::MutexLock lock(mu_);
  auto it = running_.find(id);
  if (it == running_.end()) return false;
  // Runs with mu_ held, so fn must not call back into this table, which would lock it again.
  fn(*it->second);
  return true;
}

}  // namespace kelmoria::modules::plugin_runtime
