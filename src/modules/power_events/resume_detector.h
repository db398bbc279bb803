// The wall-clock resume detector: a backup for resumes the event intake
// missed. Every 60 s (steady clock) it reads the wall clock; a wall-clock
// gap of 300 s or more between two ticks means the host slept. If no resume
// was handled in the last 300 s and the runtime reports every plugin
// stopped (but those the transition kept running), it runs the
// controller's resume path, and only when that fails publishes a fallback
// "autostart.begin" of its own.
//
// The ticking task is owned by the detector: StartMonitoring starts it,
// StopMonitoring (or the end of the context given to StartMonitoring)
// ends it. The last-resume time may be read and set from any thread.
#ifndef KELMORIA_MODULES_POWER_EVENTS_RESUME_DETECTOR_H_
#define KELMORIA_MODULES_POWER_EVENTS_RESUME_DETECTOR_H_

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/message_bus.h"
#include "core/mutex.h"
#include "logging/logger.h"
#include "plugincontrol/client.h"

namespace kelmoria::modules::power_events {

inline constexpr auto kResumeCheckInterval = std::chrono::seconds(60);
inline constexpr auto kResumeThreshold = std::chrono::seconds(300);
inline constexpr auto kPluginStatusTimeout = std::chrono::seconds(10);

inline constexpr char kDetectorSource[] = "time_based_detector";
inline constexpr char kMissedResumePayload[] = "missed_resume_recovery";

// What the detector's recovery drives: the controller.
class ResumeRecovery {
 public:
  virtual ~ResumeRecovery() = default;
  // Marks the transition as active and needing a restart (its kind stays).
  virtual void MarkForRestart() = 0;
  virtual core::Error HandleResume() = 0;
  // The plugins the power transition's stop left running on purpose: their
  // instances do not count against "every plugin stopped".
  virtual std::vector<std::string> KeptRunningPlugins() = 0;
};

class TimeBasedResumeDetector {
 public:
  // `recovery` and `clock` must outlive the detector. The last-resume time
  // and the last tick start at the clock's current wall time.
  TimeBasedResumeDetector(ResumeRecovery& recovery, std::shared_ptr<core::MessageBus> bus,
                          core::Clock& clock, logging::Logger logger);
  ~TimeBasedResumeDetector();
  TimeBasedResumeDetector(const TimeBasedResumeDetector&) = delete;
  TimeBasedResumeDetector& operator=(const TimeBasedResumeDetector&) = delete;

  // Starts the task that runs CheckForMissedResume on every tick until
  // `ctx` ends or StopMonitoring is called. Once only.
  void StartMonitoring(const core::Context& ctx);
  // Ends the task and waits for it.
  void StopMonitoring();

  // One tick. Called by the task only (or by a test instead of it).
  void CheckForMissedResume();
  // Whether the runtime reports no plugin instance left but those of the
  // plugins the transition kept running; false when it cannot be asked or
  // its answer not read.
  bool ArePluginsStopped();
  void TriggerSafeResume();

  core::Clock::WallTime GetLastResumeCheck() const;
  void SetLastResumeCheck(core::Clock::WallTime t);

 private:
  ResumeRecovery& recovery_;
  const std::shared_ptr<core::MessageBus> bus_;
  const plugincontrol::ControlClient control_;
  core::Clock& clock_;
  const logging::Logger logger_;

  mutable core::Mutex last_resume_mu_;
  core::Clock::WallTime last_resume_check_ KELMORIA_GUARDED_BY(last_resume_mu_);
  // The wall time of the previous tick; the task's alone.
  core::Clock::WallTime last_tick_wall_;

  std::jthread task_;
};

}  // namespace kelmoria::modules::power_events

#endif  // KELMORIA_MODULES_POWER_EVENTS_RESUME_DETECTOR_H_
