#include "core/process_signals.h"

#include <mutex>

namespace kelmoria::core {

namespace {

struct Slots {
  std::mutex mu;  // guards both slots
  std::optional<core::Signal> del;
  std::optional<core::Signal> archive;
};

Slots& GetSlots() {
  static Slots* s = new Slots();
  return *s;
}

}  // namespace

void SetDeleteChan(core::Signal signal) {
  std::lock_guard lock(GetSlots().mu);
  GetSlots().del = std::move(signal);
}

void SetArchiveChan(core::Signal signal) {
  std::lock_guard lock(GetSlots().mu);
  GetSlots().archive = std::move(signal);
}

std::optional<core::Signal> DeleteRequestCh() {
  std::lock_guard lock(GetSlots().mu);
  return GetSlots().del;
}

std::optional<core::Signal> ArchiveRequestCh() {
  std::lock_guard lock(GetSlots().mu);
  return GetSlots().archive;
}

}  // namespace kelmoria::core
