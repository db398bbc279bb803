#include "logging/logger.h"

#include <utility>

#include "core/mutex.h"
#include "logging/text_handler.h"
#include "logging/writer.h"

namespace kelmoria::logging {

const std::vector<Attr>& Value::AsGroup() const {
  static const std::vector<Attr>* empty = new std::vector<Attr>();
  const auto& p = std::get<GroupPtr>(v_);
  return p ? *p : *empty;
}

const std::vector<Value>& Value::AsList() const {
  static const std::vector<Value>* empty = new std::vector<Value>();
  const auto& p = std::get<ListPtr>(v_);
  return p ? *p : *empty;
}

const std::map<std::string, Value>& Value::AsMap() const {
  static const std::map<std::string, Value>* empty = new std::map<std::string, Value>();
  const auto& p = std::get<MapPtr>(v_);
  return p ? *p : *empty;
}

Value Value::Group(std::vector<Attr> attrs) {
  Value v;
  v.v_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}

Value Value::List(std::vector<Value> items) {
  Value v;
  v.v_ = std::make_shared<const std::vector<Value>>(std::move(items));
  return v;
}

Value Value::TextList(const std::vector<std::string>& items) {
  return List({items.begin(), items.end()});
}

Value Value::Map(std::map<std::string, Value> items) {
  Value v;
  v.v_ = std::make_shared<const std::map<std::string, Value>>(std::move(items));
  return v;
}

Value Value::Lazy(std::function<Value()> resolve) {
  Value v;
  v.v_ = std::make_shared<const std::function<Value()>>(std::move(resolve));
  return v;
}

Value Value::Resolve() const {
  Value v = *this;
  // A bounded number of rounds, so a value that resolves to itself ends.
  for (int i = 0; i < 100 && v.kind() == Kind::kLazy; ++i) {
    const auto& fn = std::get<LazyPtr>(v.v_);
    v = (fn && *fn) ? (*fn)() : Value();
  }
  return v;
}

Logger::Logger(HandlerPtr handler) : handler_(std::move(handler)) {}

void Logger::Log(Level level, std::string_view msg, std::vector<Attr> attrs,
                 core::SourceLocation loc) const {
  if (!handler_ || !handler_->Enabled(level)) return;
  Record r{std::chrono::system_clock::now(), level, std::string(msg), std::move(attrs), loc};
  (void)handler_->Handle(r);
}

bool Logger::Enabled(Level level) const { return handler_ && handler_->Enabled(level); }

Logger Logger::With(const std::vector<Attr>& attrs) const {
  return Logger(handler_->WithAttrs(attrs));
}

Logger Logger::WithGroup(const std::string& name) const {
  return Logger(handler_->WithGroup(name));
}

namespace {

// The process default logger. A lock rather than an atomic
// shared_ptr: libstdc++'s atomic shared_ptr releases its internal lock with
// relaxed order on load, so the thread analysis sees no order between a
// logging thread's load and a later replacement. The copy made under the
// lock keeps the handler alive for a record that is still being written.
class DefaultLoggerSlot {
 public:
  DefaultLoggerSlot()
      : logger_(NewSimpleTextHandler(StderrWriter(), HandlerOptions{kLevelInfo, false})) {}

  Logger Load() const {
    core::MutexLock lock(mu_);
    return logger_;
  }
  void Store(Logger logger) {
    core::MutexLock lock(mu_);
    std::swap(logger_, logger);
    // The previous logger goes when `logger` does, after the unlock: its
    // handler's destructor may log.
  }

 private:
  mutable core::Mutex mu_;
  // Before any set-up: text lines on standard error at INFO and above,
  // every attribute shown, no component levels.
  Logger logger_ KELMORIA_GUARDED_BY(mu_);
};

DefaultLoggerSlot& DefaultSlot() {
  static auto* slot = new DefaultLoggerSlot();
  return *slot;
}

class ProxyHandler : public Handler {
 public:
  explicit ProxyHandler(std::vector<Attr> attrs, bool global_level_only = false)
      : attrs_(std::move(attrs)), global_level_only_(global_level_only) {}

  bool Enabled(Level level) const override { return DefaultLogger().Enabled(level); }

  core::Error Handle(const Record& record) override {
    Logger current = DefaultLogger();
    if (!current.handler()) return core::Error();
    Record r = record;
    r.attrs.insert(r.attrs.end(), attrs_.begin(), attrs_.end());
    r.global_level_only = r.global_level_only || global_level_only_;
    return current.handler()->Handle(r);
  }

  HandlerPtr WithAttrs(const std::vector<Attr>& attrs) override {
    auto all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<ProxyHandler>(std::move(all), global_level_only_);
  }

  // No group nesting: the group's name becomes an attribute.
  HandlerPtr WithGroup(const std::string& name) override {
    auto all = attrs_;
    all.emplace_back("group", name);
    return std::make_shared<ProxyHandler>(std::move(all), global_level_only_);
  }

 private:
  const std::vector<Attr> attrs_;
  const bool global_level_only_;
};

}  // namespace

Logger DefaultLogger() { return DefaultSlot().Load(); }

void SetDefaultLogger(Logger logger) { DefaultSlot().Store(std::move(logger)); }

HandlerPtr NewProxyLogger(std::vector<Attr> attrs) {
  return std::make_shared<ProxyHandler>(std::move(attrs));
}

Logger NewModuleLogger(const std::string& name) {
  return Logger(NewProxyLogger({Attr("component", name)}));
}

Logger NewLevelChangeLogger(const std::string& name) {
  return Logger(std::make_shared<ProxyHandler>(std::vector<Attr>{Attr("component", name)},
                                               /*global_level_only=*/true));
}

Logger NewComponentLogger(const std::string& name, std::vector<Attr> attrs) {
  std::vector<Attr> all{Attr("component", name)};
  all.insert(all.end(), attrs.begin(), attrs.end());
  return Logger(NewProxyLogger(std::move(all)));
}

}  // namespace kelmoria::logging
