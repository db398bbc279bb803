// Pins the compiled host-actions schema to the wire contract the "actions"
// plugin and the backend are built against: a renumbered, retyped,
// reordered or missing field, member or type is a silent incompatibility.
// The rows are written in the contract's own "number name type" form.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "actionsproto/receipt.h"

namespace kelmoria::actionsproto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Every test gets the schema through here. Taking the descriptor of one generated message links
// the generated code in, and its file() leads to all the other messages and enums.
const FileDescriptor* File() { return v1::HostTransitionReceipt::descriptor()->file(); }

// One expected message, with its fields as text so that a row reads like the contract. A message
// without fields has an empty string here, which ParseFields turns into an empty list.
struct MessageRow {
  const char* name;
  // "<number> <name> [repeated|optional] <type>" items joined by "; ".
  const char* fields;
};

// Declaration order of the file.
const std::vector<MessageRow>& Messages() {
  // Built on the first call and never deleted, so no destructor runs at exit. Row i is compared
  // with the i-th message of the schema, so a new message needs its row at the same place and the
  // fixed count of 39 in the first test raised with it.
  static const auto* rows = new std::vector<MessageRow>{
      {"ActionIdentity",
       "1 protocol_version string; 2 action_run_id string; 3 action_execution_id string; "
       "4 command_id string"},
      {"ApprovalReference",
       "1 approval_id string; 2 approved_at Timestamp; 3 expires_at Timestamp"},
      {"AuthorityEvidence",
       "1 requester_type RequesterType; 2 requester_id string; 3 authorization_decision_id string; "
       "4 approvals repeated ApprovalReference; 5 parent_workflow_id optional string; "
       "6 workflow_grant_id optional string"},
      {"ActionTiming", "1 not_before Timestamp; 2 valid_until Timestamp; 3 timeout Duration"},
      {"TypedPrecondition", "1 precondition_type PreconditionType; 2 required bool"},
      {"UserNotificationRequirement", "1 required bool; 2 minimum_notice Duration"},
      {"CancellationPolicy", "1 deadline CancellationDeadline"},
      {"ClockSkewPolicy", "1 tolerated_skew Duration; 2 untrusted_jump_threshold Duration"},
      {"ActionGuards",
       "1 preconditions repeated TypedPrecondition; 2 user_notification "
       "UserNotificationRequirement; "
       "3 maintenance_window_deadline Timestamp; 4 cancellation CancellationPolicy; "
       "5 clock_skew ClockSkewPolicy"},
      {"ActionIntent",
       "1 action_type ActionType; 2 action_schema_version uint32; 3 typed_parameters Any; "
       "4 target_agent_id string; 5 timing ActionTiming; 6 guards ActionGuards"},
      {"ActionCommand",
       "1 identity ActionIdentity; 2 intent ActionIntent; 3 canonical_intent_hash bytes; "
       "4 authority AuthorityEvidence; 5 issued_at Timestamp"},
      {"ActionCancellationRequest",
       "1 protocol_version string; 2 action_execution_id string; 3 cancel_command_id string; "
       "4 authority AuthorityEvidence; 5 issued_at Timestamp; 6 valid_until Timestamp"},
      {"CheckPluginUpdatesParameters", ""},
      {"SystemRebootParameters",
       "1 delay Duration; 2 notify_user bool; 3 observation_timeout Duration"},
      {"SystemShutdownParameters", "1 delay Duration; 2 notify_user bool"},
      {"AgentRestartParameters", ""},
      {"ServiceActionParameters", "1 native_service_id string"},
      {"ReconcilePluginsParameters", "1 plugin_names repeated string"},
      {"ParameterLimit",
       "1 field_path string; 2 minimum_integer optional int64; 3 maximum_integer optional int64; "
       "4 allowed_values repeated string"},
      {"WorkflowActionGrant",
       "1 protocol_version string; 2 grant_id string; 3 parent_workflow_id string; "
       "4 authorized_caller_plugin string; 5 action_type ActionType; "
       "6 action_schema_version uint32; 7 parameter_limits repeated ParameterLimit; "
       "8 not_before Timestamp; 9 expires_at Timestamp; 10 maximum_use_count uint32; "
       "11 required_condition WorkflowCondition; 12 issuing_command_digest bytes; "
       "13 guards ActionGuards"},
      {"ActionCapabilityDescriptor",
       "1 action_type ActionType; 2 supported_schema_versions repeated uint32; "
       "3 capability_revision string; 4 executor_version string; 5 reported_at Timestamp; "
       "6 execution_modes repeated ExecutionMode; 7 parameter_constraints repeated ParameterLimit; "
       "8 supports_scheduling bool; 9 supports_cancellation bool; "
       "10 cancellation_deadline CancellationDeadline; 11 completion_observation_method string; "
       "12 platform Platform; 13 architecture Architecture; "
       "14 availability CapabilityAvailability; 15 validated_artifact_present bool"},
      {"ActionsCapabilityReport",
       "1 protocol_version string; 2 executor_version string; 3 reported_at Timestamp; "
       "4 actions repeated ActionCapabilityDescriptor"},
      {"ProtectedServiceRule",
       "1 native_service_id string; 2 deny_start bool; 3 deny_stop bool; 4 deny_restart bool"},
      {"ActionsPolicy",
       "1 protocol_version string; 2 revision uint64; 3 content_hash bytes; "
       "4 enabled_action_types repeated ActionType; 5 maximum_locally_accepted_risk RiskTier; "
       "6 prohibit_force_operations bool; 7 prohibit_server_power_actions bool; "
       "8 protected_services repeated ProtectedServiceRule; 9 maximum_capability_age Duration"},
      {"PolicyEvidence", "1 revision uint64; 2 content_hash bytes; 3 evaluated_at Timestamp"},
      {"CapabilityEvidence",
       "1 capability_revision string; 2 reported_at Timestamp; "
       "3 availability CapabilityAvailability"},
      {"FailureEvidence",
       "1 classification FailureClassification; 2 stable_code string; 3 redacted_detail string"},
      {"HostTransitionIdentity",
       "1 protocol_version string; 2 transition_id string; 3 action_execution_id string; "
       "4 action_type ActionType; 5 canonical_intent_hash bytes"},
      {"HostTransitionPreparationRequest", "1 identity HostTransitionIdentity"},
      {"HostTransitionQueryRequest", "1 identity HostTransitionIdentity"},
      {"HostTransitionRestorationRequest",
       "1 identity HostTransitionIdentity; 2 expected_receipt_revision uint64"},
      {"PluginHostTransitionOutcome",
       "1 plugin_name string; 2 preparation PluginPreparationOutcome; "
       "3 restoration PluginRestorationOutcome; 4 preparation_order uint32; "
       "5 restoration_order uint32; 6 failure FailureEvidence"},
      {"HostTransitionReceipt",
       "1 identity HostTransitionIdentity; 2 revision uint64; 3 state HostTransitionReceiptState; "
       "4 plugins repeated PluginHostTransitionOutcome; 5 created_at Timestamp; "
       "6 updated_at Timestamp; 7 failure FailureEvidence"},
      {"SystemRebootEvidence",
       "1 transition_id string; 2 marker HostTransitionMarker; "
       "3 preparation_receipt_revision uint64; 4 boot_identity_before bytes; "
       "5 boot_identity_after bytes; 6 observation_deadline Timestamp"},
      {"ActionLifecycleEvent",
       "1 protocol_version string; 2 event_id string; 3 action_run_id string; "
       "4 action_execution_id string; 5 command_id string; 6 event_sequence uint64; "
       "7 state LifecycleState; 8 occurred_at Timestamp; 9 source_key string; "
       "10 source_checkpoint uint64; 11 canonical_intent_hash bytes; 12 policy PolicyEvidence; "
       "13 capability CapabilityEvidence; 14 failure FailureEvidence; 15 typed_evidence Any"},
      {"CheckPluginUpdatesEvidence", "1 discovery PluginUpdateDiscoveryResult"},
      {"PluginUpdateDiscoveryRequest", "1 protocol_version string; 2 action_execution_id string"},
      {"PluginUpdateStatus",
       "1 plugin_name string; 2 current_version string; 3 available_version string; "
       "4 classification PluginUpdateClassification; 5 platform Platform; "
       "6 architecture Architecture; 7 build_identity string; 8 artifact_digest bytes"},
      {"PluginUpdateDiscoveryResult",
       "1 protocol_version string; 2 action_execution_id string; 3 checked_at Timestamp; "
       "4 repository_index_digest bytes; 5 repository_signature_valid bool; "
       "6 plugins repeated PluginUpdateStatus; 7 failure FailureEvidence"},
  };
  return *rows;
}

