/*
 * Fans one record out to a fixed list of handlers. The list and the error writer are set at
 * construction, so adding attributes or a group builds a new MultiHandler and leaves this one as
 * it was.
 */
#include "logging/multi_handler.h"

#include <fmt/format.h>

namespace kelmoria::logging {

MultiHandler::MultiHandler(std::vector<HandlerPtr> handlers, std::shared_ptr<Writer> errors)
    : handlers_(std::move(handlers)), errors_(errors ? std::move(errors) : StderrWriter()) {}

bool MultiHandler::Enabled(Level level) const {
  for (const auto& h : handlers_) {
    if (h->Enabled(level)) return true;
  }
  return false;
}

core::Error MultiHandler::Handle(const Record& record) {
  for (const auto& h : handlers_) {
    // Enabled says yes when a single output wants the level, so each is asked again; otherwise a
    // DEBUG record admitted for one would also reach an INFO-only output.
    if (!h->Enabled(record.level)) continue;
    if (core::Error err = h->Handle(record)) {
      (void)errors_->Write(fmt::format("logger handler error: {}\n", err.Message()));
    }
  }
  return core::Error();
}

HandlerPtr MultiHandler::WithAttrs(const std::vector<Attr>& attrs) {
  std::vector<HandlerPtr> derived;
  derived.reserve(handlers_.size());
  for (const auto& h : handlers_) derived.push_back(h->WithAttrs(attrs));
  return std::make_shared<MultiHandler>(std::move(derived), errors_);
}

HandlerPtr MultiHandler::WithGroup(const std::string& name) {
  std::vector<HandlerPtr> derived;
  derived.reserve(handlers_.size());
  for (const auto& h : handlers_) derived.push_back(h->WithGroup(name));
  return std::make_shared<MultiHandler>(std::move(derived), errors_);
}

}  // namespace kelmoria::logging
