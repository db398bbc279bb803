// The shared schemas must be in the generated pool at program start without
// any code naming their messages, and their fields are a wire contract with
// parties built elsewhere: each message is pinned as one line of text.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Messages and enums give their full name with the package, such as "db.v1.Filter", so a field
// moved to a same-named type in another package shows up as a difference. Scalars give the keyword
// used in the .proto file, such as "uint32".
std::string TypeText(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_MESSAGE:
      return f->message_type()->full_name();
    case FieldDescriptor::TYPE_ENUM:
      return f->enum_type()->full_name();
    default:
      return f->type_name();
  }
}

// "1 name type, 2 name type, ..." in field order; maps as map<k, v>,
// repeated fields with "repeated", packed ones with "packed", one-of
// members with the one-of's name in brackets.
std::string FieldsText(const Descriptor* d) {
  // Fields come in the order they are declared in the .proto file, not sorted by number, so
  // reordering declarations changes the text even though the wire format stays the same. The
  // number is printed with each field because it is what the encoding carries.
  std::string out;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Added before every field but the first, so the text has no trailing comma.
    if (!out.empty()) out += ", ";
    out += std::to_string(f->number()) + " " + f->name() + " ";
    // Must be tested before is_repeated: protobuf represents a map as a repeated field of a
    // generated entry message, and would otherwise print as "repeated" with that entry's name.
    // RegisterSchemaResponse shows the intended form, "1 results map<string, string>".
    if (f->is_map()) {
      out += "map<" + TypeText(f->message_type()->map_key()) + ", " +
             TypeText(f->message_type()->map_value()) + ">";
      continue;
    }
    // Packing changes the encoding, so it is pinned too. In proto3 repeated numeric fields are
    // packed by default, which gives "2 unique_ids packed uint64", while strings and messages
    // cannot be packed and give "2 select_fields repeated string".
    if (f->is_repeated()) out += f->is_packed() ? "packed " : "repeated ";
    out += TypeText(f);
    // The "real" accessor leaves out the hidden one-of that protobuf creates for a proto3
    // `optional` field, so such a field prints like a plain one. A member of a declared one-of
    // prints like "6 unchanged kelmoria.inventory.v2.SectionUnchanged [state]".
    if (f->real_containing_oneof() != nullptr)
      out += " [" + f->real_containing_oneof()->name() + "]";
  }
  return out;
}

// Expected content of one .proto file. Messages and enums must be listed in their declaration
// order, because the test pairs them with the descriptors by index. The pointers refer to string
// literals, so the rows own no text.
struct FileRow {
  const char* file;
  const char* package;
  std::vector<std::pair<const char*, const char*>> messages;  // name, fields
  std::vector<std::pair<const char*, const char*>> enums;     // name, "NAME=n ..."
};

