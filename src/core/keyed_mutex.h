// KeyedMutex: one lock per key (a plugin name), made when first wanted and
// dropped when nobody holds or waits for it, so that the map stays as small
// as the keys in use. Two ways to use a key:
//
//   Lock(key): the key's lock itself, held by the returned Guard. Starts of
//   one plugin take it so that the test "no instance runs" and the start
//   that follows are one step; different keys never wait for each other.
//
//   Share(key, fn): single flight. The first caller runs `fn`; whoever asks
//   for the same key while it runs waits and gets its result instead of
//   running their own. It does not take the key's lock (`fn` may, through
//   Lock), so a long `fn` (a start and a readiness wait) does not hold
//   the starts of that key up beyond what `fn` itself locks.
//
// Thread-safe. The map's lock is held only to find, make and drop entries;
// never while a key's lock is waited for or `fn` runs.
#ifndef KELMORIA_CORE_KEYED_MUTEX_H_
#define KELMORIA_CORE_KEYED_MUTEX_H_

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/mutex.h"
#include "core/signal.h"
#include "core/thread_annotations.h"

namespace kelmoria::core {

class KeyedMutex {
  struct Flight {
    Signal done;
    Error result;  // written before done closes
  };
  struct Entry {
    std::mutex mu;  // the key's lock (a holder across calls: no scoped annotation fits)
    int users = 0;  // holders and waiters of mu, and sharers; guarded by KeyedMutex::mu_
    std::shared_ptr<Flight> flight;  // the Share in progress; guarded by KeyedMutex::mu_
  };

 public:
  KeyedMutex() = default;
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  // Holds a key's lock until destroyed; movable.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(other.owner_), key_(std::move(other.key_)), entry_(std::move(other.entry_)) {
      other.owner_ = nullptr;
    }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (!owner_) return;
      entry_->mu.unlock();
      owner_->Release(key_, entry_);
    }

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, std::string key, std::shared_ptr<Entry> entry)
        : owner_(owner), key_(std::move(key)), entry_(std::move(entry)) {}
    KeyedMutex* owner_;
    std::string key_;
    std::shared_ptr<Entry> entry_;
  };

  // Blocks while another holder has the key. Not reentrant.
  Guard Lock(const std::string& key) KELMORIA_EXCLUDES(mu_);

  // `fn`'s result, run by this caller or by the one whose run was in
  // progress when this one asked.
  Error Share(const std::string& key, const std::function<Error()>& fn) KELMORIA_EXCLUDES(mu_);

  // Holders, waiters and sharers of `key` right now (0: no entry); for
  // tests that need everyone to have arrived.
  int Users(const std::string& key) const KELMORIA_EXCLUDES(mu_);

 private:
  std::shared_ptr<Entry> Join(const std::string& key) KELMORIA_EXCLUDES(mu_);
  void Release(const std::string& key, const std::shared_ptr<Entry>& entry) KELMORIA_EXCLUDES(mu_);

  mutable Mutex mu_;  // guards entries_ and every entry's users and flight
  std::map<std::string, std::shared_ptr<Entry>> entries_ KELMORIA_GUARDED_BY(mu_);
};

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_KEYED_MUTEX_H_
