// The process-wide logging set-up: the bootstrap logger that serves until
// the settings are loaded, the configured chain
//   LogInterceptor -> ComponentFilterHandler -> output | MultiHandler(outputs)
// and the run-time level changes. Component loggers (logger.h) log through
// whatever chain is installed, so nothing is rebuilt on reconfiguration.
// Every function here is thread-safe.
#ifndef KELMORIA_LOGGING_SETUP_H_
#define KELMORIA_LOGGING_SETUP_H_

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "logging/component_filter.h"
#include "logging/config.h"
#include "logging/forwarder_slot.h"
#include "logging/interceptor.h"
#include "logging/record.h"
#include "logging/text_handler.h"

namespace kelmoria::logging {

// Passes every operation to `handler`; derived handlers stay wrapped.
class BootstrapLogger : public Handler {
 public:
  explicit BootstrapLogger(HandlerPtr handler) : handler_(std::move(handler)) {}
  bool Enabled(Level level) const override { return handler_->Enabled(level); }
  core::Error Handle(const Record& record) override { return handler_->Handle(record); }
  HandlerPtr WithAttrs(const std::vector<Attr>& attrs) override {
    return std::make_shared<BootstrapLogger>(handler_->WithAttrs(attrs));
  }
  HandlerPtr WithGroup(const std::string& name) override {
    return std::make_shared<BootstrapLogger>(handler_->WithGroup(name));
  }

 private:
  const HandlerPtr handler_;
};

// Text lines on standard error at DEBUG and above, every attribute shown.
void SetupBootstrapLogging();

// Builds the chain from `config`, registers its filter (and its text
// output when that is the only output), makes its interceptor the global
// one and installs it as the default logger. `forwarder` may be null or
// still empty: a forwarder placed in it later is used from then on. On
// failure nothing changes and the error reads "failed to create logger
// from config: failed to create <type> handler: <cause>". A file output
// whose file cannot be opened is no failure: ERROR "log output unavailable"
// with the file and the cause goes to standard error and to the outputs.
core::Error ConfigureFromConfig(const Config& config, std::shared_ptr<ForwarderSlot> forwarder);

// One output of the chain, at level TRACE ("unknown output type: <type>",
// "syslog output not yet implemented", "file output requires 'path'
// parameter" on failure). A file output is made even when its file cannot
// be opened now (it tries again at each write); `open_error`, when given,
// receives why.
core::Result<HandlerPtr> CreateOutputHandler(const OutputConfig& output, const Config& config,
                                             core::Error* open_error = nullptr);

// "filter handler not initialized" before configuration (checked before
// the name); ParseLevel's error for an unknown name, nothing changed.
core::Error UpdateGlobalLevel(const std::string& name);
core::Error UpdateComponentLevel(const std::string& component, const std::string& name);
// False before configuration; true when the global level or any
// component entry is TRACE.
bool IsAnyComponentAtTraceLevel();

// The registry; called by the set-up only.
void SetGlobalFilterHandler(std::shared_ptr<ComponentFilterHandler> filter);
void SetGlobalTextHandler(std::shared_ptr<SimpleTextHandler> handler);
// The registered handlers, null when none (the text handler only when it
// is the single output), e.g. to switch hiding at run time.
std::shared_ptr<ComponentFilterHandler> GlobalFilterHandler();
std::shared_ptr<SimpleTextHandler> GlobalTextHandler();

}  // namespace kelmoria::logging

#endif  // KELMORIA_LOGGING_SETUP_H_