// One expected enum. A member's full name is prefix plus member, for example "ACTION_TYPE_" and
// "SYSTEM_REBOOT" give ACTION_TYPE_SYSTEM_REBOOT.
struct EnumRow {
  const char* name;
  // Protobuf puts enum values in the scope that encloses the enum, not in the enum itself.
  // UNSPECIFIED occurs in every row, so without a prefix of its own each enum would clash with the
  // next.
  const char* prefix;
  // Member names without the prefix; numbered from 0 in this order.
  std::vector<const char*> members;
};

// Rows stand in the schema's order of declaration and are matched by index, as in Messages(). A
// member's position is its expected number too, so inserting one in the middle renumbers those
// after it and fails the test; a new member belongs at the end.
const std::vector<EnumRow>& Enums() {
  static const auto* rows = new std::vector<EnumRow>{
      {"ActionType",
       "ACTION_TYPE_",
       {"UNSPECIFIED", "SYSTEM_REBOOT", "SYSTEM_SHUTDOWN", "AGENT_RESTART", "SERVICE_START",
        "SERVICE_STOP", "SERVICE_RESTART", "AGENT_PLUGINS_CHECK_UPDATES",
        "AGENT_PLUGINS_RECONCILE"}},
      {"Platform", "PLATFORM_", {"UNSPECIFIED", "WINDOWS", "LINUX", "DARWIN"}},
      {"Architecture", "ARCHITECTURE_", {"UNSPECIFIED", "AMD64", "ARM64"}},
      {"RequesterType",
       "REQUESTER_TYPE_",
       {"UNSPECIFIED", "OPERATOR", "SERVICE", "SCHEDULE", "POLICY_AUTOMATION", "DOMAIN_PLUGIN",
        "AI_AGENT"}},
      {"RiskTier", "RISK_TIER_", {"UNSPECIFIED", "R0", "R1", "R2", "R3", "R4"}},
      {"LifecycleState",
       "LIFECYCLE_STATE_",
       {"UNSPECIFIED", "DISPATCHED", "ACCEPTED", "REJECTED", "EXPIRED", "SCHEDULED", "STARTED",
        "COMPLETED", "FAILED", "CANCELLED", "AWAITING_OBSERVATION", "INITIATED",
        "OUTCOME_UNKNOWN"}},
      {"FailureClassification",
       "FAILURE_CLASSIFICATION_",
       {"UNSPECIFIED", "VALIDATION", "AUTHORIZATION_DENIED", "INTEGRITY_VIOLATION",
        "CAPABILITY_MISMATCH", "POLICY_DENIED", "PRECONDITION_FAILED", "CLOCK_UNTRUSTED",
        "CONFLICT", "EXPIRED", "DEPENDENCY_UNAVAILABLE", "RESOURCE_EXHAUSTED", "NATIVE_OS_ERROR",
        "TIMEOUT", "CANCELLED", "OBSERVATION_TIMEOUT", "UNKNOWN"}},
      {"WorkflowCondition",
       "WORKFLOW_CONDITION_",
       {"UNSPECIFIED", "REBOOT_REQUIRED_AFTER_PATCH_INSTALL"}},
      {"CapabilityAvailability",
       "CAPABILITY_AVAILABILITY_",
       {"UNSPECIFIED", "AVAILABLE", "UNAVAILABLE", "UNKNOWN"}},
      {"ExecutionMode",
       "EXECUTION_MODE_",
       {"UNSPECIFIED", "IMMEDIATE", "SCHEDULED", "WORKFLOW_DERIVED"}},
      {"CancellationDeadline",
       "CANCELLATION_DEADLINE_",
       {"UNSPECIFIED", "BEFORE_STARTED", "BEFORE_COMMIT_INTENT", "NOT_CANCELLABLE"}},
      {"HostTransitionMarker",
       "HOST_TRANSITION_MARKER_",
       {"UNSPECIFIED", "PREPARING", "PREPARED", "COMMIT_INTENT"}},
      {"HostTransitionReceiptState",
       "HOST_TRANSITION_RECEIPT_STATE_",
       {"UNSPECIFIED", "PREPARING", "PREPARED", "PREPARATION_FAILED", "RESTORING", "RESTORED",
        "RESTORATION_FAILED"}},
      {"PluginPreparationOutcome",
       "PLUGIN_PREPARATION_OUTCOME_",
       {"UNSPECIFIED", "STOPPED", "ALREADY_STOPPED", "PRESERVED_DEPENDENCY", "FAILED",
        "TIMED_OUT"}},
      {"PluginRestorationOutcome",
       "PLUGIN_RESTORATION_OUTCOME_",
       {"UNSPECIFIED", "NOT_REQUESTED", "STARTED", "ALREADY_RUNNING", "FAILED", "TIMED_OUT"}},
      {"PluginUpdateClassification",
       "PLUGIN_UPDATE_CLASSIFICATION_",
       {"UNSPECIFIED", "CURRENT", "UPDATE_AVAILABLE", "NOT_INSTALLED", "PLATFORM_BUILD_UNAVAILABLE",
        "CATALOG_UNAVAILABLE", "INDEX_INVALID", "INSTALLED_VERSION_INVALID"}},
      {"PreconditionType",
       "PRECONDITION_TYPE_",
       {"UNSPECIFIED", "CORE_DISCOVERY_ROUTE_READY", "SIGNED_PLUGIN_INDEX_AVAILABLE",
        "NO_CONFLICTING_RESOURCE_LOCK", "POWER_RESOURCE_AVAILABLE"}},
  };
  return *rows;
}

