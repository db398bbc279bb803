/*
 * Supplies power events to a callback on a worker thread, from memory or from JSON files in a
 * folder. A trace creates sessions; a session's StartConsumer starts the worker, and StopConsumer
 * stops and joins it. With the memory trace, Deliver puts records on a queue that it shares with
 * the worker. With the folder trace, the worker polls for files, parses each with
 * ParsePowerEventFile, removes it and calls the callback. HostPowerTrace picks the source from an
 * environment variable.
 */
#include "platform/power_trace.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "core/thread_name.h"
#include "jsontext/json.h"
#include "logging/logger.h"

namespace kelmoria::platform {

namespace fs = std::filesystem;

// The value is not converted: a property holding the text "42" is an error here, while GetString
// turns the integer 42 into "42".
core::Result<int64_t> PowerEventRecord::GetInt(std::string_view name) const {
  auto it = properties.find(name);
  if (it == properties.end()) return core::Unexpected(core::Errorf("property {} not found", name));
  if (const int64_t* v = std::get_if<int64_t>(&it->second)) return *v;
  return core::Unexpected(core::Errorf("property {} is not an integer", name));
}

core::Result<std::string> PowerEventRecord::GetString(std::string_view name) const {
  auto it = properties.find(name);
  if (it == properties.end()) return core::Unexpected(core::Errorf("property {} not found", name));
  if (const int64_t* v = std::get_if<int64_t>(&it->second)) return std::to_string(*v);
  return std::get<std::string>(it->second);
}

namespace {

// The last member named exactly `key` (a repeated key: the last one
// written wins), or nullptr.
const jsontext::JsonValue* Member(const jsontext::JsonValue& object, std::string_view key) {
  const jsontext::JsonValue* found = nullptr;
  for (const auto& [name, value] : object.members()) {
    if (name == key) found = &value;
  }
  return found;
}

}  // namespace

// Absent fields keep the record's defaults and unknown ones are ignored. The first bad field fails
// the whole file, so no partly filled record gets out.
core::Result<PowerEventRecord> ParsePowerEventFile(std::string_view text) {
  if (text.size() > kMaxPowerEventFileBytes) {
    return core::Unexpected(core::Errorf("larger than {} bytes", kMaxPowerEventFileBytes));
  }
  auto parsed = jsontext::ParseJson(text);
  if (!parsed) return core::Unexpected(core::Wrap(parsed.error(), "invalid JSON"));
  const jsontext::JsonValue& j = *parsed;
  if (j.kind() != jsontext::JsonValue::Kind::kObject) {
    return core::Unexpected(core::Error("not a JSON object"));
  }
  PowerEventRecord r;
  auto field = [&](std::string_view key) { return Member(j, key); };
  // The range comes from the type of the field it fills: a one-byte field takes 255 and refuses
  // 256 instead of cutting it down to 0.
  auto number = [&](std::string_view key, auto& out) -> core::Error {
    using T = std::remove_reference_t<decltype(out)>;
    const jsontext::JsonValue* v = field(key);
    if (v == nullptr) return core::Error();
    std::optional<uint64_t> n = v->AsUint64();
    if (!n || *n > std::numeric_limits<T>::max()) {
      return core::Errorf("field {} is not an integer from 0 to {}", key,
                          uint64_t{std::numeric_limits<T>::max()});
    }
    out = static_cast<T>(*n);
    return core::Error();
  };
  if (const jsontext::JsonValue* v = field("provider")) {
    if (v->kind() != jsontext::JsonValue::Kind::kString) {
      return core::Unexpected(core::Error("field provider is not a text"));
    }
    r.provider_name = v->AsString();
  }
  for (core::Error err :
       {number("id", r.id), number("keywords", r.keywords), number("task", r.task),
        number("opcode", r.opcode), number("level", r.level)}) {
    if (err) return core::Unexpected(err);
  }
  if (const jsontext::JsonValue* props = field("properties")) {
    if (props->kind() != jsontext::JsonValue::Kind::kObject) {
      return core::Unexpected(core::Error("field properties is not an object"));
    }
    for (const auto& [key, value] : props->members()) {
      if (value.kind() == jsontext::JsonValue::Kind::kString) {
        r.properties.insert_or_assign(key, value.AsString());
      } else if (std::optional<int64_t> n = value.AsInt64()) {
        r.properties.insert_or_assign(key, *n);
      } else {
        return core::Unexpected(
            core::Errorf("property {} is neither a 64-bit integer nor a text", key));
      }
    }
  }
  return r;
}

namespace {

constexpr std::string_view kFolderEnv = "KELMORIA_POWER_EVENTS_DIR";
constexpr auto kFolderPollInterval = std::chrono::milliseconds(50);
// How many polls a file that cannot be opened is kept for. On Windows a
// file its producer still holds open without read sharing cannot be opened
// for a moment (under wine also one just renamed into place); only one that
// stays so for about five seconds is dropped.
constexpr int kFolderOpenAttempts = 100;
// The folder trace stands in for the source of the power-events module.
constexpr char kLogComponent[] = "agent-core:power-events";

// ---- In-memory trace ----

class MemoryTrace;

// What a running memory consumer shares with the trace: the queue and the
// count of events taken but not yet handled.
struct MemoryQueue {
  core::Mutex mu;
  core::CondVar cv;  // events or in_flight changed
  std::deque<PowerEventRecord> events KELMORIA_GUARDED_BY(mu);
  // Raised under `mu` in the same step that takes an event off the queue, so WaitIdle does not
  // take an empty queue for idle while the callback has yet to run or finish.
  int in_flight KELMORIA_GUARDED_BY(mu) = 0;
};

// Must be owned by a shared_ptr: CreateSession hands one to each session, which keeps the trace
// alive as long as a session uses it. `mu_` and a queue's `mu` are never held together, since
// Queue() returns a copy of the pointer and releases `mu_` first.
class MemoryTrace : public MemoryPowerTrace, public std::enable_shared_from_this<MemoryTrace> {
 public:
  core::Result<std::unique_ptr<PowerTraceSession>> CreateSession(std::string_view name) override;

