// Intake of the host's kernel power events: the listener owns the real-time
// trace session on the kernel power provider and its consumer, and turns
// each event into one operation of the power-events controller.
//
// The consumer hands events over one at a time on its own task, and every
// operation runs to its end inside that call, so events are handled
// strictly in arrival order and a slow one delays the next. A failing
// operation is logged and the next event is handled normally.
#ifndef KELMORIA_MODULES_POWER_EVENTS_ETW_LISTENER_H_
#define KELMORIA_MODULES_POWER_EVENTS_ETW_LISTENER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "platform/power_trace.h"

namespace kelmoria::modules::power_events {

inline constexpr char kSessionName[] = "KelmoriaPowerEventsSession";
inline constexpr char kProviderName[] = "Microsoft-Windows-Kernel-Power";
inline constexpr char kProviderGuid[] = "{331C3B3A-2005-44C2-AC5E-77220C37D6B4}";
inline constexpr uint8_t kEnableLevel = 255;
// Keyword bits 0, 9, 10, 12, 15 and 63.
inline constexpr uint64_t kMatchAnyKeywords = 0x8000000000009601ULL;

// What the events drive: the operations of the power-events controller.
// Called only from the consumer's task, one call at a time.
class PowerEventActions {
 public:
  virtual ~PowerEventActions() = default;
  virtual core::Error HandleSuspend() = 0;
  virtual core::Error HandleHibernate() = 0;
  virtual core::Error HandleModernStandbyEntry() = 0;
  virtual core::Error HandleResume() = 0;
  virtual core::Error HandleScreenOff() = 0;
  virtual core::Error HandleScreenOn() = 0;
  virtual core::Error SendPowerActionNotification(const std::string& system_action) = 0;
  virtual core::Error SendResumeNotification() = 0;
};

// "0x" and sixteen upper-case hexadecimal digits.
std::string KeywordsText(uint64_t keywords);

class ETWListener {
 public:
  // `controller` and `trace` must outlive the listener. The listener has a
  // cancellable context of its own, apart from the module's.
  ETWListener(PowerEventActions& controller, platform::PowerTrace& trace, logging::Logger logger);
  ETWListener(const ETWListener&) = delete;
  ETWListener& operator=(const ETWListener&) = delete;

  // Creates the session, enables the provider, starts the consumer and
  // blocks until `ctx` or the listener's own context ends. Fails with
  // "failed to enable provider: %w" or "ETW consumer start failed: %w".
  core::Error StartETWListener(const core::Context& ctx);

  // Ends the listener's own context; StartETWListener then returns.
  void Stop();

  // One event: the consumer's callback.
  void HandleETWEvent(const platform::PowerEventRecord& record);

  // The named property, or -1 (integer) / empty text, with a DEBUG line.
  int64_t GetEventDataInt(const platform::PowerEventRecord& record, std::string_view property);
  std::string GetEventDataString(const platform::PowerEventRecord& record,
                                 std::string_view property);

 private:
  void HandleSleepTarget(const platform::PowerEventRecord& record);
  void Report(const core::Error& err, std::string_view line, std::vector<logging::Attr> attrs);

  PowerEventActions& controller_;
  platform::PowerTrace& trace_;
  const logging::Logger logger_;
  core::Context ctx_;  // the listener's own context; set once by the constructor
  core::CancelFunc cancel_;
};

// The running intake: the listener and the task that runs it.
class PowerEventIntake {
 public:
  ~PowerEventIntake();
  ETWListener& listener() { return *listener_; }
  // Stops the listener and waits for its task.
  void Stop();

 private:
  friend std::unique_ptr<PowerEventIntake> InitializePowerEventsController(const core::Context&,
                                                                           PowerEventActions&,
                                                                           platform::PowerTrace&,
                                                                           const logging::Logger&);
  std::unique_ptr<ETWListener> listener_;
  std::jthread task_;
};

// Starts the intake in a background task and returns at once. A listener
// that fails is not restarted: the module goes on without power events.
std::unique_ptr<PowerEventIntake> InitializePowerEventsController(const core::Context& ctx,
                                                                  PowerEventActions& controller,
                                                                  platform::PowerTrace& trace,
                                                                  const logging::Logger& logger);

}  // namespace kelmoria::modules::power_events

#endif  // KELMORIA_MODULES_POWER_EVENTS_ETW_LISTENER_H_
