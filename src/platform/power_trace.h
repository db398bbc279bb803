// The real-time event trace through which the host reports kernel power
// events: create a named session, enable a provider on it, bind a consumer
// that is handed every event on a processing task of its own, and read an
// event's header and named properties.
//
// Two Linux stand-ins:
// - NewMemoryPowerTrace: events a test hands to Deliver(); failures of each
//   step can be injected.
// - NewFolderPowerTrace: events are files that another process drops into a
//   folder, one JSON object per file, taken in file-name order and removed
//   once handled. A feeder writes "<name>.tmp" and renames it to
//   "<name>.json", so a half-written file is never read:
//     {"provider": "Microsoft-Windows-Kernel-Power", "id": 42,
//      "keywords": 32768, "task": 64, "opcode": 0, "level": 4,
//      "properties": {"TargetState": 3, "SystemAction": "Sleep"}}
//   Missing header fields read as zero; property values are integers or
//   texts. A file that does not parse (ParsePowerEventFile), larger than
//   64 KiB or nested past the JSON reader's depth cap included, is removed
//   and skipped with a WARN naming it.
// HostPowerTrace() is the folder trace at $KELMORIA_POWER_EVENTS_DIR; with
// the variable unset the host has no trace and creating a session fails.
//
// Windows: with the variable unset HostPowerTrace() is the system's event
// tracing (NewEtwPowerTrace): CreateSession starts a real-time session
// (StartTraceW; a session of that name left by an earlier process is
// stopped and started afresh, the name being ours), EnableProvider is
// EnableTraceEx2, StartConsumer opens the session for reading (OpenTraceW)
// and runs ProcessTrace on a task of its own, StopConsumer closes it
// (CloseTrace) and waits for that task, and Stop ends the session. Each
// event's properties are read by name through the event's schema (TDH).
// Creating a session needs administrator rights.
//
// A trace may be shared between threads. A session belongs to one owner;
// its consumer calls the callback from one task, one event at a time.
#ifndef KELMORIA_PLATFORM_POWER_TRACE_H_
#define KELMORIA_PLATFORM_POWER_TRACE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace kelmoria::platform {

// One event as the consumer delivers it.
class PowerEventRecord {
 public:
  using Property = std::variant<int64_t, std::string>;

  std::string provider_name;
  uint16_t id = 0;
  uint64_t keywords = 0;
  uint16_t task = 0;
  uint8_t opcode = 0;
  uint8_t level = 0;
  std::map<std::string, Property, std::less<>> properties;

  // The named property as an integer; fails when it is missing or a text.
  core::Result<int64_t> GetInt(std::string_view name) const;
  // The named property as text (an integer in decimal); fails when missing.
  core::Result<std::string> GetString(std::string_view name) const;
};

using PowerEventCallback = std::function<void(const PowerEventRecord&)>;

// The largest event file the folder trace reads.
inline constexpr size_t kMaxPowerEventFileBytes = 64 * 1024;

// One event file of the folder trace (the form at the top of this file):
// "larger than %d bytes", "invalid JSON: %w" (nesting past
// jsontext::kMaxJsonDepth among them), "not a JSON object", or the first
// field or property of the wrong kind or range.
core::Result<PowerEventRecord> ParsePowerEventFile(std::string_view text);

class PowerTraceSession {
 public:
  virtual ~PowerTraceSession() = default;
  // Enables the provider named by `guid` with `level` and match-any
  // `keywords`.
  virtual core::Error EnableProvider(std::string_view guid, uint8_t level, uint64_t keywords) = 0;
  // Starts delivering events to `on_event`. At most once per session.
  virtual core::Error StartConsumer(PowerEventCallback on_event) = 0;
  // Ends delivery and returns once no callback runs any more. Idempotent.
  virtual void StopConsumer() = 0;
  // Closes the session; implies StopConsumer. Idempotent.
  virtual void Stop() = 0;
};

class PowerTrace {
 public:
  virtual ~PowerTrace() = default;
  // A new real-time session called `name`. The caller owns it.
  virtual core::Result<std::unique_ptr<PowerTraceSession>> CreateSession(std::string_view name) = 0;
};

// In-memory trace for unit tests.
class MemoryPowerTrace : public PowerTrace {
 public:
  enum class Step { kCreate, kEnable, kStartConsumer };
  struct Enabled {
    std::string session;
    std::string guid;
    uint8_t level = 0;
    uint64_t keywords = 0;
  };

  virtual ~MemoryPowerTrace() = default;
  // Makes `step` fail with `err` from now on (an empty error clears it).
  virtual void FailAt(Step step, core::Error err) = 0;
  // Queues `record` for the running consumer; false when none runs.
  virtual bool Deliver(PowerEventRecord record) = 0;
  // Waits (real time, bounded) until every queued event was handled.
  virtual bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;
  // Whether a consumer currently runs.
  virtual bool ConsumerRunning() const = 0;
  // The last successful EnableProvider, if any.
  virtual std::optional<Enabled> LastEnabled() const = 0;
};

std::shared_ptr<MemoryPowerTrace> NewMemoryPowerTrace();

std::unique_ptr<PowerTrace> NewFolderPowerTrace(std::string folder);

// The power trace of this host (see the top of this file).
std::unique_ptr<PowerTrace> HostPowerTrace();

#ifdef _WIN32
// The system's real-time event tracing.
std::unique_ptr<PowerTrace> NewEtwPowerTrace();
#endif

}  // namespace kelmoria::platform

#endif  // KELMORIA_PLATFORM_POWER_TRACE_H_
