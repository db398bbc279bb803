// Checks the compiled schema against the wire contract plugins are built
// against: a renumbered, retyped, reordered or missing field or method is a
// silent incompatibility, so every one is pinned here.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "plugin/enum_text.h"
#include "plugin/plugin.pb.h"

namespace kelmoria::plugin {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;
namespace v1 = ::plugin::v1;

// Compares the descriptors compiled into the program with tables written out by hand, then checks
// real encodings byte by byte. The schema tests reach everything through this file descriptor:
// messages and methods are matched by position, enums by full name. The wire tests build messages,
// serialize them and parse them back, and the last test covers the text form of enum values. A
// deliberate schema change therefore needs the tables, the counts and perhaps the expected bytes
// changed with it.
const FileDescriptor* File() { return v1::RpcCall::descriptor()->file(); }

// Maps have a value of their own because protobuf reports a map field as repeated too.
enum class Shape { kSingular, kRepeated, kMap };

// One expected field. The defaults let a singular scalar be written with just number, name and
// type, as in {1, "source", kString}.
struct FieldRow {
  int number;
  const char* name;
  FieldDescriptor::Type type;
  Shape shape = Shape::kSingular;
  // Full name of the message or enum type; empty for scalars and maps.
  const char* type_name = "";
};

// The position in the vector is checked as well as the content: the field at index j is compared
// with row j.
struct MessageRow {
  const char* name;
  std::vector<FieldRow> fields;
};

// The type is pinned, not just the C++ type it maps to: int32 and sint32 are both 32-bit integers
// in C++ but encode negative numbers differently.
constexpr auto kString = FieldDescriptor::TYPE_STRING;
constexpr auto kBytes = FieldDescriptor::TYPE_BYTES;
constexpr auto kBool = FieldDescriptor::TYPE_BOOL;
constexpr auto kUint64 = FieldDescriptor::TYPE_UINT64;
constexpr auto kInt32 = FieldDescriptor::TYPE_INT32;
constexpr auto kMessage = FieldDescriptor::TYPE_MESSAGE;
constexpr auto kEnum = FieldDescriptor::TYPE_ENUM;

// Protobuf implements a map as a repeated generated entry message, hence kMessage. The type name
// stays empty because the entry type's name depends on the enclosing message and is checked apart.
FieldRow Metadata(int number) { return {number, "metadata", kMessage, Shape::kMap, ""}; }

// Schema order matters: it is the order the contract lists them in.
const std::vector<MessageRow>& Messages() {
  // Never freed, so the rows stay valid until the process ends and no destructor runs at exit.
  static const auto* rows = new std::vector<MessageRow>{
      {"BusMessage",
       {{1, "source", kString},
        {2, "topic", kString},
        {3, "payload", kBytes},
        {4, "timestamp", kUint64},
        Metadata(5),
        {6, "exchange", kString}}},
      {"PluginManifest",
       {{1, "name", kString},
        {2, "version", kString},
        {3, "restart_policy", kMessage, Shape::kSingular, "plugin.v1.RestartPolicy"}}},
      {"RestartPolicy",
       {{1, "policy", kString},
        {2, "max_restarts", kInt32},
        {3, "time_window_seconds", kInt32},
        {4, "restart_delay_seconds", kInt32}}},
      {"RegisterRequest",
       {{1, "otp", kString},
        {2, "manifest", kMessage, Shape::kSingular, "plugin.v1.PluginManifest"}}},
      {"RegisterResponse", {{1, "assigned_id", kString}, {2, "instance_secret", kString}}},
      {"PublishRequest",
       {{1, "exchange", kString},
        {2, "message", kMessage, Shape::kSingular, "plugin.v1.BusMessage"},
        Metadata(3)}},
      {"SubscribeRequest", {{1, "exchange", kString}, {2, "topic", kString}}},
      {"SubscribeResponse",
       {{1, "success", kBool},
        {2, "error_message", kString},
        {3, "current_topics", kString, Shape::kRepeated}}},
      {"UnsubscribeRequest", {{1, "exchange", kString}, {2, "topic", kString}}},
      {"UnsubscribeResponse",
       {{1, "success", kBool},
        {2, "error_message", kString},
        {3, "current_topics", kString, Shape::kRepeated}}},
      {"ReceiveRequest", {}},
      {"RpcCall",
       {{1, "request_id", kString},
        {2, "call_type", kEnum, Shape::kSingular, "plugin.v1.RpcCall.CallType"},
        {3, "exchange", kString},
        {4, "method_topic", kString},
        {5, "payload", kBytes},
        Metadata(6),
        {7, "error", kString}}},
      {"RegisterRpcHandlerRequest",
       {{1, "exchange", kString}, {2, "method_topic", kString}, {3, "is_wildcard", kBool}}},
      {"RegisterRpcHandlerResponse", {{1, "success", kBool}, {2, "error_message", kString}}},
      {"NotifyReadyRequest", {}},
      {"NotifyReadyResponse", {}},
      {"NotifyStartFailedRequest", {{1, "error_message", kString}}},
      {"NotifyStartFailedResponse", {}},
      {"BeginDrainRequest", {{1, "reason", kString}}},
      {"BeginDrainResponse", {}},
      {"CreateStreamRequest", {Metadata(1)}},
      {"CreateStreamResponse", {{1, "stream_id", kString}}},
      {"ConnectParticipantRequest", {{1, "stream_id", kString}}},
      {"ConnectParticipantResponse", {{1, "role", kString}, {2, "address", kString}}},
      {"DeleteStreamRequest", {{1, "stream_id", kString}}},
      {"StreamData", {{1, "payload", kBytes}, {2, "end_of_send", kBool}}},
      {"ReportWorkloadStateRequest",
       {{1, "state", kEnum, Shape::kSingular, "plugin.v1.WorkloadState"},
        {2, "workload_class", kString},
        {3, "detail", kString}}},
      {"ReportWorkloadStateResponse", {}},
  };
  return *rows;
}

TEST(PluginSchemaTest, FileHasPackageImportsAndNothingThatChangesEncoding) {
  const FileDescriptor* file = File();
  EXPECT_EQ(file->package(), "plugin.v1");
  // The syntax decides field presence, packing of repeated numbers and whether enums are open, so
  // a change here could alter behavior without touching any field.
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // Must be an ASSERT: dependency(0) below is valid only if there is an import.
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/empty.proto");
  // Top-level messages only; the entry types generated for maps are nested and are counted per
  // message in the next test.
  EXPECT_EQ(file->message_type_count(), 28);
  // This is WorkloadState. CallType is nested in RpcCall, so it is not part of this count.
  EXPECT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->service_count(), 1);
  EXPECT_EQ(file->extension_count(), 0);
  // An options message with nothing set serializes to zero bytes, so this one check covers every
  // file option.
  EXPECT_EQ(file->options().ByteSizeLong(), 0u);
}