  // The failure stays in force for every later call of that step until FailAt replaces it; an
  // empty error turns it off.
  void FailAt(Step step, core::Error err) override {
    core::MutexLock lock(mu_);
    failures_[step] = std::move(err);
  }
  core::Error FailureOf(Step step) {
    core::MutexLock lock(mu_);
    auto it = failures_.find(step);
    return it == failures_.end() ? core::Error() : it->second;
  }
  // True says the record was queued, not that it was handled; WaitIdle waits for that. Without a
  // running consumer the record is dropped and not kept for a later one.
  bool Deliver(PowerEventRecord record) override {
    std::shared_ptr<MemoryQueue> q = Queue();
    if (!q) return false;
    core::MutexLock lock(q->mu);
    q->events.push_back(std::move(record));
    q->cv.NotifyAll();
    return true;
  }
  bool WaitIdle(std::chrono::milliseconds timeout) override {
    std::shared_ptr<MemoryQueue> q = Queue();
    if (!q) return true;
    core::MutexLock lock(q->mu);
    return q->cv.WaitFor(lock, timeout, [&] {
      q->mu.AssertHeld();
      return q->events.empty() && q->in_flight == 0;
    });
  }
  bool ConsumerRunning() const override { return Queue() != nullptr; }
  std::optional<Enabled> LastEnabled() const override {
    core::MutexLock lock(mu_);
    return enabled_;
  }

  void SetQueue(std::shared_ptr<MemoryQueue> q) {
    core::MutexLock lock(mu_);
    queue_ = std::move(q);
  }
  void ClearQueue(const std::shared_ptr<MemoryQueue>& q) {
    core::MutexLock lock(mu_);
    // Clears only the caller's own queue, so a session that stops late does not cut off one
    // started after it.
    if (queue_ == q) queue_.reset();
  }
  void RecordEnabled(Enabled e) {
    core::MutexLock lock(mu_);
    enabled_ = std::move(e);
  }

 private:
  std::shared_ptr<MemoryQueue> Queue() const {
    core::MutexLock lock(mu_);
    return queue_;
  }

  mutable core::Mutex mu_;
  std::map<Step, core::Error> failures_ KELMORIA_GUARDED_BY(mu_);
  std::shared_ptr<MemoryQueue> queue_ KELMORIA_GUARDED_BY(mu_);
  std::optional<Enabled> enabled_ KELMORIA_GUARDED_BY(mu_);
};

class MemorySession : public PowerTraceSession {
 public:
  MemorySession(std::shared_ptr<MemoryTrace> trace, std::string name)
      : trace_(std::move(trace)), name_(std::move(name)) {}
  ~MemorySession() override { Stop(); }

