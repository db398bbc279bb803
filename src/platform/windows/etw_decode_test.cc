/*
 * Checks the decoder against a fake TDH that answers from event descriptions held in a map. Schema
 * lays a description out as the byte buffer the system would return, FakeTdh serves it and the
 * property bytes through the TdhCalls functions, and Record builds the header. The map is keyed by
 * the record's address and the fake refers to it without copying, so record and map must stay in
 * place while decoding runs. The tests cover value conversion, missing schema or data, and
 * delivery through the sink.
 */
#include "platform/windows/etw_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "platform/power_trace.h"

namespace kelmoria::platform::win {
namespace {

// One event as a test describes it: the schema TDH would find for it and
// the bytes of each property.
struct FakeEvent {
  struct Prop {
    std::wstring name;
    USHORT in_type;
    // The raw value as TDH would return it; empty means the event names the property but carries
    // no bytes for it.
    std::vector<BYTE> data;
    ULONG flags = 0;
    USHORT count = 1;
  };
  std::wstring provider;
  std::vector<Prop> props;
  // When false the fake answers "not found", even though provider and props are filled in.
  bool has_schema = true;
};

// Native byte order, which the decoder's memcpy reads back unchanged.
template <typename T>
std::vector<BYTE> Bytes(T v) {
  std::vector<BYTE> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

std::vector<BYTE> WideBytes(const std::wstring& s) {
  // One more character than the text, for the terminator: L"Sleep" takes 12 bytes. The decoder
  // rejects names that lack it.
  std::vector<BYTE> b((s.size() + 1) * sizeof(wchar_t));
  std::memcpy(b.data(), s.c_str(), b.size());
  return b;
}

// The TRACE_EVENT_INFO layout: the fixed part, one EVENT_PROPERTY_INFO per
// property, then the names the offsets point at.
std::vector<BYTE> Schema(const FakeEvent& e) {
  // Uses offsetof because sizeof(TRACE_EVENT_INFO) already contains one array entry and would
  // count it twice.
  const size_t head = offsetof(TRACE_EVENT_INFO, EventPropertyInfoArray) +
                      e.props.size() * sizeof(EVENT_PROPERTY_INFO);
  std::vector<BYTE> buf(head);
  auto append = [&](const std::wstring& text) {
    // An offset stays valid when a later insert moves the buffer; a pointer would not.
    const ULONG offset = static_cast<ULONG>(buf.size());
    const auto bytes = WideBytes(text);
    buf.insert(buf.end(), bytes.begin(), bytes.end());
    return offset;
  };
  const ULONG provider_offset = append(e.provider);
  std::vector<ULONG> name_offsets;
  for (const auto& p : e.props) name_offsets.push_back(append(p.name));
  // Taken only after the last append, since growing the vector may move its storage.
  auto* info = reinterpret_cast<TRACE_EVENT_INFO*>(buf.data());
  info->ProviderNameOffset = provider_offset;
  // The two counts agree because a described event has no nested members.
  info->PropertyCount = info->TopLevelPropertyCount = static_cast<ULONG>(e.props.size());
  for (size_t i = 0; i < e.props.size(); ++i) {
    EVENT_PROPERTY_INFO& p = info->EventPropertyInfoArray[i];
    p.Flags = static_cast<PROPERTY_FLAGS>(e.props[i].flags);
    p.NameOffset = name_offsets[i];
    p.nonStructType.InType = e.props[i].in_type;
    p.count = e.props[i].count;
    // The decoder does not read this length; it asks get_property_size instead.
    p.length = static_cast<USHORT>(e.props[i].data.size());
  }
  return buf;
}

// TDH answers for the records of `events`, keyed by record address, and
// only through the property name (never an index).
TdhCalls FakeTdh(const std::map<const EVENT_RECORD*, FakeEvent>& events) {
  // Holds a reference to the caller's map, and the functions below hold copies of this lambda, so
  // the map must outlive the returned TdhCalls.
  auto find_prop = [&events](PEVENT_RECORD r,
                             PPROPERTY_DATA_DESCRIPTOR d) -> const FakeEvent::Prop* {
    auto it = events.find(r);
    // A descriptor with any other index finds nothing, so a decoder that left ArrayIndex at 0
    // would lose its properties and fail the tests.
    if (it == events.end() || d->ArrayIndex != ULONG_MAX) return nullptr;
    // The descriptor carries the name's address as an integer. The comparison below reads up to
    // the terminator.
    const auto* name = reinterpret_cast<const wchar_t*>(static_cast<uintptr_t>(d->PropertyName));
    for (const auto& p : it->second.props) {
      if (p.name == name) return &p;
    }
    return nullptr;
  };
  return TdhCalls{
      .get_event_information = [&events](PEVENT_RECORD r, PTRACE_EVENT_INFO info,
                                         ULONG* size) -> ULONG {
        auto it = events.find(r);
        if (it == events.end() || !it->second.has_schema) return ERROR_NOT_FOUND;
        // Built anew on each call, with the same size every time, so the size from the first call
        // fits the second.
        const std::vector<BYTE> schema = Schema(it->second);
        // Follows the system's two-step protocol: a missing or short buffer gets the needed size
        // and an error, a large enough one gets the data.
        if (info == nullptr || *size < schema.size()) {
          *size = static_cast<ULONG>(schema.size());
          return ERROR_INSUFFICIENT_BUFFER;
        }
        std::memcpy(info, schema.data(), schema.size());
        return ERROR_SUCCESS;
      },
      .get_property_size = [find_prop](PEVENT_RECORD r, PPROPERTY_DATA_DESCRIPTOR d,
                                       ULONG* size) -> ULONG {
        const auto* p = find_prop(r, d);
        if (p == nullptr) return ERROR_EVT_INVALID_EVENT_DATA;
        *size = static_cast<ULONG>(p->data.size());
        return ERROR_SUCCESS;
      },
      .get_property = [find_prop](PEVENT_RECORD r, PPROPERTY_DATA_DESCRIPTOR d, ULONG size,
                                  PBYTE out) -> ULONG {
        const auto* p = find_prop(r, d);
        // Refuses a buffer that is too small rather than returning part of the value.
        if (p == nullptr || size < p->data.size()) return ERROR_EVT_INVALID_EVENT_DATA;
        std::memcpy(out, p->data.data(), p->data.size());
        return ERROR_SUCCESS;
      },
  };
}

EVENT_RECORD Record(USHORT id, ULONGLONG keywords, USHORT task, UCHAR opcode, UCHAR level) {
  // Zeroes everything else, so UserContext is null until a test sets it. The record is returned by
  // value; the map key must be the address of the test's own variable.
  EVENT_RECORD r{};
  r.EventHeader.EventDescriptor.Id = id;
  r.EventHeader.EventDescriptor.Keyword = keywords;
  r.EventHeader.EventDescriptor.Task = task;
  r.EventHeader.EventDescriptor.Opcode = opcode;
  r.EventHeader.EventDescriptor.Level = level;
  return r;
}

// The values show up a wrong width or sign: 250 read as int8_t would be -6, 65000 as int16_t would
// be -536, and 5000000000 does not fit in 32 bits.
TEST(EtwDecodeTest, HeaderAndPropertiesByName) {
  // The keyword's top bit is set, so the test also sees whether all 64 bits pass through.
  EVENT_RECORD r = Record(42, 0x8000000000000004ull, 64, 1, 4);
  GUID g{0x331C3B3A, 0x2005, 0x44C2, {0xAC, 0x5E, 0x77, 0x22, 0x0C, 0x37, 0xD6, 0xB4}};
  std::map<const EVENT_RECORD*, FakeEvent> events;
  events[&r] = FakeEvent{L"Microsoft-Windows-Kernel-Power",
                         {
                             {L"TargetState", kInTypeUInt32, Bytes<uint32_t>(3)},
                             {L"Int8", kInTypeInt8, Bytes<int8_t>(-2)},
                             {L"UInt8", kInTypeUInt8, Bytes<uint8_t>(250)},
                             {L"Int16", kInTypeInt16, Bytes<int16_t>(-300)},
                             {L"UInt16", kInTypeUInt16, Bytes<uint16_t>(65000)},
                             {L"Int32", kInTypeInt32, Bytes<int32_t>(-70000)},
                             {L"Int64", kInTypeInt64, Bytes<int64_t>(-5000000000ll)},
                             {L"UInt64", kInTypeUInt64, Bytes<uint64_t>(5000000000ull)},
                             {L"Flag", kInTypeBoolean, Bytes<uint32_t>(1)},
                             {L"Hex", kInTypeHexInt64, Bytes<uint64_t>(0x10)},
                             {L"Pointer", kInTypePointer, Bytes<uint64_t>(0x1000)},
                             {L"SystemAction", kInTypeUnicodeString, WideBytes(L"Sleep")},
                             {L"Ansi", kInTypeAnsiString, {'h', 'i', '\0'}},
                             {L"Guid", kInTypeGuid, Bytes(g)},
                             // Left out: an opaque blob, an array, a structure, a short value.
                             {L"Blob", kInTypeBinary, {1, 2}},
                             {L"Array", kInTypeUInt32, Bytes<uint32_t>(1), 0, 2},
                             {L"Struct", kInTypeUInt32, Bytes<uint32_t>(1), PropertyStruct},
                             {L"Short", kInTypeUInt32, {1}},
                         }};
  PowerEventRecord got = DecodeEventRecord(r, FakeTdh(events));
  EXPECT_EQ(got.provider_name, "Microsoft-Windows-Kernel-Power");
  EXPECT_EQ(got.id, 42);
  EXPECT_EQ(got.keywords, 0x8000000000000004ull);
  EXPECT_EQ(got.task, 64);
  EXPECT_EQ(got.opcode, 1);
  EXPECT_EQ(got.level, 4);
  // Has the same type as the decoded properties, so one comparison covers names, value types and
  // values, and an entry that should have been left out fails it too.
  const std::map<std::string, PowerEventRecord::Property, std::less<>> want = {
      {"TargetState", int64_t{3}},
      {"Int8", int64_t{-2}},
      {"UInt8", int64_t{250}},
      {"Int16", int64_t{-300}},
      {"UInt16", int64_t{65000}},
      {"Int32", int64_t{-70000}},
      {"Int64", int64_t{-5000000000ll}},
      {"UInt64", int64_t{5000000000ll}},
      {"Flag", int64_t{1}},
      {"Hex", int64_t{16}},
      {"Pointer", int64_t{0x1000}},
      {"SystemAction", std::string("Sleep")},
      {"Ansi", std::string("hi")},
      {"Guid", std::string("{331C3B3A-2005-44C2-AC5E-77220C37D6B4}")},
  };
  EXPECT_EQ(got.properties, want);
  EXPECT_EQ(*got.GetInt("TargetState"), 3);
  EXPECT_EQ(*got.GetString("SystemAction"), "Sleep");
  // A property that was left out reads as absent, not as zero.
  EXPECT_FALSE(got.GetInt("Blob"));
}

// Without a schema the header stays and nothing else is claimed; a
// property the record lacks is simply absent.
TEST(EtwDecodeTest, RecordsWithoutSchemaOrDataKeepTheirHeader) {
  EVENT_RECORD unknown = Record(7, 1, 2, 3, 4);
  EVENT_RECORD partial = Record(42, 0, 0, 0, 0);
  std::map<const EVENT_RECORD*, FakeEvent> events;
  // The description has a provider and a property, so the empty results below come from the
  // missing schema alone.
  events[&unknown] = FakeEvent{
      L"Some-Provider", {{L"X", kInTypeUInt32, Bytes<uint32_t>(1)}}, /*has_schema=*/false};
  // The schema names TargetState but its data is empty: the size comes back as 0, the bytes are
  // not requested, and the integer conversion refuses them.
  events[&partial] =
      FakeEvent{L"Microsoft-Windows-Kernel-Power", {{L"TargetState", kInTypeUInt32, {}}}};
  PowerEventRecord a = DecodeEventRecord(unknown, FakeTdh(events));
  EXPECT_EQ(a.provider_name, "");
  EXPECT_EQ(a.id, 7);
  EXPECT_EQ(a.level, 4);
  EXPECT_TRUE(a.properties.empty());
  PowerEventRecord b = DecodeEventRecord(partial, FakeTdh(events));
  // A property without a value does not cost the record its provider name.
  EXPECT_EQ(b.provider_name, "Microsoft-Windows-Kernel-Power");
  EXPECT_FALSE(b.GetInt("TargetState"));
}

// The system's callback reaches the consumer through the record's user
// context and hands it the decoded event.
TEST(EtwDecodeTest, CallbackDeliversThroughTheUserContext) {
  EVENT_RECORD r = Record(507, 0, 0, 0, 4);
  std::map<const EVENT_RECORD*, FakeEvent> events;
  events[&r] = FakeEvent{L"Microsoft-Windows-Kernel-Power",
                         {{L"Reason", kInTypeUInt32, Bytes<uint32_t>(9)}}};
  std::vector<PowerEventRecord> seen;
  // The callback stores copies, since it receives the event by reference.
  EventSink sink([&](const PowerEventRecord& e) { seen.push_back(e); }, FakeTdh(events));
  r.UserContext = &sink;
  EventSink::OnEventRecord(&r);
  // Neither a null record nor a null context may crash or deliver anything, so the count below
  // stays at the one event from the first call.
  EventSink::OnEventRecord(nullptr);
  r.UserContext = nullptr;
  EventSink::OnEventRecord(&r);
  // Stops the test here on a wrong count, because the next lines index seen[0].
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, 507);
  EXPECT_EQ(*seen[0].GetInt("Reason"), 9);
}

}  // namespace
}  // namespace kelmoria::platform::win
