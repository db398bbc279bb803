// Turning one ETW event record into the PowerEventRecord the consumer hands
// on, and the per-event callback the system calls. Internal to
// src/platform; separate from the session so that tests hand in records
// they build themselves (the kernel's events cannot be made on demand).
//
// The header fields come from the record's event descriptor; the provider
// name and the names and types of the top-level properties from the
// event's schema (TdhGetEventInformation); each property's value is read by
// its name (TdhGetPropertySize, TdhGetProperty). Integer properties (also
// booleans, hex integers and pointers) become integers, UTF-16 and ANSI
// strings texts, GUIDs their "{...}" text; structures, arrays and other
// types are left out. Without a schema the record keeps its header fields
// and has no provider name, so a consumer that filters by provider drops it.
#ifndef KELMORIA_PLATFORM_WINDOWS_ETW_DECODE_H_
#define KELMORIA_PLATFORM_WINDOWS_ETW_DECODE_H_

// <windows.h> first: the headers after it rely on it.
// clang-format off
#include <windows.h>
#include <evntcons.h>
#include <tdh.h>
// clang-format on

#include <functional>

#include "platform/power_trace.h"

namespace kelmoria::platform::win {

// TDH in-types, as the event-schema documentation numbers them.
inline constexpr USHORT kInTypeUnicodeString = 1;
inline constexpr USHORT kInTypeAnsiString = 2;
inline constexpr USHORT kInTypeInt8 = 3;
inline constexpr USHORT kInTypeUInt8 = 4;
inline constexpr USHORT kInTypeInt16 = 5;
inline constexpr USHORT kInTypeUInt16 = 6;
inline constexpr USHORT kInTypeInt32 = 7;
inline constexpr USHORT kInTypeUInt32 = 8;
inline constexpr USHORT kInTypeInt64 = 9;
inline constexpr USHORT kInTypeUInt64 = 10;
inline constexpr USHORT kInTypeBoolean = 13;
inline constexpr USHORT kInTypeBinary = 14;
inline constexpr USHORT kInTypeGuid = 15;
inline constexpr USHORT kInTypePointer = 16;
inline constexpr USHORT kInTypeHexInt32 = 20;
inline constexpr USHORT kInTypeHexInt64 = 21;

// The three TDH calls, replaceable by tests; the arguments are those of the
// system functions without the unused TDH context.
struct TdhCalls {
  std::function<ULONG(PEVENT_RECORD, PTRACE_EVENT_INFO, ULONG*)> get_event_information;
  std::function<ULONG(PEVENT_RECORD, PPROPERTY_DATA_DESCRIPTOR, ULONG*)> get_property_size;
  std::function<ULONG(PEVENT_RECORD, PPROPERTY_DATA_DESCRIPTOR, ULONG, PBYTE)> get_property;
};
TdhCalls SystemTdh();

PowerEventRecord DecodeEventRecord(const EVENT_RECORD& record, const TdhCalls& tdh);

// The consumer's side of the per-event callback: the system calls
// OnEventRecord with the record's UserContext set to the sink given to
// OpenTraceW (EVENT_TRACE_LOGFILEW::Context); the sink decodes the record
// and calls its callback, on the consumer's processing thread.
class EventSink {
 public:
  EventSink(PowerEventCallback on_event, TdhCalls tdh)
      : on_event_(std::move(on_event)), tdh_(std::move(tdh)) {}
  static void WINAPI OnEventRecord(PEVENT_RECORD record);

 private:
  PowerEventCallback on_event_;
  TdhCalls tdh_;
};

}  // namespace kelmoria::platform::win

#endif  // KELMORIA_PLATFORM_WINDOWS_ETW_DECODE_H_
