/*
 * Counts the users of each key's entry under the map's lock and erases the entry at zero. Lock()
 * and Share() count themselves in before they wait and leave through Release(), so callers that
 * overlap on a key meet at one Entry.
 */
#include "core/keyed_mutex.h"

namespace kelmoria::core {

std::shared_ptr<KeyedMutex::Entry> KeyedMutex::Join(const std::string& key) {
  MutexLock lock(mu_);
  auto& slot = entries_[key];
  if (!slot) slot = std::make_shared<Entry>();
  // Counted before the caller waits, so the present holder's Release cannot erase the entry
  // meanwhile.
  ++slot->users;
  return slot;
}

void KeyedMutex::Release(const std::string& key, const std::shared_ptr<Entry>& entry) {
  MutexLock lock(mu_);
  if (--entry->users == 0) entries_.erase(key);
}

KeyedMutex::Guard KeyedMutex::Lock(const std::string& key) {
  std::shared_ptr<Entry> entry = Join(key);
  entry->mu.lock();
  return Guard(this, key, std::move(entry));
}

Error KeyedMutex::Share(const std::string& key, const std::function<Error()>& fn) {
  std::shared_ptr<Entry> entry;
  std::shared_ptr<Flight> flight;
  bool mine = false;
  {
    MutexLock lock(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
    ++entry->users;
    if (!entry->flight) {
      entry->flight = std::make_shared<Flight>();
      mine = true;
    }
    flight = entry->flight;
  }
  if (mine) {
    flight->result = fn();
    {
      MutexLock lock(mu_);
      // Detached before waiters wake: later callers start a new run, while those already waiting
      // keep this Flight through their own pointer.
      entry->flight.reset();
    }
    flight->done.Close();
  } else {
    flight->done.Wait();
  }
  Release(key, entry);
  return flight->result;
}

int KeyedMutex::Users(const std::string& key) const {
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second->users;
}

}  // namespace kelmoria::core
