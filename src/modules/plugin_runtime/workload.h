// Workload reports of plugin instances and the workload grace before a
// stop.
//
// WorkloadBook keeps the latest report of every instance identity (busy,
// class, detail) and a `changed` signal that every report raises and
// replaces, so a waiter wakes at the next report of any kind. Thread-safe:
// the book's lock guards only the table, each record's lock its fields.
//
// WaitForWorkloadGrace runs on the stopping task and holds no lock while it
// waits (on the record's change, the process exit, the poll tick and the
// grace, all on the injected clock).
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_WORKLOAD_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_WORKLOAD_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/signal.h"
#include "logging/logger.h"

namespace kelmoria::modules::plugin_runtime {

struct PluginInstance;

class WorkloadBook {
 public:
  struct Snapshot {
    bool busy = false;
    std::string workload_class;  // empty while idle
    std::string detail;          // empty while idle
    core::Signal changed;        // raised by the next report
  };

  // Records a report (creating the record on the first one); returns
  // whether it went from busy to idle.
  bool Report(const std::string& instance_id, bool busy, const std::string& workload_class,
              const std::string& detail);
  std::optional<Snapshot> Lookup(const std::string& instance_id) const;
  void Drop(const std::string& instance_id);

 private:
  struct Record {
    core::Mutex mu;  // guards the fields below
    bool busy KELMORIA_GUARDED_BY(mu) = false;
    std::string workload_class KELMORIA_GUARDED_BY(mu);
    std::string detail KELMORIA_GUARDED_BY(mu);
    core::Signal changed KELMORIA_GUARDED_BY(mu);
  };
  mutable core::Mutex mu_;  // guards records_ only
  std::map<std::string, std::shared_ptr<Record>> records_ KELMORIA_GUARDED_BY(mu_);
};

// What the grace wait needs of the runtime.
struct WorkloadGraceContext {
  core::Clock* clock;
  std::chrono::nanoseconds poll;
  const logging::Logger* logger;
  // The graceful-stop nudge; may be null (nothing to send).
  const std::function<core::Error(const std::string&)>* nudge;
};

// Returns when the stop of `inst` may proceed: at once unless the reason
// is "upgrade" or "shutdown", the instance has not had its one grace yet
// and it is busy; otherwise when it is idle, its process exited, its RPC
// stream is gone, or its class's stop grace ran out.
void WaitForWorkloadGrace(PluginInstance& inst, const std::string& reason, const WorkloadBook& book,
                          const WorkloadGraceContext& ctx);

// The same for several instances at once, with the reason "shutdown": one
// task per instance, so the total wait is the longest grace, not the sum.
void WaitForWorkloadGraceAll(const std::vector<std::shared_ptr<PluginInstance>>& instances,
                             const WorkloadBook& book, const WorkloadGraceContext& ctx);

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_WORKLOAD_H_
