// InstanceTable: every registered plugin instance by id, and the start
// order (names in the order of their first successful start; never
// shrinks). The only holder of the table lock: every change is one named
// move, and nothing but the move runs under the lock (admission's stream
// registration excepted, see UnderLock). Thread-safe.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_INSTANCE_TABLE_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_INSTANCE_TABLE_H_

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "modules/plugin_runtime/instance.h"

namespace kelmoria::modules::plugin_runtime {

class InstanceTable {
 public:
  enum class InsertResult { kInserted, kCollision, kClosed };
  // Refused once closed (the runtime is stopping) or when the id is taken.
  InsertResult Insert(const InstancePtr& inst);
  // No insert succeeds from now on.
  void Close();

  // Removes the instance for a stop: planned (its exit is not classified)
  // and draining. Null when absent. Until EndStopGrace, the instance is
  // still found by FindForStreamReport: a stream that drops while the stop
  // waits for a busy plugin's work must end that wait.
  InstancePtr TakeForStop(const std::string& id);
  void EndStopGrace(const InstancePtr& inst);
  // The same for every instance of the named plugins, planned but not
  // draining (the suspend stop).
  std::vector<InstancePtr> TakeByNamesForStop(const std::set<std::string>& names);
  // The exit waiter's claim: removes `inst` when it is still registered
  // and no stop owns it.
  bool ClaimExit(const InstancePtr& inst);
  struct Removal {
    bool removed = false;
    bool other_holds_id = false;
  };
  // Removes `inst` when it is the one registered under its id.
  Removal RemoveIfSame(const InstancePtr& inst);
  // Puts back an instance whose stop could not end its process, unless it
  // exited meanwhile or another instance holds its id.
  bool PutBack(const InstancePtr& inst);

  InstancePtr Find(const std::string& id) const;
  // Find, or an instance taken for a stop whose workload grace runs.
  InstancePtr FindForStreamReport(const std::string& id) const;
  InstancePtr FirstByName(const std::string& name) const;
  std::vector<InstancePtr> Snapshot() const;
  std::vector<InstancePtr> ByNames(const std::set<std::string>& names) const;
  std::vector<std::string> Ids() const;
  bool HasName(const std::string& name) const;

  void TrackStart(const std::string& name);
  std::vector<std::string> StartOrder() const;
  // The start order and every instance, read at one moment (a host
  // transition's snapshot must not see a start between the two).
  std::pair<std::vector<std::string>, std::vector<InstancePtr>> StartOrderAndSnapshot() const;

  // Runs `fn` on the instance under the table lock; false when absent.
  // For the two calls that must see the instance stay registered while
  // they act: stream admission (which registers the stream with the RPC
  // manager under it) and the manifest's restart policy.
  bool UnderLock(const std::string& id, const std::function<void(PluginInstance&)>& fn);

 private:
  mutable core::Mutex mu_;  // the table lock; guards every field below
  std::map<std::string, InstancePtr> running_ KELMORIA_GUARDED_BY(mu_);
  // Taken by TakeForStop, not yet past their workload grace.
  std::map<std::string, InstancePtr> in_stop_grace_ KELMORIA_GUARDED_BY(mu_);
  std::vector<std::string> start_order_ KELMORIA_GUARDED_BY(mu_);
  bool closed_ KELMORIA_GUARDED_BY(mu_) = false;
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_INSTANCE_TABLE_H_