// Walks the schema and the table in step, so a message or field that was moved fails even if its
// number and type are unchanged.
TEST(PluginSchemaTest, MessagesMatchContractInOrder) {
  const FileDescriptor* file = File();
  const auto& rows = Messages();
  // Stops the test on a mismatch, since rows[i] would otherwise run past the table.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(rows.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const MessageRow& row = rows[i];
    const Descriptor* message = file->message_type(i);
    SCOPED_TRACE(row.name);
    EXPECT_EQ(message->full_name(), std::string("plugin.v1.") + row.name);
    // A proto3 `optional` field is held in a generated one-field oneof, which this count includes.
    EXPECT_EQ(message->oneof_decl_count(), 0);  // also rules out `optional`
    EXPECT_EQ(message->reserved_range_count(), 0);
    EXPECT_EQ(message->extension_range_count(), 0);
    EXPECT_EQ(message->options().ByteSizeLong(), 0u);
    ASSERT_EQ(message->field_count(), static_cast<int>(row.fields.size()));
    int maps = 0;
    for (int j = 0; j < message->field_count(); ++j) {
      const FieldRow& want = row.fields[j];
      const FieldDescriptor* field = message->field(j);
      SCOPED_TRACE(want.name);
      EXPECT_EQ(field->number(), want.number);
      EXPECT_EQ(field->name(), want.name);
      EXPECT_EQ(field->type(), want.type);
      // A kRepeated field must be repeated and not a map, while a kMap field must be both.
      EXPECT_EQ(field->is_repeated(), want.shape != Shape::kSingular);
      EXPECT_EQ(field->is_map(), want.shape == Shape::kMap);
      EXPECT_EQ(field->options().ByteSizeLong(), 0u);
      // Only sub-messages let the core tell absent from empty.
      EXPECT_EQ(field->has_presence(), want.type == kMessage && want.shape == Shape::kSingular);
      if (want.shape == Shape::kMap) {
        ++maps;
        const Descriptor* entry = field->message_type();
        // Protobuf derives the entry's name from the field's, so "metadata" in BusMessage gives
        // "plugin.v1.BusMessage.MetadataEntry". The suffix can be fixed because every map in the
        // table is named "metadata".
        EXPECT_EQ(entry->full_name(), message->full_name() + ".MetadataEntry");
        ASSERT_EQ(entry->field_count(), 2);
        EXPECT_EQ(entry->field(0)->number(), 1);
        EXPECT_EQ(entry->field(0)->name(), "key");
        EXPECT_EQ(entry->field(0)->type(), kString);
        EXPECT_EQ(entry->field(1)->number(), 2);
        EXPECT_EQ(entry->field(1)->name(), "value");
        EXPECT_EQ(entry->field(1)->type(), kString);
      } else if (want.type == kMessage) {
        EXPECT_EQ(field->message_type()->full_name(), want.type_name);
      } else if (want.type == kEnum) {
        EXPECT_EQ(field->enum_type()->full_name(), want.type_name);
      }
    }
    // Each map field adds one nested entry type, so equality means that no other nested message is
    // declared.
    EXPECT_EQ(message->nested_type_count(), maps);
    // The comparison yields 1 for RpcCall, which holds CallType, and 0 for the others. The
    // std::string makes it compare text, not pointers.
    EXPECT_EQ(message->enum_type_count(), row.name == std::string("RpcCall"));
  }
}