  core::Error EnableProvider(std::string_view guid, uint8_t level, uint64_t keywords) override {
    if (core::Error err = trace_->FailureOf(MemoryPowerTrace::Step::kEnable)) return err;
    // Only recorded for LastEnabled; Deliver does not filter by level or keywords.
    trace_->RecordEnabled({name_, std::string(guid), level, keywords});
    return core::Error();
  }
  core::Error StartConsumer(PowerEventCallback on_event) override {
    if (core::Error err = trace_->FailureOf(MemoryPowerTrace::Step::kStartConsumer)) return err;
    // StopConsumer leaves queue_ set, so a memory session can consume only once; a new run needs a
    // new session.
    if (queue_) return core::Error("consumer already started");
    queue_ = std::make_shared<MemoryQueue>();
    // Published before the worker starts. A record delivered in between waits in the queue, and
    // the worker's predicate finds it.
    trace_->SetQueue(queue_);
    worker_ = std::jthread([q = queue_, cb = std::move(on_event)](std::stop_token stop) {
      core::SetCurrentThreadName("plat-pwr-fake");
      core::MutexLock lock(q->mu);
      while (true) {
        if (!q->cv.Wait(lock, stop, [&] {
              q->mu.AssertHeld();
              return !q->events.empty();
            }))
          return;
        PowerEventRecord record = std::move(q->events.front());
        q->events.pop_front();
        ++q->in_flight;
        // The callback runs without the lock, so it may call Deliver itself and other threads can
        // queue records meanwhile.
        lock.Unlock();
        cb(record);
        lock.Lock();
        --q->in_flight;
        q->cv.NotifyAll();
      }
    });
    return core::Error();
  }
  void StopConsumer() override {
    if (!queue_) return;
    // Detached first, so that new Deliver calls return false while the worker is being joined.
    // Clearing the leftovers and notifying then frees a WaitIdle still waiting on this queue. The
    // callback must not come here, as the worker would be joining itself.
    trace_->ClearQueue(queue_);
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
    {
      core::MutexLock lock(queue_->mu);
      queue_->events.clear();
      queue_->cv.NotifyAll();
    }
  }
  void Stop() override { StopConsumer(); }

 private:
  std::shared_ptr<MemoryTrace> trace_;
  const std::string name_;
  std::shared_ptr<MemoryQueue> queue_;  // set by StartConsumer
  std::jthread worker_;
};

core::Result<std::unique_ptr<PowerTraceSession>> MemoryTrace::CreateSession(std::string_view name) {
  if (core::Error err = FailureOf(Step::kCreate)) return core::Unexpected(err);
  return std::unique_ptr<PowerTraceSession>(
      std::make_unique<MemorySession>(shared_from_this(), std::string(name)));
}

// ---- Folder trace ----

// Reads the whole file, refusing one past the size cap; `unopened` says
// whether it failed because the file could not be opened.
core::Result<std::string> ReadEventFile(const fs::path& file, bool& unopened) {
  std::ifstream in(file, std::ios::binary);
  unopened = !in;
  if (unopened) return core::Unexpected(core::Error("cannot be opened"));
  // One byte more than the cap, so a file of exactly the cap can be told from a larger one without
  // reading the rest.
  std::string text(kMaxPowerEventFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case, so only
  // badbit counts as a failure.
  if (in.bad()) return core::Unexpected(core::Error("cannot be read"));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxPowerEventFileBytes) {
    return core::Unexpected(core::Errorf("larger than {} bytes", kMaxPowerEventFileBytes));
  }
  return text;
}

class FolderSession : public PowerTraceSession {
 public:
  explicit FolderSession(fs::path folder) : folder_(std::move(folder)) {}
  ~FolderSession() override { Stop(); }

  // Nothing is filtered: event files are handed over whatever provider, level or keywords were
  // asked for.
  core::Error EnableProvider(std::string_view, uint8_t, uint64_t) override { return core::Error(); }

  core::Error StartConsumer(PowerEventCallback on_event) override {
    if (worker_.joinable()) return core::Error("consumer already started");
    worker_ =
        std::jthread([this, cb = std::move(on_event)](std::stop_token stop) { Run(stop, cb); });
    return core::Error();
  }
  void StopConsumer() override {
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
  }
  void Stop() override { StopConsumer(); }