// One item of a MessageRow's text, split into its parts. The type stays in the contract's short
// form until Scalars() or FullTypeName() resolves it.
struct FieldSpec {
  int number = 0;
  std::string name;
  std::string label;  // "", "repeated" or "optional"
  std::string type;
};

// Splits a row at the semicolons and each item at white space. "4 approvals repeated
// ApprovalReference" becomes number 4, name "approvals", label "repeated" and type
// "ApprovalReference"; "2 required bool" has three words and keeps an empty label. The order of
// the items is kept, because the caller compares by position.
std::vector<FieldSpec> ParseFields(const std::string& text) {
  std::vector<FieldSpec> out;
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ';')) {
    // Reading word by word drops the blank after each semicolon and copes with items that are
    // broken across two string literals, as user_notification is in the ActionGuards row.
    std::stringstream words(item);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // Skips an item made of blanks only, such as one left by a semicolon and a space at the end of
    // a row. An empty row never gets here: getline finds nothing to read and the loop does not
    // start.
    if (w.empty()) continue;
    FieldSpec f;
    // A mistyped row shows up as an exception from stoi or at(), which googletest reports as a
    // failure of the running test, instead of a read past the end of the words.
    f.number = std::stoi(w.at(0));
    f.name = w.at(1);
    // The label is the only part that may be left out, so four words mean that the third is a
    // label. The type is the last word in either case.
    if (w.size() == 4) f.label = w[2];
    f.type = w.back();
    out.push_back(f);
  }
  return out;
}