// The pinned contract, one row per schema file. A deliberate schema change needs the matching line
// edited here, and a new message or enum needs a line at its declared position. Built on the first
// call and kept until the program ends, so references to it stay valid.
const std::vector<FileRow>& Files() {
  static const auto* rows = new std::vector<FileRow>{
      {"proto/inventory/inventory_sync.proto",
       "kelmoria.inventory.v2",
       {
           {"InventorySectionUpdate",
            "1 contract_version uint32, 2 section string, 3 snapshot_epoch int64, 4 request_id "
            "string, "
            "5 fresh kelmoria.inventory.v2.SectionFresh [state], "
            "6 unchanged kelmoria.inventory.v2.SectionUnchanged [state], "
            "7 unavailable kelmoria.inventory.v2.SectionUnavailable [state], "
            "8 collector_results map<string, kelmoria.inventory.v2.CollectorResult>"},
           {"SectionFresh",
            "1 payload bytes, 2 content_hash string, 3 generation int64, 4 collected_at int64, "
            "5 volatile_payload bytes"},
           {"SectionUnchanged", "1 content_hash string, 2 generation int64, 3 collected_at int64"},
           {"SectionUnavailable",
            "1 error_code kelmoria.inventory.v2.SectionErrorCode, 2 error_message string, "
            "3 generation int64, 4 attempted_at int64"},
           {"CollectorResult",
            "1 status kelmoria.inventory.v2.CollectorRunStatus, 2 error_message string, "
            "3 collected_at int64, 4 duration_ms int64"},
           {"InventoryManifest",
            "1 snapshot_epoch int64, 2 reported_at int64, "
            "3 sections repeated kelmoria.inventory.v2.InventorySectionReport"},
           {"InventorySectionReport",
            "1 section string, 2 generation int64, 3 content_hash string, 4 collected_at int64"},
           {"InventorySyncRequest",
            "1 contract_version uint32, 2 request_id string, 3 requested_at int64, "
            "4 sections repeated kelmoria.inventory.v2.InventorySectionRequest"},
           {"InventorySectionRequest",
            "1 section string, 2 force_fresh bool, 3 backend_hash string, 4 backend_generation "
            "int64"},
       },
       {
           {"SectionErrorCode",
            "SECTION_ERROR_CODE_UNSPECIFIED=0 SECTION_ERROR_CODE_COLLECTOR_FAILED=1 "
            "SECTION_ERROR_CODE_COLLECTOR_TIMEOUT=2 SECTION_ERROR_CODE_UNSUPPORTED=3 "
            "SECTION_ERROR_CODE_SNAPSHOT_UNAVAILABLE=4"},
           {"CollectorRunStatus",
            "COLLECTOR_RUN_STATUS_UNSPECIFIED=0 COLLECTOR_RUN_STATUS_SUCCESS=1 "
            "COLLECTOR_RUN_STATUS_FAILED=2 COLLECTOR_RUN_STATUS_TIMEOUT=3 "
            "COLLECTOR_RUN_STATUS_SKIPPED=4"},
       }},
      {"proto/config/config_sync.proto",
       "kelmoria.config.v1",
       {
           {"ConfigSyncPush",
            "1 config_type string, 2 version uint64, 3 desired_config bytes, 4 content_hash "
            "string, "
            "5 force bool"},
           {"ConfigSyncAck",
            "1 config_type string, 2 version uint64, 3 result kelmoria.config.v1.SyncResult, "
            "4 actual_config bytes, 5 actual_hash string, 6 error_message string, "
            "7 declaration_version string"},
           {"ConfigTypeDeclaration",
            "1 config_type string, 2 schema bytes, 3 version string, 4 owner_plugin string"},
           {"ConfigSyncManifest",
            "1 configs repeated kelmoria.config.v1.ConfigStateReport, 2 timestamp int64, "
            "3 declarations repeated kelmoria.config.v1.ConfigTypeDeclaration, "
            "4 inventory kelmoria.inventory.v2.InventoryManifest, 5 contract_version uint32, "
            "6 declarations_hash string"},
           {"ConfigStateReport",
            "1 config_type string, 2 applied_version uint64, 3 applied_hash string, 4 applied_at "
            "int64, "
            "5 stored_version uint64, 6 stored_hash string, 7 stored_at int64, 8 rejected_version "
            "uint64"},
           {"ConfigSyncNoop", "1 synced_types repeated string, 2 request_full_declarations bool"},
       },
       {
           {"SyncResult",
            "SYNC_RESULT_UNSPECIFIED=0 SYNC_RESULT_APPLIED=1 SYNC_RESULT_REJECTED=2 "
            "SYNC_RESULT_PARTIAL=3 SYNC_RESULT_FAILED=4 SYNC_RESULT_NO_CHANGE=5 "
            "SYNC_RESULT_STORED=6"},
       }},
      {"proto/db/db.proto",
       "db.v1",
       {
           {"ColumnDefinition",
            "1 name string, 2 type string, 3 primary_key bool, 4 unique bool, 5 index bool, "
            "6 default_value string, 7 not_null bool"},
           {"TableSchema", "1 table_name string, 2 columns repeated db.v1.ColumnDefinition"},
           {"RegisterSchemaRequest", "1 schemas repeated db.v1.TableSchema"},
           {"RegisterSchemaResponse", "1 results map<string, string>"},
           {"Filter", "1 field string, 2 operator string, 3 value google.protobuf.Value"},
           {"RecordData", "1 fields map<string, google.protobuf.Value>"},
           {"QueryRequest",
            "1 table_name string, 2 select_fields repeated string, 3 filters repeated "
            "db.v1.Filter, "
            "4 limit int32, 5 offset int32, 6 order_by string, 7 transaction_id string"},
           {"ResultRow", "1 fields map<string, google.protobuf.Value>"},
           {"QueryResponse", "1 rows repeated db.v1.ResultRow, 2 error_message string"},
           {"CreateRequest",
            "1 table_name string, 2 data db.v1.RecordData, 3 transaction_id string"},
           {"CreateResponse", "1 primary_key_value google.protobuf.Value, 2 error_message string"},
           {"UpdateRequest",
            "1 table_name string, 2 filters repeated db.v1.Filter, 3 data db.v1.RecordData, "
            "4 transaction_id string"},
           {"UpdateResponse", "1 rows_affected int64, 2 error_message string"},
           {"DeleteRequest",
            "1 table_name string, 2 filters repeated db.v1.Filter, 3 transaction_id string"},
           {"DeleteResponse", "1 rows_affected int64, 2 error_message string"},
           {"UpsertRequest",
            "1 table_name string, 2 data db.v1.RecordData, 3 conflict_columns repeated string, "
            "4 update_columns repeated string, 5 transaction_id string"},
           {"UpsertResponse", "1 rows_affected int64, 2 error_message string"},
           {"BeginTransactionRequest", ""},
           {"BeginTransactionResponse", "1 transaction_id string, 2 error_message string"},
           {"CommitTransactionRequest", "1 transaction_id string"},
           {"CommitTransactionResponse", "1 error_message string"},
           {"RollbackTransactionRequest", "1 transaction_id string"},
           {"RollbackTransactionResponse", "1 error_message string"},
       },
       {}},
      {"proto/shipping/shipping.proto",
       "shipping.v1",
       {
           {"ShipmentRequest",
            "1 agent_id string, 2 unique_ids packed uint64, 3 compressed_payload bytes, "
            "4 timestamp int64, 5 sdk_version string"},
           {"ShipmentResponse",
            "1 confirmed_ids packed uint64, 2 duplicate_ids packed uint64, "
            "3 failed_ids repeated shipping.v1.FailedEntry, 4 backend_timestamp int64"},
           {"FailedEntry",
            "1 unique_id uint64, 2 error_code string, 3 error_message string, 4 permanent bool"},
           {"BatchPayload", "1 entries repeated shipping.v1.BatchEntry"},
           {"BatchEntry",
            "1 unique_id uint64, 2 exchange string, 3 topic string, 4 payload bytes, 5 created_at "
            "int64"},
       },
       {}},
  };
  return *rows;
}