// Looks enums up by full name, so one loop handles both the top-level and the nested one, and then
// pins the order, name and number of their values.
TEST(PluginSchemaTest, EnumsMatchContract) {
  struct EnumRow {
    const char* full_name;
    std::vector<std::pair<const char*, int>> values;
  };
  const std::vector<EnumRow> rows = {
      {"plugin.v1.WorkloadState",
       {{"WORKLOAD_STATE_UNSPECIFIED", 0}, {"WORKLOAD_STATE_IDLE", 1}, {"WORKLOAD_STATE_BUSY", 2}}},
      {"plugin.v1.RpcCall.CallType",
       {{"CALL_TYPE_UNSPECIFIED", 0},
        {"PLUGIN_REQUEST", 1},
        {"AGENT_RESPONSE", 2},
        {"AGENT_REQUEST", 3},
        {"PLUGIN_RESPONSE", 4}}},
  };
  for (const EnumRow& row : rows) {
    SCOPED_TRACE(row.full_name);
    const EnumDescriptor* e = File()->pool()->FindEnumTypeByName(row.full_name);
    ASSERT_NE(e, nullptr);
    // The pool is shared by all schemas linked into the program, so this makes sure that the enum
    // found belongs to this one.
    EXPECT_EQ(e->file(), File());
    ASSERT_EQ(e->value_count(), static_cast<int>(row.values.size()));
    for (int i = 0; i < e->value_count(); ++i) {
      EXPECT_EQ(e->value(i)->name(), row.values[i].first);
      EXPECT_EQ(e->value(i)->number(), row.values[i].second);
    }
  }
}

