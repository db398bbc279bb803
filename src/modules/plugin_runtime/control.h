// Pieces of the control exchange's handling that stand on their own.
//
// NameLocks serialises the control starts of one plugin name: the test
// that no instance runs and the start that follows happen under one lock
// per name, so a second start of the same plugin (an upgrade's rollback
// beside a slow first start, an ordered start beside a "start" request)
// waits for the first and then sees the instance it made, instead of
// starting a second one. On-demand starts, the starts of a host
// transition's restoration and restarts after an exit take the same lock
// and look at the table again under it. Different names never wait for
// each other.
//
// Lock order: a name's lock is taken before the instance table's and is
// held across the start (process, registration wait) and, for a
// version-changing start, the stop before it. Thread-safe.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_CONTROL_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_CONTROL_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kelmoria::modules::plugin_runtime {

class NameLocks {
  struct Entry {
    std::mutex mu;  // held by the one start of the name
    int users = 0;  // holders and waiters; guarded by NameLocks::mu_
  };

 public:
  // Holds a name's lock until destroyed; movable.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(other.owner_), name_(std::move(other.name_)), entry_(std::move(other.entry_)) {
      other.owner_ = nullptr;
    }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (!owner_) return;
      entry_->mu.unlock();
      std::lock_guard lock(owner_->mu_);
      if (--entry_->users == 0) owner_->entries_.erase(name_);
    }

   private:
    friend class NameLocks;
    Guard(NameLocks* owner, std::string name, std::shared_ptr<Entry> entry)
        : owner_(owner), name_(std::move(name)), entry_(std::move(entry)) {}
    NameLocks* owner_;
    std::string name_;
    std::shared_ptr<Entry> entry_;
  };

  // Blocks while another holder has the name.
  Guard Lock(const std::string& name) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      auto& slot = entries_[name];
      if (!slot) slot = std::make_shared<Entry>();
      entry = slot;
      ++entry->users;
    }
    entry->mu.lock();
    return Guard(this, name, std::move(entry));
  }

 private:
  std::mutex mu_;  // guards entries_ and every entry's `users`
  // Present only while a name is held or awaited, so the map stays small.
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace kelmoria::modules::plugin_runtime

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_CONTROL_H_