// Maps the contract's scalar names to descriptor types. A type that is not listed here is taken
// for a message or an enum, so the first field of another scalar kind, say double, needs an entry
// here before its row can match.
const std::map<std::string, FieldDescriptor::Type>& Scalars() {
  static const auto* m = new std::map<std::string, FieldDescriptor::Type>{
      {"string", FieldDescriptor::TYPE_STRING}, {"bytes", FieldDescriptor::TYPE_BYTES},
      {"bool", FieldDescriptor::TYPE_BOOL},     {"uint32", FieldDescriptor::TYPE_UINT32},
      {"uint64", FieldDescriptor::TYPE_UINT64}, {"int64", FieldDescriptor::TYPE_INT64},
  };
  return *m;
}

// Resolves a short type name to the full name that a descriptor reports. "Duration" becomes
// "google.protobuf.Duration", and "ActionGuards" becomes "kelmoria.actions.v1.ActionGuards". Only
// the three well-known types named here come from outside the schema's own package.
std::string FullTypeName(const std::string& type) {
  if (type == "Timestamp" || type == "Duration" || type == "Any") return "google.protobuf." + type;
  return "kelmoria.actions.v1." + type;
}

// The standard lower-camel JSON form of a snake_case name.
std::string LowerCamel(const std::string& snake) {
  std::string out;
  bool up = false;
  for (char c : snake) {
    if (c == '_') {
      // The underscore itself is dropped and only marks the next character for upper case:
      // "boot_identity_before" becomes "bootIdentityBefore".
      up = true;
    } else {
      // The arithmetic holds for lower-case ASCII letters only, so each underscore must be
      // followed by one. The names in Messages() all keep to that.
      out.push_back(up ? static_cast<char>(c - 'a' + 'A') : c);
      up = false;
    }
  }
  return out;
}