// Walks the rows and compares each with the descriptors in the generated pool. Missing files and
// wrong counts stop the test at once; differences in names, fields or values are only recorded, so
// one run reports them all for the files it reaches.
TEST(SdkSchemasTest, EveryFileIsRegisteredWithItsMessagesAndFields) {
  for (const FileRow& row : Files()) {
    SCOPED_TRACE(row.file);
    // Finds a file only if its generated code is linked into the program. This test includes no
    // generated header, so it depends on sdk_schemas.cc for that. The lookup uses the path protoc
    // was given, so building the schemas from a different root directory would make it return
    // null.
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(row.file);
    // The descriptor is dereferenced right below, so a missing file must end the test here; later
    // rows are then not checked.
    ASSERT_NE(file, nullptr) << "not registered";
    EXPECT_EQ(file->package(), row.package);
    // Proto3 is pinned because it decides defaults that affect the encoding, among them the
    // packing of repeated numbers.
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    // Equal counts make the index loop below valid and catch a message added to the schema but not
    // to the table. Only top-level messages are counted, so the entry types generated for maps
    // need no rows: the inventory file has nine although InventorySectionUpdate also contains a
    // map.
    ASSERT_EQ(file->message_type_count(), static_cast<int>(row.messages.size()));
    for (size_t i = 0; i < row.messages.size(); ++i) {
      const Descriptor* d = file->message_type(static_cast<int>(i));
      // Pairing by index means that two messages swapped in the .proto file fail here by name,
      // even if their fields are unchanged.
      EXPECT_EQ(d->name(), row.messages[i].first);
      // The message name is added to the failure output because the two long field texts do not
      // say which message they describe.
      EXPECT_EQ(FieldsText(d), row.messages[i].second) << d->name();
    }
    // Same guard for the enums; a file without enums has an empty list, must report zero, and
    // skips the loop.
    ASSERT_EQ(file->enum_type_count(), static_cast<int>(row.enums.size()));
    for (size_t i = 0; i < row.enums.size(); ++i) {
      const auto* e = file->enum_type(static_cast<int>(i));
      // Joined as NAME=number in declaration order, for example "SYNC_RESULT_UNSPECIFIED=0
      // SYNC_RESULT_APPLIED=1" and so on. Both halves matter: the number travels on the wire, and
      // the name is what code and text formats use.
      std::string values;
      for (int v = 0; v < e->value_count(); ++v) {
        if (!values.empty()) values += " ";
        values += e->value(v)->name() + "=" + std::to_string(e->value(v)->number());
      }
      EXPECT_EQ(e->name(), row.enums[i].first);
      EXPECT_EQ(values, row.enums[i].second);
    }
  }
}

// Checks the import path itself, which the field texts above do not show: they contain only the
// type name kelmoria.inventory.v2.InventoryManifest.
TEST(SdkSchemasTest, ConfigSyncImportsTheInventorySchemaUnderItsSdkName) {
  const FileDescriptor* file =
      DescriptorPool::generated_pool()->FindFileByName("proto/config/config_sync.proto");
  ASSERT_NE(file, nullptr);
  // Exactly one import is expected, which also makes dependency(0) valid; another import added to
  // the configuration schema needs this number changed.
  ASSERT_EQ(file->dependency_count(), 1);
  // Protobuf identifies a file by this exact string. It has to match the name under which the
  // inventory file is registered, since the same types registered again under a second path would
  // clash in the generated pool.
  EXPECT_EQ(file->dependency(0)->name(), "proto/inventory/inventory_sync.proto");
}

}  // namespace
