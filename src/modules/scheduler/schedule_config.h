// The "agent.schedules" configuration type's documents: the schedule
// definitions the backend pushes, the runtime-state document the module
// stores and reports, their JSON forms, the checks of one definition and
// its digest. Pure values and functions, safe from any thread.
//
// JSON forms, keys in this order: "schedule_id", "plugin_name", "action"
// always; "cron" when not empty; "run_at" when present (an empty text is
// present); "timezone" when not empty; "enabled", "catch_up" always;
// "jitter", "payload" when not empty. A runtime-state entry always writes
// "timezone" and then adds "status", "last_fired_at" (when known),
// "next_fire_at" (when known) and "error" (when not empty). Reading ignores
// unknown keys and takes null as absent.
#ifndef KELMORIA_MODULES_SCHEDULER_SCHEDULE_CONFIG_H_
#define KELMORIA_MODULES_SCHEDULER_SCHEDULE_CONFIG_H_

#include <absl/time/time.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "modules/scheduler/cron.h"

namespace kelmoria::modules::scheduler {

inline constexpr char kScheduleConfigType[] = "agent.schedules";

// Statuses of a schedule.
inline constexpr char kStatusActive[] = "active";
inline constexpr char kStatusExpired[] = "expired";
inline constexpr char kStatusDisabled[] = "disabled";
inline constexpr char kStatusFired[] = "fired";
inline constexpr char kStatusFailedCronParse[] = "failed_cron_parse";
inline constexpr char kStatusFailedTimezone[] = "failed_timezone";

struct ScheduleDefinition {
  std::string schedule_id;
  std::string plugin_name;
  std::string action;
  std::string cron;
  std::optional<std::string> run_at;
  std::string timezone;
  bool enabled = false;
  bool catch_up = false;
  std::string jitter;
  std::string payload;

  bool operator==(const ScheduleDefinition&) const = default;
};

struct ScheduleConfig {
  std::vector<ScheduleDefinition> schedules;
};

struct ScheduleActualEntry {
  ScheduleDefinition definition;
  std::string status;
  std::optional<std::string> last_fired_at;
  std::optional<std::string> next_fire_at;
  std::string error;
};

// A desired document. Fails with "invalid schedule config JSON: <cause>";
// a missing or null "schedules" gives an empty list.
core::Result<ScheduleConfig> DecodeScheduleConfig(std::string_view document);
// The whole check of a pushed document: "invalid schedule config JSON:
// <cause>", "missing required field \"schedules\"", or "schedule <id
// quoted>: <ValidateSchedule's error>" for the first definition refused.
core::Error ValidateScheduleDocument(std::string_view document);
// The checks of one definition, first failure only (texts in the .cc).
// The cron expression itself is left to the job scheduler.
core::Error ValidateSchedule(const ScheduleDefinition& definition);

// Lower-case hexadecimal SHA-256 of the definition's compact JSON form.
std::string HashDefinition(const ScheduleDefinition& definition);

std::string EncodeScheduleConfig(const ScheduleConfig& config);
std::string EncodeActualConfig(const std::vector<ScheduleActualEntry>& entries);
// A stored runtime-state document; "invalid schedule runtime state JSON:
// <cause>".
core::Result<std::vector<ScheduleActualEntry>> DecodeActualConfig(std::string_view document);

// The type's declared JSON Schema (declaration only; nothing evaluates it).
std::string ScheduleSchema();

// RFC 3339 with an optional fraction and any offset, within the years a
// WallTime holds (1677 to 2262); a time outside them is refused.
core::Result<WallTime> ParseRfc3339(std::string_view text);
// UTC, whole seconds, "Z": every time the scheduler writes.
std::string FormatRfc3339(WallTime t);

}  // namespace kelmoria::modules::scheduler

#endif  // KELMORIA_MODULES_SCHEDULER_SCHEDULE_CONFIG_H_