// Looks at the schema as a whole: its name, package, syntax, imports and the number of things it
// declares. The other tests go into the single messages and enums.
TEST(ActionsSchemaTest, FileIsRegisteredWithItsImportsAndNothingElse) {
  const FileDescriptor* file = File();
  EXPECT_EQ(file->name(), "actions.proto");
  // The same pointer, not just an equal name: the pool that looks files up by name must hold the
  // very descriptor that the generated classes use.
  EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName("actions.proto"), file);
  EXPECT_EQ(file->package(), "kelmoria.actions.v1");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // Fatal, because the lines below index the imports 0 to 2. They are compared in the order in
  // which the schema lists them.
  ASSERT_EQ(file->dependency_count(), 3);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/any.proto");
  EXPECT_EQ(file->dependency(1)->name(), "google/protobuf/duration.proto");
  EXPECT_EQ(file->dependency(2)->name(), "google/protobuf/timestamp.proto");
  // These totals are written out on purpose next to the tables. Adding a type to both the schema
  // and its table still fails here until the number is changed as well.
  EXPECT_EQ(file->message_type_count(), 39);
  EXPECT_EQ(file->enum_type_count(), 17);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  // Options are a message of their own, and zero serialised bytes mean that none is set. This
  // catches any file option without naming each one; the tests below use the same check for
  // messages, fields and enums.
  EXPECT_EQ(file->options().ByteSizeLong(), 0u);
}

