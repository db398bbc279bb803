/*
 * Copies an event's descriptor fields, fetches its schema into a byte buffer, then reads the bytes
 * of each plain top-level property and converts them by in-type. Offsets in the schema are checked
 * against the buffer before they are followed, and names stay views into it, so it must outlive
 * the property loop. A failure costs only what depends on it: without a schema the header fields
 * remain, and a property that cannot be read or converted is skipped while the rest go on.
 */
#include "platform/windows/etw_decode.h"

#include <fmt/format.h>

#include <climits>
#include <cstring>
#include <vector>

#include "platform/windows/win_util.h"

namespace kelmoria::platform::win {

namespace {

// The offset counts bytes from the start of the buffer, and 0 means the text is absent. With 100
// bytes and offset 90, at most 5 two-byte characters are searched for the terminator. The result
// points into `info`.
std::wstring_view TextAt(const std::vector<BYTE>& info, ULONG offset) {
  if (offset == 0 || offset >= info.size()) return {};
  const auto* start = reinterpret_cast<const wchar_t*>(info.data() + offset);
  const size_t max = (info.size() - offset) / sizeof(wchar_t);
  size_t len = 0;
  while (len < max && start[len] != L'\0') ++len;
  if (len == max) return {};  // not terminated inside the buffer
  return std::wstring_view(start, len);
}

// Copies through memcpy because the bytes need not be aligned for T. The cast keeps the value of
// narrower types: 0xFE is -2 as int8_t but 254 as uint8_t. A uint64_t above the int64_t maximum
// comes out negative. Surplus bytes are ignored.
template <typename T>
std::optional<int64_t> Integer(const std::vector<BYTE>& data) {
  if (data.size() < sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, data.data(), sizeof v);
  return static_cast<int64_t>(v);
}

std::optional<PowerEventRecord::Property> Value(USHORT in_type, const std::vector<BYTE>& data) {
  switch (in_type) {
    case kInTypeInt8:
      return Integer<int8_t>(data);
    case kInTypeUInt8:
      return Integer<uint8_t>(data);
    case kInTypeInt16:
      return Integer<int16_t>(data);
    case kInTypeUInt16:
      return Integer<uint16_t>(data);
    case kInTypeInt32:
      return Integer<int32_t>(data);
    case kInTypeUInt32:
    case kInTypeHexInt32:
    case kInTypeBoolean:
      return Integer<uint32_t>(data);
    case kInTypeInt64:
      return Integer<int64_t>(data);
    case kInTypeUInt64:
    case kInTypeHexInt64:
      return Integer<uint64_t>(data);
    // The data's own size decides the width, not this process's: 4 bytes are a 32-bit pointer,
    // anything else must hold at least 8.
    case kInTypePointer:
      if (data.size() == 4) return Integer<uint32_t>(data);
      return Integer<uint64_t>(data);
    case kInTypeUnicodeString: {
      std::wstring_view text(reinterpret_cast<const wchar_t*>(data.data()),
                             data.size() / sizeof(wchar_t));
      // Without a terminator find gives npos and substr keeps the whole text, so both forms work.
      text = text.substr(0, text.find(L'\0'));
      return Narrow(text);
    }
    case kInTypeAnsiString: {
      std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
      return std::string(text.substr(0, text.find('\0')));
    }
    case kInTypeGuid: {
      if (data.size() < sizeof(GUID)) return std::nullopt;
      GUID g;
      std::memcpy(&g, data.data(), sizeof g);
      return fmt::format(
          "{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.Data1,
          g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
          g.Data4[6], g.Data4[7]);
    }
    default:
      return std::nullopt;
  }
}

// The event's schema, or nothing when the system has none for it.
std::optional<std::vector<BYTE>> EventInformation(PEVENT_RECORD record, const TdhCalls& tdh) {
  ULONG size = 0;
  // The first call has no buffer and only asks for the size, so "insufficient buffer" is the
  // expected answer. The size check lets callers read the fixed part without testing again.
  ULONG st = tdh.get_event_information(record, nullptr, &size);
  if (st != ERROR_INSUFFICIENT_BUFFER || size < sizeof(TRACE_EVENT_INFO)) return std::nullopt;
  std::vector<BYTE> info(size);
  st = tdh.get_event_information(record, reinterpret_cast<PTRACE_EVENT_INFO>(info.data()), &size);
  if (st != ERROR_SUCCESS) return std::nullopt;
  return info;
}

}  // namespace

TdhCalls SystemTdh() {
  return TdhCalls{
      .get_event_information =
          [](PEVENT_RECORD r, PTRACE_EVENT_INFO info, ULONG* size) {
            return ::TdhGetEventInformation(r, 0, nullptr, info, size);
          },
      .get_property_size =
          [](PEVENT_RECORD r, PPROPERTY_DATA_DESCRIPTOR d, ULONG* size) {
            // One descriptor names one top-level property; a member of a structure would need a
            // longer path.
            return ::TdhGetPropertySize(r, 0, nullptr, 1, d, size);
          },
      .get_property = [](PEVENT_RECORD r, PPROPERTY_DATA_DESCRIPTOR d, ULONG size,
                         PBYTE buf) { return ::TdhGetProperty(r, 0, nullptr, 1, d, size, buf); },
  };
}

PowerEventRecord DecodeEventRecord(const EVENT_RECORD& record, const TdhCalls& tdh) {
  PowerEventRecord out;
  const EVENT_DESCRIPTOR& d = record.EventHeader.EventDescriptor;
  out.id = d.Id;
  out.keywords = d.Keyword;
  out.task = d.Task;
  out.opcode = d.Opcode;
  out.level = d.Level;
  // The calls take a non-const record but only read it.
  auto* r = const_cast<PEVENT_RECORD>(&record);
  std::optional<std::vector<BYTE>> info = EventInformation(r, tdh);
  if (!info) return out;
  const auto* header = reinterpret_cast<const TRACE_EVENT_INFO*>(info->data());
  out.provider_name = Narrow(TextAt(*info, header->ProviderNameOffset));
  // Cannot underflow, since EventInformation refuses buffers smaller than the whole struct. The
  // schema's count is capped by the entries that fit in the buffer.
  const size_t room = (info->size() - offsetof(TRACE_EVENT_INFO, EventPropertyInfoArray)) /
                      sizeof(EVENT_PROPERTY_INFO);
  const ULONG count = std::min<ULONG>(header->TopLevelPropertyCount, static_cast<ULONG>(room));
  for (ULONG i = 0; i < count; ++i) {
    const EVENT_PROPERTY_INFO& p = header->EventPropertyInfoArray[i];
    // Must come before the count test: with PropertyParamCount the count field holds another
    // property's index, not a number of elements.
    if (p.Flags & (PropertyStruct | PropertyParamCount)) continue;
    if (p.count > 1) continue;  // a fixed-size array
    const std::wstring_view wide_name = TextAt(*info, p.NameOffset);
    if (wide_name.empty()) continue;
    // The call reads the name up to its terminator, which TextAt found
    // inside the buffer.
    PROPERTY_DATA_DESCRIPTOR desc{};
    desc.PropertyName = reinterpret_cast<ULONGLONG>(wide_name.data());
    // ULONG_MAX asks for the property itself, not for an array element.
    desc.ArrayIndex = ULONG_MAX;
    ULONG size = 0;
    if (tdh.get_property_size(r, &desc, &size) != ERROR_SUCCESS) continue;
    std::vector<BYTE> data(size);
    // An empty property is not fetched; Value then gives nothing for a number or GUID, but an
    // empty text for a string.
    if (size > 0 && tdh.get_property(r, &desc, size, data.data()) != ERROR_SUCCESS) continue;
    std::optional<PowerEventRecord::Property> value = Value(p.nonStructType.InType, data);
    if (value) out.properties.emplace(Narrow(wide_name), std::move(*value));
  }
  return out;
}

void WINAPI EventSink::OnEventRecord(PEVENT_RECORD record) {
  // Without a user context there is no sink to deliver to, so the record is dropped.
  if (record == nullptr || record->UserContext == nullptr) return;
  auto* sink = static_cast<EventSink*>(record->UserContext);
  sink->on_event_(DecodeEventRecord(*record, sink->tdh_));
}

}  // namespace kelmoria::platform::win
