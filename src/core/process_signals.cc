/*
 * Keeps the process's delete and archive signals under one mutex, each empty until set, and hands
 * out copies that share state with the installed signal.
 */
#include "core/process_signals.h"

#include <utility>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace kelmoria::core {

namespace {

struct Slots {
  Mutex mu;
  std::optional<core::Signal> del KELMORIA_GUARDED_BY(mu);
  std::optional<core::Signal> archive KELMORIA_GUARDED_BY(mu);
};

Slots& GetSlots() {
  // Never deleted, so threads still running during static destruction can use the mutex.
  static Slots* s = new Slots();
  return *s;
}

}  // namespace

void SetDeleteChan(core::Signal signal) {
  Slots& s = GetSlots();
  MutexLock lock(s.mu);
  // Replaces any earlier signal; handles already fetched keep referring to the old one.
  s.del = std::move(signal);
}

void SetArchiveChan(core::Signal signal) {
  Slots& s = GetSlots();
  MutexLock lock(s.mu);
  s.archive = std::move(signal);
}

std::optional<core::Signal> DeleteRequestCh() {
  Slots& s = GetSlots();
  MutexLock lock(s.mu);
  return s.del;
}

std::optional<core::Signal> ArchiveRequestCh() {
  Slots& s = GetSlots();
  MutexLock lock(s.mu);
  return s.archive;
}

}  // namespace kelmoria::core