// Walks the schema and the table in step, so a type or field that was moved fails even when its
// number and type are unchanged. Each field is checked for number, name, JSON name, label, type
// and presence.
TEST(ActionsSchemaTest, MessagesMatchContractInDeclarationOrder) {
  const FileDescriptor* file = File();
  const auto& rows = Messages();
  // Must be fatal, since rows[i] below is indexed by the schema's own count and would run past the
  // table if the schema had more messages.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(rows.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* message = file->message_type(i);
    // Adds the message name to each failure reported in this pass of the loop. The second trace
    // below adds the field, which the bare index comparisons would not show.
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(message->full_name(), std::string("kelmoria.actions.v1.") + rows[i].name);
    // Types may be declared at the top level only. This also rules out map fields, since protobuf
    // generates a nested entry type for each of them.
    EXPECT_EQ(message->nested_type_count(), 0);
    EXPECT_EQ(message->enum_type_count(), 0);
    EXPECT_EQ(message->reserved_range_count(), 0);
    EXPECT_EQ(message->extension_range_count(), 0);
    EXPECT_EQ(message->options().ByteSizeLong(), 0u);
    const std::vector<FieldSpec> want = ParseFields(rows[i].fields);
    // Fatal for the same reason as the count of messages: want[j] is indexed by the schema's field
    // count. A row without fields must meet a message without fields, 0 against 0.
    ASSERT_EQ(message->field_count(), static_cast<int>(want.size()));
    // Counts the fields labelled "optional" in the row, for the comparison with the oneofs after
    // the loop. AuthorityEvidence has two of them, parent_workflow_id and workflow_grant_id, so it
    // must have exactly two oneofs.
    int optionals = 0;
    for (int j = 0; j < message->field_count(); ++j) {
      const FieldDescriptor* field = message->field(j);
      const FieldSpec& w = want[j];
      SCOPED_TRACE(w.name);
      EXPECT_EQ(field->number(), w.number);
      EXPECT_EQ(field->name(), w.name);
      // The first check compares the JSON name in effect with the derived one. The second,
      // has_json_name(), requires that the schema doesn't set one explicitly, which would go
      // unnoticed if it happened to be equal.
      EXPECT_EQ(field->json_name(), LowerCamel(w.name));
      EXPECT_FALSE(field->has_json_name());
      EXPECT_EQ(field->options().ByteSizeLong(), 0u);
      EXPECT_FALSE(field->is_map());
      EXPECT_EQ(field->is_repeated(), w.label == "repeated");
      // The plain containing_oneof() would also report the synthetic oneof behind a proto3
      // optional field. This accessor leaves those out, so it is null for optional fields too.
      EXPECT_EQ(field->real_containing_oneof(), nullptr);
      auto scalar = Scalars().find(w.type);
      if (scalar != Scalars().end()) {
        EXPECT_EQ(field->type(), scalar->second);
        // A singular proto3 scalar has presence only when it is marked optional. Losing the
        // keyword would keep the wire type but make an unset field look the same as a zero, and
        // this line notices that.
        EXPECT_EQ(field->has_presence(), w.label == "optional");
      } else if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
        EXPECT_EQ(field->message_type()->full_name(), FullTypeName(w.type));
        // A singular message field has presence with or without the optional keyword, so only a
        // repeated one is expected to have none.
        EXPECT_EQ(field->has_presence(), w.label != "repeated");
      } else {
        // Whatever is neither a listed scalar nor a message has to be an enum. Fatal, because
        // enum_type() is null for any other kind and the next line follows the pointer.
        ASSERT_EQ(field->type(), FieldDescriptor::TYPE_ENUM);
        EXPECT_EQ(field->enum_type()->full_name(), FullTypeName(w.type));
        // No enum field in the contract is optional, so the expected value is fixed. A row with an
        // optional enum would need this line to look at the label, as the scalar branch does.
        EXPECT_EQ(field->has_presence(), false);
      }
      if (w.label == "optional") ++optionals;
    }
    // proto3 `optional` is carried by one synthetic oneof per field; no
    // real oneofs exist.
    EXPECT_EQ(message->oneof_decl_count(), optionals);
  }
}

// Checks names and numbers of each enum against its row by position.
TEST(ActionsSchemaTest, EnumsMatchContractInDeclarationOrder) {
  const FileDescriptor* file = File();
  const auto& rows = Enums();
  ASSERT_EQ(file->enum_type_count(), static_cast<int>(rows.size()));
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const EnumDescriptor* e = file->enum_type(i);
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(e->full_name(), std::string("kelmoria.actions.v1.") + rows[i].name);
    EXPECT_EQ(e->options().ByteSizeLong(), 0u);
    // Guards members[j] below, which is indexed by the schema's value count.
    ASSERT_EQ(e->value_count(), static_cast<int>(rows[i].members.size()));
    for (int j = 0; j < e->value_count(); ++j) {
      EXPECT_EQ(e->value(j)->name(), std::string(rows[i].prefix) + rows[i].members[j]);
      // Numbers must run from 0 without a gap, so the position is the expected number. An alias
      // that shares a number fails here as well, because its position differs from its number.
      EXPECT_EQ(e->value(j)->number(), j);
    }
  }
}