// Method names matter on the wire because gRPC builds the request path from the service and method
// name. The streaming kind must match as well, since both sides rely on it to know how many
// messages to expect.
TEST(PluginSchemaTest, ServiceMethodsMatchContractInOrder) {
  // There is no value for a method where only the client streams; the table has none, and the two
  // checks at the end of the loop would need to change for one.
  enum Kind { kUnary, kServerStream, kBidi };
  struct MethodRow {
    const char* name;
    const char* input;
    const char* output;
    Kind kind;
  };
  const std::vector<MethodRow> rows = {
      {"Register", "RegisterRequest", "RegisterResponse", kUnary},
      {"Publish", "PublishRequest", "google.protobuf.Empty", kUnary},
      {"Subscribe", "SubscribeRequest", "SubscribeResponse", kUnary},
      {"Unsubscribe", "UnsubscribeRequest", "UnsubscribeResponse", kUnary},
      {"Receive", "ReceiveRequest", "BusMessage", kServerStream},
      {"RpcStream", "RpcCall", "RpcCall", kBidi},
      {"RegisterRpcHandler", "RegisterRpcHandlerRequest", "RegisterRpcHandlerResponse", kUnary},
      {"NotifyReady", "NotifyReadyRequest", "NotifyReadyResponse", kUnary},
      {"NotifyStartFailed", "NotifyStartFailedRequest", "NotifyStartFailedResponse", kUnary},
      {"BeginDrain", "BeginDrainRequest", "BeginDrainResponse", kUnary},
      {"ReportWorkloadState", "ReportWorkloadStateRequest", "ReportWorkloadStateResponse", kUnary},
      {"CreateStream", "CreateStreamRequest", "CreateStreamResponse", kUnary},
      {"ConnectParticipant", "ConnectParticipantRequest", "ConnectParticipantResponse", kUnary},
      {"DeleteStream", "DeleteStreamRequest", "google.protobuf.Empty", kUnary},
      {"StreamBridge", "StreamData", "StreamData", kBidi},
  };
  // Names without a dot belong to this package: "RpcCall" becomes "plugin.v1.RpcCall", while
  // "google.protobuf.Empty" is left as it is.
  auto qualified = [](const std::string& name) {
    return name.find('.') == std::string::npos ? "plugin.v1." + name : name;
  };
  ASSERT_EQ(File()->service_count(), 1);
  const ServiceDescriptor* service = File()->service(0);
  EXPECT_EQ(service->full_name(), "plugin.v1.PluginService");
  ASSERT_EQ(service->method_count(), static_cast<int>(rows.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodRow& row = rows[i];
    const auto* method = service->method(i);
    SCOPED_TRACE(row.name);
    EXPECT_EQ(method->full_name(), std::string("plugin.v1.PluginService.") + row.name);
    EXPECT_EQ(method->input_type()->full_name(), qualified(row.input));
    EXPECT_EQ(method->output_type()->full_name(), qualified(row.output));
    // Unary expects false and false, kServerStream false and true, kBidi true and true, for client
    // and server streaming in that order.
    EXPECT_EQ(method->client_streaming(), row.kind == kBidi);
    EXPECT_EQ(method->server_streaming(), row.kind != kUnary);
  }
}

// Takes ints so that a list can mix characters, lengths and values above 127 such as 0xac, which
// would be a narrowing error in a list of signed chars. Zero bytes are kept.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Checks the exact bytes first and the decoded message second. The ASSERTs leave only this
// function, so a caller goes on with its next message after a failure.
template <typename M>
void ExpectRoundTrip(const M& message, const std::string& want_wire) {
  std::string wire;
  ASSERT_TRUE(message.SerializeToString(&wire));
  EXPECT_EQ(wire, want_wire);
  M decoded;
  ASSERT_TRUE(decoded.ParseFromString(wire));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(message, decoded))
      << decoded.DebugString();
}

