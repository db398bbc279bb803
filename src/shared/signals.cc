/*
 * Keeps the delete and archive signals in one process-wide pair of slots behind a single mutex.
 * The setters replace whatever a slot held, and the getters return a copy made under the lock. A
 * separate helper tells placeholder version strings from real ones.
 */
#include "shared/signals.h"

#include <mutex>

namespace kelmoria::shared {

namespace {

struct Slots {
  std::mutex mu;  // guards both slots
  std::optional<core::Signal> del;
  std::optional<core::Signal> archive;
};

// Never freed, so the slots stay usable while static destructors run at exit.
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

bool IsPlaceholderAgentVersion(std::string_view version) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!version.empty() && blank(version.front())) version.remove_prefix(1);
  while (!version.empty() && blank(version.back())) version.remove_suffix(1);
  // " 0.0.0\n" counts as a placeholder, "0.0.0-dev" does not.
  return version.empty() || version == "0.0.0";
}

}  // namespace kelmoria::shared