// Builds a byte string from a list that mixes hex values, lengths and characters. The elements are
// int because a value such as 0xac doesn't fit a signed char and would be refused as a narrowing
// conversion in a list of char.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// A receipt with all seven top-level fields set, including nested messages, a repeated field and
// raw bytes, so that the encoding test covers each kind of content.
v1::HostTransitionReceipt SampleReceipt() {
  v1::HostTransitionReceipt r;
  auto* id = r.mutable_identity();
  id->set_protocol_version("v1");
  id->set_transition_id("t-1");
  id->set_action_execution_id("exec-9");
  id->set_action_type(v1::ACTION_TYPE_SYSTEM_REBOOT);
  id->set_canonical_intent_hash(std::string(32, '\x5a'));
  r.set_revision(3);
  r.set_state(v1::HOST_TRANSITION_RECEIPT_STATE_PREPARED);
  for (const char* name : {"monitoring", "auditor", "database"}) {
    auto* p = r.add_plugins();
    p->set_plugin_name(name);
    p->set_preparation(v1::PLUGIN_PREPARATION_OUTCOME_STOPPED);
    p->set_restoration(v1::PLUGIN_RESTORATION_OUTCOME_NOT_REQUESTED);
    // The new entry already counts in plugins_size(), so the three plugins get the orders 1, 2 and
    // 3.
    p->set_preparation_order(static_cast<uint32_t>(r.plugins_size()));
  }
  // Index 2 is "database", the last one added. Its outcome now differs from the other two, so a
  // mix-up in the order of the entries would change the bytes.
  r.mutable_plugins(2)->set_preparation(v1::PLUGIN_PREPARATION_OUTCOME_PRESERVED_DEPENDENCY);
  r.mutable_created_at()->set_seconds(1700000000);
  r.mutable_updated_at()->set_seconds(1700000042);
  r.mutable_updated_at()->set_nanos(5);
  auto* f = r.mutable_failure();
  f->set_classification(v1::FAILURE_CLASSIFICATION_TIMEOUT);
  f->set_stable_code("plugin_lifecycle_timed_out");
  f->set_redacted_detail("A plugin did not stop in time.");
  return r;
}

TEST(ReceiptEncodingTest, EqualContentsGiveIdenticalBytesThatDecodeBack) {
  const v1::HostTransitionReceipt a = SampleReceipt();
  // The same contents reached by another path of setters, and a copy made
  // through a decode: none of it may change the bytes.
  v1::HostTransitionReceipt b;
  *b.mutable_failure() = a.failure();
  *b.mutable_updated_at() = a.updated_at();
  *b.mutable_created_at() = a.created_at();
  *b.mutable_plugins() = a.plugins();
  // The setters for b run from field 7 down to field 1, the reverse of the order on the wire.
  b.set_state(a.state());
  b.set_revision(a.revision());
  *b.mutable_identity() = a.identity();
  // Made from encoded bytes instead of setters. The decode has to succeed before the comparisons
  // below mean anything, hence the fatal check.
  v1::HostTransitionReceipt c;
  ASSERT_TRUE(c.ParseFromString(EncodeReceipt(a)));

  const std::string bytes = EncodeReceipt(a);
  EXPECT_EQ(EncodeReceipt(a), bytes);
  EXPECT_EQ(EncodeReceipt(b), bytes);
  EXPECT_EQ(EncodeReceipt(c), bytes);
  // Equal bytes alone would not show that a value was lost on the way. This compares the decoded
  // receipt with the source field by field.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(a, c));
  // A receipt with nothing set has no field to write, so its encoding is zero bytes long.
  EXPECT_EQ(EncodeReceipt(v1::HostTransitionReceipt()), "");
}

