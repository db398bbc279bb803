// MultiHandler: passes each record to every output enabled for its level,
// in output order. An output's error goes to standard error as
// "logger handler error: <message>" and the others still write; Handle
// always succeeds. Thread-safe.
#ifndef KELMORIA_LOGGING_MULTI_HANDLER_H_
#define KELMORIA_LOGGING_MULTI_HANDLER_H_

#include <memory>
#include <vector>

#include "logging/record.h"
#include "logging/writer.h"

namespace kelmoria::logging {

class MultiHandler : public Handler {
 public:
  // `errors` receives the error lines; standard error when null.
  explicit MultiHandler(std::vector<HandlerPtr> handlers, std::shared_ptr<Writer> errors = nullptr);

  bool Enabled(Level level) const override;
  core::Error Handle(const Record& record) override;
  HandlerPtr WithAttrs(const std::vector<Attr>& attrs) override;
  HandlerPtr WithGroup(const std::string& name) override;

  const std::vector<HandlerPtr>& handlers() const { return handlers_; }

 private:
  const std::vector<HandlerPtr> handlers_;
  const std::shared_ptr<Writer> errors_;
};

}  // namespace kelmoria::logging

#endif  // KELMORIA_LOGGING_MULTI_HANDLER_H_