// The expected bytes are written out by hand from the field numbers and wire
// types, so a schema change that still round-trips is caught too.
TEST(PluginWireTest, RpcCallAndBusMessageEncodeAsAgreedAndDecodeBack) {
  // Each field starts with the tag (number << 3) | wire type. The request id is field 1 with wire
  // type 2, so 0x0a, then length 2 and the text; the call type is field 2 with wire type 0, so
  // 0x10, then the value 3.
  v1::RpcCall call;
  call.set_request_id("r1");
  call.set_call_type(v1::RpcCall::AGENT_REQUEST);
  call.set_exchange("e");
  call.set_method_topic("m");
  // The length is given because the text starts with a zero byte, where a plain C string would
  // end.
  call.set_payload(std::string("\0\x01", 2));
  (*call.mutable_metadata())["k"] = "v";
  call.set_error("x");
  // The map is sent as field 6, tag 0x32, with a 6-byte entry: key 0x0a 1 'k' and value 0x12 1
  // 'v'. One entry is used because protobuf does not promise an order for several, which would
  // make the bytes unpredictable.
  ExpectRoundTrip(call,
                  Bytes({0x0a, 2, 'r',  '1', 0x10, 3, 0x1a, 1,    'e', 0x22, 1,    'm', 0x2a, 2,
                         0,    1, 0x32, 6,   0x0a, 1, 'k',  0x12, 1,   'v',  0x3a, 1,   'x'}));

  v1::BusMessage message;
  message.set_source("s");
  message.set_topic("t");
  message.set_payload("p");
  // Needs two varint bytes: the low seven bits of 300 are 0x2c, sent as 0xac with the continuation
  // bit set, and the remaining 2 follows as 0x02.
  message.set_timestamp(300);
  (*message.mutable_metadata())["__source"] = "core";
  message.set_exchange("x");
  // The metadata entry's length of 16 is 2 + 8 for the key "__source" and 2 + 4 for the value
  // "core".
  ExpectRoundTrip(message, Bytes({0x0a, 1,    's',  0x12, 1,   't', 0x1a, 1,   'p',  0x20, 0xac,
                                  0x02, 0x2a, 16,   0x0a, 8,   '_', '_',  's', 'o',  'u',  'r',
                                  'c',  'e',  0x12, 4,    'c', 'o', 'r',  'e', 0x32, 1,    'x'}));

  // Millisecond times are unsigned and wide; the top of the range survives.
  v1::BusMessage late;
  // A signed or 32-bit field could not give this value back.
  late.set_timestamp(std::numeric_limits<std::uint64_t>::max());
  v1::BusMessage late_decoded;
  ASSERT_TRUE(late_decoded.ParseFromString(late.SerializeAsString()));
  EXPECT_EQ(late_decoded.timestamp(), std::numeric_limits<std::uint64_t>::max());
}

TEST(PluginWireTest, EmptyMetadataAndUnnamedEnumValuesSurviveAsSent) {
  v1::RpcCall with_empty_map;
  with_empty_map.set_request_id("r");
  // Touching the map and leaving it empty must not leave a trace: an empty map has no entries to
  // send, so a receiver cannot tell it from one that was never set.
  with_empty_map.mutable_metadata()->clear();
  EXPECT_EQ(with_empty_map.SerializeAsString(), Bytes({0x0a, 1, 'r'}));

  // A peer may send a call type this side has no name for: it stays that
  // number and is sent on unchanged.
  const std::string unnamed = Bytes({0x10, 7});
  v1::RpcCall call;
  ASSERT_TRUE(call.ParseFromString(unnamed));
  // Relies on proto3's open enums. With a closed enum the 7 would go to the unknown fields and
  // call_type() would return the default instead.
  EXPECT_EQ(static_cast<int>(call.call_type()), 7);
  EXPECT_EQ(call.SerializeAsString(), unnamed);
}

// Covers both branches of EnumText for the top-level and the nested enum. A nested value prints
// its bare name, without "RpcCall" in front, and the negative case shows that the sign is kept.
TEST(EnumTextTest, NamesOrDecimalNumbers) {
  EXPECT_EQ(EnumText(v1::WORKLOAD_STATE_UNSPECIFIED), "WORKLOAD_STATE_UNSPECIFIED");
  EXPECT_EQ(EnumText(v1::WORKLOAD_STATE_BUSY), "WORKLOAD_STATE_BUSY");
  EXPECT_EQ(EnumText(static_cast<v1::WorkloadState>(7)), "7");
  EXPECT_EQ(EnumText(v1::RpcCall::AGENT_REQUEST), "AGENT_REQUEST");
  EXPECT_EQ(EnumText(static_cast<v1::RpcCall::CallType>(-3)), "-3");
}

}  // namespace
}  // namespace kelmoria::plugin