// Written out by hand from field numbers and wire types, so a schema change
// that still round-trips is caught as well.
TEST(ReceiptEncodingTest, FieldsAreWrittenInNumberOrder) {
  // The fields are set from number 7 down to 1, so output in number order can't come from the
  // order of the calls.
  v1::HostTransitionReceipt r;
  r.mutable_failure()->set_stable_code("x");
  r.mutable_updated_at()->set_seconds(2);
  r.mutable_created_at()->set_seconds(1);
  auto* p = r.add_plugins();
  p->set_plugin_name("a");
  p->set_restoration_order(1);
  r.set_state(v1::HOST_TRANSITION_RECEIPT_STATE_RESTORED);
  // 300 needs two varint bytes. The low seven bits are 0x2c, and with the continuation bit they
  // give 0xac; the rest is 2, and 2 * 128 + 44 = 300.
  r.set_revision(300);
  r.mutable_identity()->set_transition_id("t");
  // Each tag is the field number times 8 plus the wire type. 0x0a is field 1 with a length, 0x10
  // is field 2 as a varint, and 0x18 followed by 5 is the state RESTORED. 0x22 opens the plugin
  // entry of 5 bytes: 0x0a, 1, 'a' for the name and 0x28, 1 for field 5, restoration_order.
  EXPECT_EQ(EncodeReceipt(r),
            Bytes({0x0a, 3, 0x12, 1, 't',  0x10, 0xac, 0x02, 0x18, 5, 0x22, 5, 0x0a, 1, 'a',
                   0x28, 1, 0x2a, 2, 0x08, 1,    0x32, 2,    0x08, 2, 0x3a, 3, 0x12, 1, 'x'}));
}

// Proto3 has no required fields, so a handler that is given an empty payload sees a successful
// parse. It has to test for a missing identity itself.
TEST(ActionsWireTest, EmptyPayloadDecodesToDefaults) {
  v1::HostTransitionPreparationRequest prepare;
  ASSERT_TRUE(prepare.ParseFromString(""));
  EXPECT_FALSE(prepare.has_identity());
  // Reading an unset message field is allowed and yields the default instance, so the value is an
  // empty string. Only has_identity() tells the two cases apart.
  EXPECT_EQ(prepare.identity().protocol_version(), "");
  v1::HostTransitionRestorationRequest restore;
  ASSERT_TRUE(restore.ParseFromString(""));
  EXPECT_FALSE(restore.has_identity());
  EXPECT_EQ(restore.expected_receipt_revision(), 0u);
  v1::PluginUpdateDiscoveryRequest discover;
  ASSERT_TRUE(discover.ParseFromString(""));
  EXPECT_EQ(discover.action_execution_id(), "");
}

TEST(ActionsWireTest, UndeclaredEnumNumbersAndFieldsSurviveReencoding) {
  // state = 9 (no such member) and an undeclared field 15 (varint 7).
  const std::string wire = Bytes({0x18, 9, 0x78, 7});
  // In the bytes above, 0x18 is field 3 as a varint and 0x78 is field 15 as a varint, 15 * 8 =
  // 120. Both are well formed, so the parse must not fail over them.
  v1::HostTransitionReceipt r;
  ASSERT_TRUE(r.ParseFromString(wire));
  // Proto3 enums are open: the number stays in the field although no member has it. Code that
  // switches over the state must therefore expect values outside the declared list.
  EXPECT_EQ(static_cast<int>(r.state()), 9);
  // A receipt from a newer schema passes through an older program without loss. Field 15 comes
  // after field 3 here, so the result equals the input byte for byte.
  EXPECT_EQ(EncodeReceipt(r), wire);
}

// Tells "set to zero" from "not set" across a round trip, which for a limit is the difference
// between a bound of 0 and no bound.
TEST(ActionsWireTest, OptionalFieldsKeepPresenceOfZeroValues) {
  v1::ParameterLimit limit;
  // Marks the field as present, so the bytes 0x10 0x00 are written. Without the optional label a
  // zero would not be written at all.
  limit.set_minimum_integer(0);
  v1::ParameterLimit decoded;
  ASSERT_TRUE(decoded.ParseFromString(limit.SerializeAsString()));
  EXPECT_TRUE(decoded.has_minimum_integer());
  EXPECT_FALSE(decoded.has_maximum_integer());
  v1::AuthorityEvidence authority;
  authority.set_workflow_grant_id("");
  // Parsing into the same object is fine: the argument is a finished string before ParseFromString
  // clears the message.
  ASSERT_TRUE(authority.ParseFromString(authority.SerializeAsString()));
  EXPECT_TRUE(authority.has_workflow_grant_id());
  EXPECT_FALSE(authority.has_parent_workflow_id());
}

}  // namespace
}  // namespace kelmoria::actionsproto