 private:
  void Run(std::stop_token stop, const PowerEventCallback& cb) {
    core::SetCurrentThreadName("plat-pwr-trace");
    // Nothing notifies cv: it sleeps between polls until `stop`.
    core::Mutex mu;
    core::CondVar cv;
    // The files after one that cannot be opened wait for it, so only that
    // one is ever being tried again.
    fs::path unopened;
    int unopened_tries = 0;
    while (!stop.stop_requested()) {
      for (const fs::path& file : PendingFiles()) {
        if (stop.stop_requested()) return;
        bool not_opened = false;
        core::Result<std::string> text = ReadEventFile(file, not_opened);
        if (not_opened) {
          // The first failed try counts as 1, so tries 1 to 99 leave the file for the next poll.
          // The 100th falls through and the file is dropped with a warning. With 50 ms between
          // polls that is 99 pauses, about 4.95 seconds.
          if (file != unopened) {
            unopened = file;
            unopened_tries = 0;
          }
          // Later files wait for it: they are handed over in name order.
          if (++unopened_tries < kFolderOpenAttempts) break;
        }
        if (file == unopened) unopened.clear();
        core::Result<PowerEventRecord> record =
            text ? ParsePowerEventFile(*text) : core::Unexpected(text.error());
        std::error_code ec;
        // Removed before the callback, so a process that ends during the callback does not hand
        // the event over again at the next start. A file that failed to parse goes too, or each
        // poll would meet it again.
        fs::remove(file, ec);
        if (!record) {
          log_.Warn("power event file dropped",
                    {{"file", file.string()}, {"error", record.error()}});
          continue;
        }
        cb(*record);
      }
      core::MutexLock lock(mu);
      cv.WaitFor(
          lock, kFolderPollInterval, [] { return false; }, stop);
    }
  }

  std::vector<fs::path> PendingFiles() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      // symlink_status does not follow links, so a link is left out even when it points to a
      // regular file. A producer can write under another extension and rename to .json when the
      // contents are complete.
      if (it->path().extension() == ".json" &&
          fs::is_regular_file(fs::symlink_status(it->path(), sec)))
        files.push_back(it->path());
    }
    // Order is by text, not by number: "10.json" comes before "9.json", so numbered files need
    // leading zeros to be handed over in sequence.
    std::sort(files.begin(), files.end());
    return files;
  }

  const fs::path folder_;
  const logging::Logger log_ = logging::NewModuleLogger(kLogComponent);
  std::jthread worker_;
};

class FolderTrace : public PowerTrace {
 public:
  explicit FolderTrace(std::string folder) : folder_(std::move(folder)) {}
  core::Result<std::unique_ptr<PowerTraceSession>> CreateSession(std::string_view) override {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec || !fs::is_directory(folder_, ec)) {
      return core::Unexpected(
          core::Errorf("power event folder {} is not usable", folder_.string()));
    }
    return std::unique_ptr<PowerTraceSession>(std::make_unique<FolderSession>(folder_));
  }

 private:
  const fs::path folder_;
};

// Fails at CreateSession and not earlier, so HostPowerTrace can return an object here instead of
// null and the caller gets the reason as an ordinary error.
class NoTrace : public PowerTrace {
 public:
  core::Result<std::unique_ptr<PowerTraceSession>> CreateSession(std::string_view) override {
    return core::Unexpected(
        core::Errorf("no power event trace on this host ({} is not set)", kFolderEnv));
  }
};

}  // namespace

std::shared_ptr<MemoryPowerTrace> NewMemoryPowerTrace() { return std::make_shared<MemoryTrace>(); }

std::unique_ptr<PowerTrace> NewFolderPowerTrace(std::string folder) {
  return std::make_unique<FolderTrace>(std::move(folder));
}

std::unique_ptr<PowerTrace> HostPowerTrace() {
  const char* folder = std::getenv(std::string(kFolderEnv).c_str());
#ifdef _WIN32
  if (folder == nullptr || *folder == '\0') return NewEtwPowerTrace();
#else
  if (folder == nullptr || *folder == '\0') return std::make_unique<NoTrace>();
#endif
  return NewFolderPowerTrace(folder);
}

}  // namespace kelmoria::platform
