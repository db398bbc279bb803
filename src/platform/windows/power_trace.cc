// The real-time event-tracing session behind the Windows power trace.
#include "platform/power_trace.h"

// <windows.h> first: the headers after it rely on it.
// clang-format off
#include <windows.h>
#include <evntcons.h>
#include <evntrace.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/windows/etw_decode.h"
#include "platform/windows/win_util.h"
#include "platform/windows_command_line.h"

namespace kelmoria::platform {

namespace {

// EVENT_TRACE_PROPERTIES with the session name behind it, as StartTraceW
// wants it. ControlTraceW writes the session's names back into the same
// buffer, so a buffer for it also has room for the largest names it may
// return.
class TraceProperties {
 public:
  enum class Use { kStart, kControl };
  TraceProperties(const std::wstring& name, Use use) {
    constexpr size_t kMaxName = 1024;  // the system's limit for both names
    const size_t name_room = std::max(name.size() + 1, kMaxName);
    const size_t file_room = use == Use::kControl ? kMaxName : 0;
    buf_.resize(sizeof(EVENT_TRACE_PROPERTIES) + (name_room + file_room) * sizeof(wchar_t));
    auto* p = get();
    p->Wnode.BufferSize = static_cast<ULONG>(buf_.size());
    p->Wnode.Flags = WNODE_FLAG_TRACED_GUID;
    p->Wnode.ClientContext = 1;  // time stamps from the performance counter
    p->LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
    p->LoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES);
    // A real-time session has no log file: no offset when starting one.
    if (use == Use::kControl) {
      p->LogFileNameOffset =
          static_cast<ULONG>(sizeof(EVENT_TRACE_PROPERTIES) + name_room * sizeof(wchar_t));
    }
    std::memcpy(buf_.data() + p->LoggerNameOffset, name.c_str(),
                (name.size() + 1) * sizeof(wchar_t));
  }
  EVENT_TRACE_PROPERTIES* get() { return reinterpret_cast<EVENT_TRACE_PROPERTIES*>(buf_.data()); }

 private:
  std::vector<BYTE> buf_;
};

class EtwSession : public PowerTraceSession {
 public:
  EtwSession(std::wstring name, TRACEHANDLE handle) : name_(std::move(name)), session_(handle) {}
  ~EtwSession() override { Stop(); }

  core::Error EnableProvider(std::string_view guid, uint8_t level, uint64_t keywords) override {
    if (session_ == 0) return core::Error("trace session stopped");
    std::optional<GuidFields> g = ParseGuid(guid);
    if (!g) return core::Errorf("invalid provider guid {}", guid);
    GUID provider{g->data1, g->data2, g->data3, {}};
    std::memcpy(provider.Data4, g->data4.data(), 8);
    const ULONG st = ::EnableTraceEx2(session_, &provider, EVENT_CONTROL_CODE_ENABLE_PROVIDER,
                                      level, keywords, 0, 0, nullptr);
    if (st != ERROR_SUCCESS) return win::CallError("EnableTraceEx2", st);
    return core::Error();
  }

  core::Error StartConsumer(PowerEventCallback on_event) override {
    if (session_ == 0) return core::Error("trace session stopped");
    if (sink_) return core::Error("consumer already started");
    auto sink = std::make_unique<win::EventSink>(std::move(on_event), win::SystemTdh());
    EVENT_TRACE_LOGFILEW log{};
    log.LoggerName = name_.data();
    log.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
    log.EventRecordCallback = &win::EventSink::OnEventRecord;
    log.Context = sink.get();
    TRACEHANDLE consumer = ::OpenTraceW(&log);
    if (consumer == INVALID_PROCESSTRACE_HANDLE)
      return win::CallError("OpenTraceW", ::GetLastError());
    consumer_ = consumer;
    sink_ = std::move(sink);
    // ProcessTrace blocks, calling the sink for each event, until the
    // consumer is closed or the session ends.
    processor_ = std::thread(&EtwSession::RunTraceProcessing, consumer);
    return core::Error();
  }

  void StopConsumer() override {
    if (consumer_ != 0) {
      // ERROR_CTX_CLOSE_PENDING: events still buffered are delivered first.
      ::CloseTrace(consumer_);
      consumer_ = 0;
    }
    if (processor_.joinable()) processor_.join();
    sink_.reset();
  }

  void Stop() override {
    StopConsumer();
    if (session_ == 0) return;
    TraceProperties props(name_, TraceProperties::Use::kControl);
    ::ControlTraceW(session_, nullptr, props.get(), EVENT_TRACE_CONTROL_STOP);
    session_ = 0;
  }

 private:
  // The consumer's processing task.
  static void RunTraceProcessing(TRACEHANDLE consumer) {
    ::ProcessTrace(&consumer, 1, nullptr, nullptr);
  }

  std::wstring name_;                     // not const: the system's structure takes it writable
  TRACEHANDLE session_;                   // 0 once stopped
  TRACEHANDLE consumer_ = 0;              // 0 when not open
  std::unique_ptr<win::EventSink> sink_;  // the callback's context; outlives the processing task
  std::thread processor_;
};

class EtwTrace : public PowerTrace {
 public:
  core::Result<std::unique_ptr<PowerTraceSession>> CreateSession(std::string_view name) override {
    const std::wstring wide = win::Widen(name);
    TRACEHANDLE handle = 0;
    TraceProperties props(wide, TraceProperties::Use::kStart);
    ULONG st = ::StartTraceW(&handle, wide.c_str(), props.get());
    if (st == ERROR_ALREADY_EXISTS) {
      // Left by an earlier process of ours that did not stop it: sessions
      // outlive their creator. The name is ours, so take it over afresh.
      TraceProperties stop(wide, TraceProperties::Use::kControl);
      ::ControlTraceW(0, wide.c_str(), stop.get(), EVENT_TRACE_CONTROL_STOP);
      TraceProperties again(wide, TraceProperties::Use::kStart);
      st = ::StartTraceW(&handle, wide.c_str(), again.get());
    }
    if (st != ERROR_SUCCESS) return core::Unexpected(win::CallError("StartTraceW", st));
    return std::unique_ptr<PowerTraceSession>(std::make_unique<EtwSession>(wide, handle));
  }
};

}  // namespace

std::unique_ptr<PowerTrace> NewEtwPowerTrace() { return std::make_unique<EtwTrace>(); }

}  // namespace kelmoria::platform
