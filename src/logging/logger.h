// The logging front end every package uses.
//
//   static const auto& log = *new
//   logging::Logger(logging::NewModuleLogger("agent-core:plugin-runtime")); log.Info("plugin
//   started", {{"plugin", name}, {"pid", pid}});
//
// A Logger asks its handler Enabled() first and drops the call when the
// answer is no; otherwise it builds the record with the current time and
// calls Handle(), ignoring its error. Copies share the handler. Thread-safe.
#ifndef KELMORIA_LOGGING_LOGGER_H_
#define KELMORIA_LOGGING_LOGGER_H_

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/source_location.h"
#include "logging/record.h"

namespace kelmoria::logging {

class Logger {
 public:
  explicit Logger(HandlerPtr handler);

  void Log(Level level, std::string_view msg, std::vector<Attr> attrs,
           core::SourceLocation loc = core::SourceLocation::current()) const;
  void Trace(std::string_view msg, std::initializer_list<Attr> attrs = {},
             core::SourceLocation loc = core::SourceLocation::current()) const {
    Log(kLevelTrace, msg, attrs, loc);
  }
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {},
             core::SourceLocation loc = core::SourceLocation::current()) const {
    Log(kLevelDebug, msg, attrs, loc);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {},
            core::SourceLocation loc = core::SourceLocation::current()) const {
    Log(kLevelInfo, msg, attrs, loc);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {},
            core::SourceLocation loc = core::SourceLocation::current()) const {
    Log(kLevelWarn, msg, attrs, loc);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {},
             core::SourceLocation loc = core::SourceLocation::current()) const {
    Log(kLevelError, msg, attrs, loc);
  }

  bool Enabled(Level level) const;
  Logger With(const std::vector<Attr>& attrs) const;
  Logger WithGroup(const std::string& name) const;
  const HandlerPtr& handler() const { return handler_; }

 private:
  HandlerPtr handler_;
};

// The process default logger, replaced atomically. Before any set-up it
// writes text lines to standard error at INFO and above.
Logger DefaultLogger();
void SetDefaultLogger(Logger logger);

// ProxyLogger: adds its fixed attributes after each record's own and logs
// through whatever default logger is current at that moment.
HandlerPtr NewProxyLogger(std::vector<Attr> attrs);
// A logger whose records carry `component` = name.
Logger NewModuleLogger(const std::string& name);
// A logger whose records carry `component` = name, then `attrs`.
Logger NewComponentLogger(const std::string& name, std::vector<Attr> attrs = {});
// A logger whose records carry `component` = name and are held to the
// global level alone: for the lines that report a change of the component
// levels, which that change (an entry for "*" included) must not hide.
Logger NewLevelChangeLogger(const std::string& name);

}  // namespace kelmoria::logging

#endif  // KELMORIA_LOGGING_LOGGER_H_
