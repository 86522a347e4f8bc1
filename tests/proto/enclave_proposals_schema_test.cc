// Enclave invocation, enclave identity, presentation, proposals, proposal
// specs, the threshold enclave messages and the round-trip service: counts,
// the import graph between these packages, declaration orders, reserved
// numbers, services, wire bytes (also against the protoc tool), and every
// message filled through reflection and carried through binary, JSON and Any.

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "proto/support/schema.h"
#include "qo_proto/schema_files.h"
#include "quellora/enclave/v1/enclave_service.pb.h"
#include "quellora/enclave/v1/invoke_response.pb.h"
#include "quellora/enclave/v1/ipc_resource_handle.pb.h"
#include "quellora/enclaveidentity/v1/identity_document.pb.h"
#include "quellora/enclaveidentity/v1/identity_ref.pb.h"
#include "quellora/enclaveroundtrip/v1/executor_choices.pb.h"
#include "quellora/enclaveroundtrip/v1/send_request.pb.h"
#include "quellora/enclaveroundtrip/v1/watch_request.pb.h"
#include "quellora/enclaveroundtrip/v1/watch_response.pb.h"
#include "quellora/enclaveservices/threshold/v2/create_op.pb.h"
#include "quellora/enclaveservices/threshold/v2/deliver_recipient.pb.h"
#include "quellora/enclaveservices/threshold/v2/execute_proposal_request.pb.h"
#include "quellora/enclaveservices/threshold/v2/material_plan_entry.pb.h"
#include "quellora/enclaveservices/threshold/v2/operation.pb.h"
#include "quellora/enclaveservices/threshold/v2/release_result.pb.h"
#include "quellora/enclaveservices/threshold/v2/step_error.pb.h"
#include "quellora/enclaveservices/threshold/v2/step_result.pb.h"
#include "quellora/presentation/v1/generic_sectioned_data.pb.h"
#include "quellora/presentation/v1/templated_arg.pb.h"
#include "quellora/presentation/v1/text_or_template.pb.h"
#include "quellora/proposalbuilder/v1/bitcoin_sign_spec.pb.h"
#include "quellora/proposalbuilder/v1/chrome_extension_signer_create_spec.pb.h"
#include "quellora/proposalbuilder/v1/cluster_issuance_create_v1_spec.pb.h"
#include "quellora/proposalbuilder/v1/nitro_eif_signer_create_v2_spec.pb.h"
#include "quellora/proposalbuilder/v1/openpgp_key_create_v2_spec.pb.h"
#include "quellora/proposalbuilder/v1/signing_key_create_v2_spec.pb.h"
#include "quellora/proposalbuilder/v1/threshold_operation.pb.h"
#include "quellora/proposalbuilder/v1/threshold_operation_spec.pb.h"
#include "quellora/proposalbuilder/v1/wallet_create_v2_spec.pb.h"
#include "quellora/proposalbuilder/v1/x509_ca_create_v1_spec.pb.h"
#include "quellora/proposalbuilder/v1/x509_pending_ca_create_v1_spec.pb.h"
#include "quellora/proposalbuilder/v1/x509_sub_ca_create_v1_spec.pb.h"
#include "quellora/proposals/v1/events.pb.h"
#include "quellora/proposals/v1/proposal_card.pb.h"
#include "quellora/proposals/v1/proposal_status.pb.h"
#include "quellora/proposals/v1/proposals_service.pb.h"
#include "quellora/proposals/v1/team_latest_proposal.pb.h"
#include "quellora/proposals/v1/watch_request.pb.h"

#ifndef QO_SOURCE_DIR
#define QO_SOURCE_DIR "."
#endif

namespace {

using namespace qo::prototest;
namespace pb = google::protobuf;
namespace enc = quellora::enclave::v1;
namespace eid = quellora::enclaveidentity::v1;
namespace pres = quellora::presentation::v1;
namespace prop = quellora::proposals::v1;
namespace pbld = quellora::proposalbuilder::v1;
namespace thr = quellora::enclaveservices::threshold::v2;
namespace rt = quellora::enclaveroundtrip::v1;

const pb::DescriptorPool* Pool() { return ::qo::proto::Pool(); }

constexpr std::string_view kPackages[] = {
    "quellora.enclave.v1",
    "quellora.enclaveidentity.v1",
    "quellora.presentation.v1",
    "quellora.proposals.v1",
    "quellora.proposalbuilder.v1",
    "quellora.enclaveservices.threshold.v2",
    "quellora.enclaveroundtrip.v1",
};

bool IsOurs(std::string_view package) {
  for (std::string_view p : kPackages) {
    if (p == package) return true;
  }
  return false;
}

void CollectMessages(const pb::Descriptor* message,
                     std::vector<const pb::Descriptor*>* out) {
  out->push_back(message);
  for (int i = 0; i < message->nested_type_count(); ++i) {
    CollectMessages(message->nested_type(i), out);
  }
}

// Every message of our packages, nested ones and map entries included.
std::vector<const pb::Descriptor*> AllMessages() {
  std::vector<const pb::Descriptor*> out;
  for (std::string_view package : kPackages) {
    for (const std::string& name : FilesOf(package)) {
      const pb::FileDescriptor* file = Pool()->FindFileByName(name);
      for (int i = 0; i < file->message_type_count(); ++i) {
        CollectMessages(file->message_type(i), &out);
      }
    }
  }
  return out;
}

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Wire bytes as plain lower-case hexadecimal, without separators.
std::string Hx(std::string_view bytes) {
  std::string out;
  for (char c : Hex(bytes)) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

template <typename M>
M Parse(std::string_view bytes) {
  M message;
  EXPECT_TRUE(message.ParseFromString(std::string(bytes)));
  return message;
}

// ---------------------------------------------------------------------------
// Files, counts and imports.

TEST(EnclaveProposalsSchema, CountsPerPackage) {
  struct Case {
    std::string package;
    Counts counts;  // files, messages (nested and map entries), enums, services
  } cases[] = {
      {"quellora.enclave.v1", {7, 6, 0, 1}},
      {"quellora.enclaveidentity.v1", {3, 5, 0, 0}},
      {"quellora.presentation.v1", {8, 20, 1, 0}},
      {"quellora.proposals.v1", {33, 57, 3, 1}},
      {"quellora.proposalbuilder.v1", {53, 54, 6, 0}},
      {"quellora.enclaveservices.threshold.v2", {44, 47, 1, 0}},
      {"quellora.enclaveroundtrip.v1", {19, 25, 1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountPackage(c.package), c.counts) << c.package;
  }
  // The key-creation, creation and use specs: 10 + 18 + 24 messages with
  // 33 + 72 fields; the four key-algorithm enums hold 50 values.
  int fields = 0;
  int messages = 0;
  for (const std::string& name : FilesOf("quellora.proposalbuilder.v1")) {
    if (name.ends_with("/threshold_operation.proto") ||
        name.ends_with("/threshold_operation_spec.proto")) {
      continue;
    }
    const pb::FileDescriptor* file = Pool()->FindFileByName(name);
    for (int i = 0; i < file->message_type_count(); ++i) {
      ++messages;
      fields += file->message_type(i)->field_count();
    }
  }
  EXPECT_EQ(messages, 52);
  EXPECT_EQ(fields, 33 + 72 + 73);
  int values = 0;
  for (const char* name :
       {"SigningKeyAlgorithm", "OpenpgpKeyPrimaryAlgorithm",
        "OpenpgpKeySubkeyAlgorithm", "SSHCAAlgorithm"}) {
    const pb::EnumDescriptor* e =
        FindEnum(std::string("quellora.proposalbuilder.v1.") + name);
    ASSERT_NE(e, nullptr) << name;
    values += e->value_count();
  }
  EXPECT_EQ(values, 50);
}

// Every file is proto3; the only options are the deprecations and the
// idempotency levels listed; no field carries a JSON name of its own.
TEST(EnclaveProposalsSchema, PlainProto3ApartFromDeprecations) {
  // (The packages with deprecations or map fields are checked below.)
  for (std::string_view package :
       {"quellora.enclaveidentity.v1", "quellora.proposalbuilder.v1",
        "quellora.enclaveroundtrip.v1"}) {
    ExpectPlainProto3(package);
  }
  std::set<std::string> deprecated;
  for (const pb::Descriptor* message : AllMessages()) {
    const pb::MessageOptions& options = message->options();
    if (options.deprecated()) deprecated.insert(message->full_name());
    pb::MessageOptions rest = options;
    rest.clear_deprecated();
    rest.clear_map_entry();
    EXPECT_EQ(rest.ByteSizeLong(), 0u) << message->full_name();
    for (int i = 0; i < message->field_count(); ++i) {
      const pb::FieldDescriptor* field = message->field(i);
      EXPECT_FALSE(field->has_json_name()) << field->full_name();
      if (field->options().deprecated()) {
        deprecated.insert(field->full_name());
      }
      pb::FieldOptions field_rest = field->options();
      field_rest.clear_deprecated();
      EXPECT_EQ(field_rest.ByteSizeLong(), 0u) << field->full_name();
    }
  }
  const std::string entry =
      "quellora.presentation.v1.GenericSectionedData.Section.Entry.";
  EXPECT_EQ(deprecated,
            (std::set<std::string>{
                "quellora.enclave.v1.IPCResourceHandle.fuses",
                entry + "sub", entry + "trailing", entry + "code",
                "quellora.presentation.v1.GenericSectionedData.Section.Sub"}));
  for (std::string_view package : kPackages) {
    for (const std::string& name : FilesOf(package)) {
      const pb::FileDescriptor* file = Pool()->FindFileByName(name);
      EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3) << name;
      EXPECT_EQ(file->options().ByteSizeLong(), 0u) << name;
      for (int i = 0; i < file->enum_type_count(); ++i) {
        EXPECT_EQ(file->enum_type(i)->options().ByteSizeLong(), 0u);
      }
      for (int i = 0; i < file->service_count(); ++i) {
        const pb::ServiceDescriptor* service = file->service(i);
        EXPECT_EQ(service->options().ByteSizeLong(), 0u);
        for (int j = 0; j < service->method_count(); ++j) {
          pb::MethodOptions rest = service->method(j)->options();
          rest.clear_idempotency_level();
          EXPECT_EQ(rest.ByteSizeLong(), 0u) << service->method(j)->name();
        }
      }
    }
  }
}

// Which of these packages imports which: the graph is fixed.
TEST(EnclaveProposalsSchema, ImportGraphBetweenPackages) {
  const std::string conv = "quellora.conveniencestore.v1";
  const std::map<std::string, std::set<std::string>> want = {
      {"quellora.enclave.v1", {}},
      {"quellora.enclaveidentity.v1", {}},
      {"quellora.proposalbuilder.v1", {}},
      {"quellora.presentation.v1", {"quellora.enclaveidentity.v1"}},
      {"quellora.proposals.v1",
       {"quellora.enclave.v1", "quellora.enclaveidentity.v1",
        "quellora.presentation.v1"}},
      {"quellora.enclaveroundtrip.v1",
       {"quellora.enclave.v1", "quellora.proposals.v1",
        "quellora.proposalbuilder.v1"}},
      {"quellora.enclaveservices.threshold.v2", {"quellora.proposals.v1"}},
  };
  for (const auto& [package, imported] : want) {
    std::set<std::string> got;
    for (const std::string& name : FilesOf(package)) {
      const pb::FileDescriptor* file = Pool()->FindFileByName(name);
      for (int i = 0; i < file->dependency_count(); ++i) {
        const std::string& other = file->dependency(i)->package();
        if (other != package && (IsOurs(other) || other == conv)) {
          got.insert(other);
        }
      }
    }
    EXPECT_EQ(got, imported) << package;
  }
  // No file outside the threshold package imports one of its result files.
  for (std::string_view name : qo::proto::SchemaFiles()) {
    const pb::FileDescriptor* file = Pool()->FindFileByName(std::string(name));
    if (file == nullptr ||
        file->package() == "quellora.enclaveservices.threshold.v2") {
      continue;
    }
    for (int i = 0; i < file->dependency_count(); ++i) {
      EXPECT_NE(file->dependency(i)->package(),
                "quellora.enclaveservices.threshold.v2")
          << name;
    }
  }
}

TEST(EnclaveProposalsSchema, ImportsOfSelectedFiles) {
  const std::string ts = "google/protobuf/timestamp.proto";
  const std::string sr = "quellora/requestsigning/v1/signed_request.proto";
  const std::string bottle = "quellora/bottle/v1/bottle.proto";
  const std::string e = "quellora/enclave/v1/";
  const std::string i = "quellora/enclaveidentity/v1/";
  const std::string p = "quellora/presentation/v1/";
  const std::string pr = "quellora/proposals/v1/";
  const std::string b = "quellora/proposalbuilder/v1/";
  const std::string t = "quellora/enclaveservices/threshold/v2/";
  const std::string r = "quellora/enclaveroundtrip/v1/";
  struct Case {
    std::string file;
    std::vector<std::string> imports;
  } cases[] = {
      {e + "enclave_service.proto",
       {e + "explain_request.proto", e + "explain_response.proto",
        e + "invoke_request.proto", e + "invoke_response.proto"}},
      {i + "identity_document.proto", {bottle, i + "identity_ref.proto"}},
      {p + "templated_arg.proto",
       {ts, p + "org_arg.proto", p + "service_account_arg.proto",
        p + "team_arg.proto", p + "user_arg.proto"}},
      {p + "generic_sectioned_data.proto",
       {"google/protobuf/duration.proto", ts, i + "identity_ref.proto",
        "quellora/orgsvc/v1/user_resource.proto",
        "quellora/orgtrust/v1/recipient_check.proto",
        p + "text_or_template.proto"}},
      {pr + "proposal_card.proto",
       {p + "text_or_template.proto", pr + "proposal_headline.proto",
        pr + "resource_ref.proto",
        "quellora/teamresource/v1/account_sensitivity_level.proto"}},
      {pr + "events.proto", {ts, bottle, pr + "proposal.proto"}},
      {pr + "complete_request.proto", {e + "invoke_response.proto", sr}},
      {b + "x509_sub_ca_create_v1_spec.proto",
       {ts, b + "create_common_v2_spec.proto",
        b + "x509_ca_create_v1_spec.proto",
        "quellora/x509/v1/name_constraints.proto",
        "quellora/x509/v1/name_params.proto"}},
      {b + "openpgp_add_subkey_v2_spec.proto",
       {b + "openpgp_key_create_v2_spec.proto"}},
      {b + "threshold_operation_spec.proto", {b + "threshold_operation.proto"}},
      {t + "release_result.proto", {ts}},
      {t + "execute_result.proto",
       {t + "deletion_statement.proto", t + "execute_failure.proto",
        t + "sealed_part.proto", t + "step_result.proto",
        "quellora/issuance/v1/attested.proto"}},
      {t + "proposal_result.proto",
       {t + "execute_result.proto", "quellora/orgsvc/v1/intent_scope_hints.proto"}},
      {t + "execute_proposal_request.proto",
       {"google/protobuf/any.proto", bottle,
        "quellora/hybridkeyset/v1/ies_ciphertext.proto", pr + "proposal.proto"}},
      {t + "execution_context.proto",
       {ts, "quellora/delegationgraph/v1/delegation_edge.proto",
        t + "intent.proto", t + "requester.proto",
        "quellora/orgsvc/v1/intent_scope_hints.proto",
        "quellora/teamresource/v1/notification_policy.proto"}},
      {r + "send_request.proto",
       {e + "invoke_request.proto", b + "threshold_operation_spec.proto", sr}},
      {r + "stored_request.proto",
       {e + "invoke_request.proto", r + "stored_access_link.proto",
        pr + "proposal_agent.proto"}},
      {r + "executor_choices.proto",
       {"google/protobuf/empty.proto", r + "executor_device_choice.proto"}},
      {r + "enclave_roundtrip_service.proto",
       {r + "get_proposal_for_request_request.proto",
        r + "get_proposal_for_request_response.proto", r + "poll_request.proto",
        r + "poll_response.proto", r + "reply_request.proto",
        r + "reply_response.proto", r + "send_request.proto",
        r + "send_response.proto", r + "watch_request.proto",
        r + "watch_response.proto"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Imports(c.file), c.imports) << c.file;
  }

  // The proposals service imports its twenty request and response files in
  // alphabetical order; they are every file of the package that names a
  // request or response.
  std::vector<std::string> service_imports =
      Imports(pr + "proposals_service.proto");
  EXPECT_EQ(service_imports.size(), 20u);
  EXPECT_TRUE(std::is_sorted(service_imports.begin(), service_imports.end()));
  for (const std::string& name : service_imports) {
    EXPECT_TRUE(name.ends_with("_request.proto") ||
                name.ends_with("_response.proto"))
        << name;
  }
}

// The threshold operation imports, in order, one file per member: the
// member's field name followed by "_spec", declaring the member's message.
TEST(EnclaveProposalsSchema, ThresholdOperationImportsOneFilePerMember) {
  const pb::Descriptor* op =
      FindMessage("quellora.proposalbuilder.v1.ThresholdOperation");
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(op->oneof_decl_count(), 1);
  ASSERT_EQ(op->oneof_decl(0)->name(), "union");
  ASSERT_EQ(op->field_count(), 49);
  EXPECT_EQ(op->oneof_decl(0)->field_count(), 49);

  std::vector<std::string> want;
  for (int i = 0; i < op->field_count(); ++i) {
    const pb::FieldDescriptor* field = op->field(i);
    ASSERT_EQ(field->type(), pb::FieldDescriptor::TYPE_MESSAGE);
    const std::string file =
        "quellora/proposalbuilder/v1/" + field->name() + "_spec.proto";
    EXPECT_EQ(field->message_type()->file()->name(), file) << field->name();
    EXPECT_EQ(field->message_type()->file()->message_type(0),
              field->message_type());
    want.push_back(file);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Imports(op->file()->name()), want);

  // Every spec file of the package is a member except the two shared parts
  // and the operation files themselves.
  std::set<std::string> not_members;
  for (const std::string& name : FilesOf("quellora.proposalbuilder.v1")) {
    if (!std::binary_search(want.begin(), want.end(), name)) {
      not_members.insert(name);
    }
  }
  const std::string b = "quellora/proposalbuilder/v1/";
  EXPECT_EQ(not_members,
            (std::set<std::string>{b + "create_common_v2_spec.proto",
                                   b + "encrypt_result_parts.proto",
                                   b + "threshold_operation.proto",
                                   b + "threshold_operation_spec.proto"}));
}

// ---------------------------------------------------------------------------
// Shapes where declaration order, numbering or reservations are notable.

TEST(EnclaveProposalsSchema, Shapes) {
  const std::string s = "quellora.presentation.v1.GenericSectionedData.Section.";
  const std::string tot = "quellora.presentation.v1.TextOrTemplate";
  struct Case {
    std::string name;
    std::string shape;
  } cases[] = {
      {"quellora.enclave.v1.InvokeResponse",
       "bytes success=1 oneof union; quellora.enclave.v1.Error error=2 oneof "
       "union"},
      {"quellora.enclaveidentity.v1.CreateIdentityDocumentRequest",
       "quellora.enclaveidentity.v1.IdentityRef identity=3"},
      {"quellora.enclaveidentity.v1.IdentityDocument",
       "bytes quelloraid=1; quellora.enclaveidentity.v1.IdentityRef "
       "identity=5"},
      {tot,
       "string text=1 oneof union; quellora.presentation.v1.TemplatedString "
       "template=2 oneof union; repeated "
       "quellora.presentation.v1.TextOrTemplate.TextByLanguageEntry "
       "text_by_language=4"},
      {"quellora.presentation.v1.TemplatedArg",
       "quellora.presentation.v1.UserArg user=4 oneof arg; string "
       "custom_identifier=2 oneof arg; quellora.presentation.v1.OrgArg org=5 "
       "oneof arg; quellora.presentation.v1.ServiceAccountArg "
       "service_account=6 oneof arg; string text=7 oneof arg; "
       "google.protobuf.Timestamp timestamp=8 oneof arg; "
       "quellora.presentation.v1.TeamArg team=9 oneof arg"},
      {s + "Entry",
       tot + " key=1; " + tot + " text=2 oneof value; " + s +
           "Sub sub=3 oneof value; " + s +
           "Fingerprint fingerprint=4 oneof value; " +
           "quellora.presentation.v1.GenericSectionedData.Section "
           "subsection=5 oneof value; " +
           s + "User user=6 oneof value; " + s +
           "Justification justification=7 oneof value; " + s +
           "SealedRecipient sealed_recipient=8 oneof value; " + s +
           "Expiry expiry=9 oneof value; " + s + "Page page=10 oneof value; " +
           s + "Link link=11 oneof value; " + s +
           "RawData raw_data=16 oneof value; string id=17; " + s +
           "Tone tone=12; string trailing=13; bool code=15; reserved 14 "
           "known_agent"},
      {s + "User",
       "quellora.enclaveidentity.v1.IdentityRef identity=7; string marker=3; "
       "quellora.presentation.v1.GenericSectionedData.Section subsection=4; "
       "string trailing=5; quellora.orgsvc.v1.User resolved=6; "
       "google.protobuf.Timestamp occurred_at=8; string known_agent=9; "
       "string status=10; " +
           s + "Tone tone=11"},
      {"quellora.proposals.v1.TeamLatestProposal",
       "bytes team_id=1; optional quellora.proposals.v1.ProposalSummary "
       "proposal=2"},
      {"quellora.proposals.v1.WatchRequest",
       "quellora.requestsigning.v1.SignedRequest signed=3; "
       "quellora.proposals.v1.WatchRequest.Base base=4; string "
       "last_event_id=5"},
      {"quellora.proposals.v1.WatchRequest.Base",
       "bytes proposal_id=1; string last_event_id=3"},
      {"quellora.proposals.v1.PollRequest.Base",
       "bytes proposal_id=1; string last_event_id=2"},
      {"quellora.proposals.v1.WatchResponse",
       "string event_id=1; bytes event=2"},
      {"quellora.proposalbuilder.v1.X509PendingCACreateV1Spec",
       "quellora.proposalbuilder.v1.CreateCommonV2Spec common=1; "
       "quellora.x509.v1.NameParams subject=2; optional int32 "
       "max_path_len=3; quellora.proposalbuilder.v1.X509CAKeyAlgorithm "
       "algorithm=4"},
      {"quellora.proposalbuilder.v1.ClusterOIDCManagerSpec",
       "quellora.oidc.v1.OIDCAuthority authority=1; string audience=2; "
       "string subject=3 oneof subject_match; string subject_prefix=4 oneof "
       "subject_match"},
      {"quellora.proposalbuilder.v1.ThresholdOperationSpec",
       "string justification=1; repeated bytes actively_notify_enclave_ids=2; "
       "quellora.proposalbuilder.v1.ThresholdOperation operation=3"},
      {"quellora.enclaveservices.threshold.v2.CreateOp",
       "quellora.issuance.v1.TransformationRef target=1; string kind=2; "
       "quellora.teamresource.v1.BaseResourceAttributes "
       "base_resource_attributes=3; repeated string usages=4; repeated "
       "quellora.enclaveservices.threshold.v2.MaterialPlanEntry "
       "material_plan=5; bytes params_request=6; "
       "quellora.issuance.v1.UsePolicy use_policy=8; repeated "
       "quellora.enclaveservices.threshold.v2.PresentedRecord records=7; "
       "bytes record_id=9"},
      {"quellora.enclaveservices.threshold.v2.BatchStep",
       "string id=1; quellora.enclaveservices.threshold.v2.CreateOp create=2 "
       "oneof op; quellora.enclaveservices.threshold.v2.UseOp use=3 oneof op; "
       "quellora.enclaveservices.threshold.v2.ManifestSum manifest_sum=4"},
      {"quellora.enclaveservices.threshold.v2.ExecuteProposalRequest",
       "quellora.proposals.v1.Proposal proposal=1; repeated "
       "quellora.bottle.v1.Bottle vote_bottles=2; repeated "
       "quellora.enclaveservices.threshold.v2.ExecuteProposalRequest."
       "EncryptedMissingPiecesEntry encrypted_missing_pieces=3; "
       "google.protobuf.Any unauthenticated_input=4"},
      {"quellora.enclaveservices.threshold.v2.DeliverRecipient",
       "quellora.hybridkeyset.v1.HybridKeySetWithDetachedKeys "
       "recipient_keys=1 oneof class; quellora.orgtrust.v1.RecipientDevice "
       "verified_recipient=2 oneof class"},
      {"quellora.enclaveroundtrip.v1.SendRequest.Base",
       "bytes target_enclave_id=1 oneof target; string "
       "new_proposal_scoped_enclave=3 oneof target; "
       "quellora.enclave.v1.InvokeRequest invoke_request=2; "
       "quellora.proposalbuilder.v1.ThresholdOperationSpec operation_spec=4"},
      {"quellora.enclaveroundtrip.v1.WatchRequest",
       "quellora.requestsigning.v1.SignedRequest signed=2; "
       "quellora.enclaveroundtrip.v1.WatchRequest.Base base=3"},
      {"quellora.enclaveroundtrip.v1.ExecutorChoices",
       "repeated quellora.enclaveroundtrip.v1.ExecutorDeviceChoice devices=1; "
       "bool managed_allowed=2; google.protobuf.Empty managed=3 oneof "
       "resolved; bytes device_enclave_id=4 oneof resolved"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shape(c.name), c.shape) << c.name;
  }

  // Nested declaration order of the section, and the two map entries.
  const pb::Descriptor* section =
      FindMessage("quellora.presentation.v1.GenericSectionedData.Section");
  ASSERT_NE(section, nullptr);
  std::string nested;
  for (int i = 0; i < section->nested_type_count(); ++i) {
    nested += section->nested_type(i)->name() + " ";
  }
  EXPECT_EQ(nested,
            "Entry Page Sub Fingerprint User RawData Justification "
            "SealedRecipient Link Expiry ");
  EXPECT_EQ(section->enum_type_count(), 1);
  for (const char* entry :
       {"quellora.presentation.v1.TextOrTemplate.TextByLanguageEntry",
        "quellora.proposals.v1.ProposalCard.ObjectNameByLanguageEntry"}) {
    EXPECT_EQ(Shape(entry), "string key=1; string value=2") << entry;
    EXPECT_TRUE(FindMessage(entry)->options().map_entry()) << entry;
  }
  const pb::Descriptor* identity_file_first = FindMessage(
      "quellora.enclaveidentity.v1.CreateIdentityDocumentRequest");
  ASSERT_NE(identity_file_first, nullptr);
  const pb::FileDescriptor* identity_file = identity_file_first->file();
  ASSERT_EQ(identity_file->message_type_count(), 3);
  EXPECT_EQ(identity_file->message_type(1)->name(),
            "CreateIdentityDocumentResponse");
  EXPECT_EQ(identity_file->message_type(2)->name(), "IdentityDocument");
}

TEST(EnclaveProposalsSchema, ThresholdOperationNumbersAndReservations) {
  const pb::Descriptor* op =
      FindMessage("quellora.proposalbuilder.v1.ThresholdOperation");
  ASSERT_NE(op, nullptr);
  std::string numbers;
  for (int i = 0; i < op->field_count(); ++i) {
    numbers += std::to_string(op->field(i)->number()) + " ";
  }
  EXPECT_EQ(numbers,
            "4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 29 31 22 23 24 "
            "25 27 26 28 30 32 33 34 35 36 37 38 39 40 41 42 43 44 45 46 47 "
            "48 49 50 51 52 ");
  ASSERT_EQ(op->reserved_range_count(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(op->reserved_range(i)->start, i + 1);
    EXPECT_EQ(op->reserved_range(i)->end, i + 2);
  }
  ASSERT_EQ(op->reserved_name_count(), 3);
  EXPECT_EQ(op->reserved_name(0), "saml2_sign_in");
  EXPECT_EQ(op->reserved_name(1), "saml2_sp_create");
  EXPECT_EQ(op->reserved_name(2), "saml2_idp_create");
  EXPECT_EQ(op->FindFieldByNumber(29)->name(), "nitro_eif_signer_create_v2");
  EXPECT_EQ(op->FindFieldByNumber(26)->name(), "delete_resource_v2");
  EXPECT_EQ(op->FindFieldByNumber(27)->name(), "wif_mint_jwt_v2");
  EXPECT_EQ(op->FindFieldByNumber(4)->message_type()->full_name(),
            "quellora.proposalbuilder.v1.DeleteResourceSpec");
}

TEST(EnclaveProposalsSchema, Enums) {
  struct Case {
    std::string name;
    std::string shape;
  } cases[] = {
      {"quellora.enclaveservices.threshold.v2.StepErrorCode",
       "STEP_ERROR_CODE_UNSPECIFIED=0 STEP_ERROR_CODE_INVALID_VALUE=1 "
       "STEP_ERROR_CODE_MATERIALIZE_FAILED=2 "
       "STEP_ERROR_CODE_TRANSFORM_FAILED=3"},
      {"quellora.presentation.v1.GenericSectionedData.Section.Tone",
       "TONE_UNSPECIFIED=0 TONE_POSITIVE=1 TONE_NEGATIVE=2"},
      {"quellora.proposals.v1.ProposalVerb",
       "PROPOSAL_VERB_UNSPECIFIED=0 PROPOSAL_VERB_CREATE=1 "
       "PROPOSAL_VERB_USE=2 PROPOSAL_VERB_DELETE=3 PROPOSAL_VERB_BATCH=4"},
      {"quellora.proposals.v1.VoteSubmissionRejection.Reason",
       "REASON_UNSPECIFIED=0 REASON_PROPOSAL_ALREADY_PASSED=1 "
       "REASON_PROPOSAL_EXPIRED=2 REASON_ALREADY_DECIDED=3 "
       "REASON_PROPOSAL_DENIED=4"},
      {"quellora.enclaveroundtrip.v1.ExecutorRefusal.Reason",
       "REASON_UNSPECIFIED=0 REASON_NOT_YOUR_DEVICE=1 "
       "REASON_EXEC_ENV_POLICY=2 REASON_NOT_A_PROPOSAL=3"},
      {"quellora.proposalbuilder.v1.OpenpgpKeySubkeyAlgorithm",
       "OPENPGP_KEY_SUBKEY_ALGORITHM_UNSPECIFIED=0 "
       "OPENPGP_KEY_SUBKEY_ALGORITHM_NONE=1 "
       "OPENPGP_KEY_SUBKEY_ALGORITHM_CV25519=2 "
       "OPENPGP_KEY_SUBKEY_ALGORITHM_ECDH_P256=3 "
       "OPENPGP_KEY_SUBKEY_ALGORITHM_ECDH_P384=4 "
       "OPENPGP_KEY_SUBKEY_ALGORITHM_ECDH_P521=5 "
       "OPENPGP_KEY_SUBKEY_ALGORITHM_RSA_2048=6 "
       "OPENPGP_KEY_SUBKEY_ALGORITHM_RSA_3072=7 "
       "OPENPGP_KEY_SUBKEY_ALGORITHM_RSA_4096=8 "
       "OPENPGP_KEY_SUBKEY_ALGORITHM_MLKEM768_X25519=9"},
      {"quellora.proposalbuilder.v1.SSHCAAlgorithm",
       "SSHCA_ALGORITHM_UNSPECIFIED=0 SSHCA_ALGORITHM_ED25519=1 "
       "SSHCA_ALGORITHM_ECDSA_P256=2 SSHCA_ALGORITHM_ECDSA_P384=3 "
       "SSHCA_ALGORITHM_ECDSA_P521=4 SSHCA_ALGORITHM_RSA_2048=5 "
       "SSHCA_ALGORITHM_RSA_3072=6 SSHCA_ALGORITHM_RSA_4096=7"},
      {"quellora.proposalbuilder.v1.X509CAKeyAlgorithm",
       "X509CA_KEY_ALGORITHM_UNSPECIFIED=0 X509CA_KEY_ALGORITHM_ECDSA_P256=1 "
       "X509CA_KEY_ALGORITHM_ECDSA_P384=2 X509CA_KEY_ALGORITHM_RSA_4096=3"},
      {"quellora.proposalbuilder.v1.OpenpgpExpiryTarget",
       "OPENPGP_EXPIRY_TARGET_UNSPECIFIED=0 OPENPGP_EXPIRY_TARGET_PRIMARY=1 "
       "OPENPGP_EXPIRY_TARGET_ENCRYPTION_SUBKEY=2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EnumShape(c.name), c.shape) << c.name;
  }

  // The two long enums run from 0 without a gap in declaration order.
  struct Long {
    std::string name;
    int count;
    std::string at3;
    std::string last;
  } longs[] = {
      {"quellora.proposals.v1.TitleKey", 47, "TITLE_KEY_TEAM_REVOKE",
       "TITLE_KEY_CLUSTER_ISSUANCE_UPDATE"},
      {"quellora.proposalbuilder.v1.SigningKeyAlgorithm", 24,
       "SIGNING_KEY_ALGORITHM_RSA_4096",
       "SIGNING_KEY_ALGORITHM_SLHDSA_SHAKE_256F"},
  };
  for (const Long& l : longs) {
    const pb::EnumDescriptor* e = FindEnum(l.name);
    ASSERT_NE(e, nullptr) << l.name;
    ASSERT_EQ(e->value_count(), l.count) << l.name;
    for (int i = 0; i < e->value_count(); ++i) {
      EXPECT_EQ(e->value(i)->number(), i) << e->value(i)->name();
    }
    EXPECT_EQ(e->value(3)->name(), l.at3);
    EXPECT_EQ(e->value(l.count - 1)->name(), l.last);
  }
  const pb::EnumDescriptor* title = FindEnum("quellora.proposals.v1.TitleKey");
  EXPECT_EQ(title->FindValueByName("TITLE_KEY_SECRET_DELETE")->number(), 9);
  EXPECT_EQ(title->FindValueByName("TITLE_KEY_SECRET_RELEASE")->number(), 20);
  EXPECT_EQ(title->FindValueByName("TITLE_KEY_SECRET_CREATE")->number(), 27);
  EXPECT_EQ(title->FindValueByName("TITLE_KEY_SECRET_UPDATE")->number(), 37);
}

// ---------------------------------------------------------------------------
// Services.

TEST(EnclaveProposalsSchema, Services) {
  struct Method {
    std::string name;
    std::string input;
    std::string output;
    bool server_streaming;
    bool idempotent;
  };
  struct Case {
    std::string service;
    std::string file;
    std::vector<Method> methods;
  } cases[] = {
      {"quellora.enclave.v1.EnclaveService",
       "quellora/enclave/v1/enclave_service.proto",
       {{"Invoke", "InvokeRequest", "InvokeResponse", false, false},
        {"Explain", "ExplainRequest", "ExplainResponse", false, false}}},
      {"quellora.proposals.v1.ProposalsService",
       "quellora/proposals/v1/proposals_service.proto",
       {{"Vote", "VoteRequest", "VoteResponse", false, false},
        {"Complete", "CompleteRequest", "CompleteResponse", false, false},
        {"Watch", "WatchRequest", "WatchResponse", true, false},
        {"Poll", "PollRequest", "PollResponse", false, false},
        {"List", "ListRequest", "ListResponse", false, true},
        {"ListActive", "ListActiveRequest", "ListActiveResponse", false, true},
        {"ListLatestForEachTeam", "ListLatestForEachTeamRequest",
         "ListLatestForEachTeamResponse", false, true},
        {"ListCompletedSince", "ListCompletedSinceRequest",
         "ListCompletedSinceResponse", false, true},
        {"GetEvents", "GetEventsRequest", "GetEventsResponse", false, true},
        {"GetProposal", "GetProposalRequest", "GetProposalResponse", false,
         true}}},
      {"quellora.enclaveroundtrip.v1.EnclaveRoundtripService",
       "quellora/enclaveroundtrip/v1/enclave_roundtrip_service.proto",
       {{"Send", "SendRequest", "SendResponse", false, false},
        {"Watch", "WatchRequest", "WatchResponse", true, false},
        {"Poll", "PollRequest", "PollResponse", false, false},
        {"Reply", "ReplyRequest", "ReplyResponse", false, false},
        {"GetProposalForRequest", "GetProposalForRequestRequest",
         "GetProposalForRequestResponse", false, true}}},
  };
  for (const Case& c : cases) {
    const pb::ServiceDescriptor* service = Pool()->FindServiceByName(c.service);
    ASSERT_NE(service, nullptr) << c.service;
    EXPECT_EQ(service->file()->name(), c.file);
    EXPECT_EQ(service->options().ByteSizeLong(), 0u);
    const std::string package = service->file()->package() + ".";
    ASSERT_EQ(service->method_count(), static_cast<int>(c.methods.size()));
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* m = service->method(i);
      const Method& want = c.methods[i];
      EXPECT_EQ(m->name(), want.name) << c.service;
      EXPECT_EQ(m->input_type()->full_name(), package + want.input);
      EXPECT_EQ(m->output_type()->full_name(), package + want.output);
      EXPECT_FALSE(m->client_streaming()) << want.name;
      EXPECT_EQ(m->server_streaming(), want.server_streaming) << want.name;
      EXPECT_EQ(m->options().idempotency_level(),
                want.idempotent ? pb::MethodOptions::IDEMPOTENT
                                : pb::MethodOptions::IDEMPOTENCY_UNKNOWN)
          << want.name;
      EXPECT_FALSE(m->options().has_idempotency_level() && !want.idempotent);
      EXPECT_FALSE(m->options().deprecated()) << want.name;
    }
  }
  // Short names repeat across packages; full names tell them apart.
  EXPECT_NE(FindMessage("quellora.proposals.v1.WatchResponse"),
            FindMessage("quellora.enclaveroundtrip.v1.WatchResponse"));
  EXPECT_EQ(Shape("quellora.enclaveroundtrip.v1.WatchResponse"),
            "bool keepalive=1 oneof union; "
            "quellora.enclaveroundtrip.v1.WatchResponse.Response response=2 "
            "oneof union; string error=3 oneof union");
}

// ---------------------------------------------------------------------------
// Wire bytes.

TEST(EnclaveProposalsSchema, ReleaseResultKeepsUnknownFields) {
  const std::string wire =
      Unhex("0a0568656c6c6f1007f80701");  // value, revision, field 127
  thr::ReleaseResult release = Parse<thr::ReleaseResult>(wire);
  EXPECT_EQ(release.value(), "hello");
  EXPECT_EQ(release.revision(), 7u);
  EXPECT_FALSE(release.has_last_vote_time());
  const pb::UnknownFieldSet& unknown =
      release.GetReflection()->GetUnknownFields(release);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 127);
  EXPECT_EQ(unknown.field(0).varint(), 1u);
  EXPECT_EQ(Hx(release.SerializeAsString()), Hx(wire));

  // No value at all: an empty secret, and no error.
  thr::ReleaseResult empty = Parse<thr::ReleaseResult>("");
  EXPECT_EQ(empty.value(), "");
  // Not an encoding of the message: a truncated length.
  thr::ReleaseResult bad;
  EXPECT_FALSE(bad.ParseFromString(Unhex("0a05686568")));
}

// A set member is written even when empty; when the wire repeats members of
// one oneof, the last one read holds.
TEST(EnclaveProposalsSchema, OneofMembersKeepPresence) {
  enc::InvokeResponse success;
  success.set_success("");
  EXPECT_EQ(Hx(success.SerializeAsString()), "0a00");
  EXPECT_EQ(Parse<enc::InvokeResponse>(Unhex("0a00")).union_case(),
            enc::InvokeResponse::kSuccess);
  EXPECT_EQ(Parse<enc::InvokeResponse>("").union_case(),
            enc::InvokeResponse::UNION_NOT_SET);
  EXPECT_EQ(Parse<enc::InvokeResponse>(Unhex("0a01611200")).union_case(),
            enc::InvokeResponse::kError);
  enc::InvokeResponse last = Parse<enc::InvokeResponse>(Unhex("12000a0161"));
  EXPECT_EQ(last.union_case(), enc::InvokeResponse::kSuccess);
  EXPECT_EQ(last.success(), "a");

  eid::IdentityRef user;
  user.set_user_id("");
  EXPECT_EQ(Hx(user.SerializeAsString()), "0a00");
  user.set_custom_identifier("c");
  EXPECT_EQ(user.identity_case(), eid::IdentityRef::kCustomIdentifier);
  EXPECT_EQ(user.user_id(), "");

  pbld::ThresholdOperation nitro;
  nitro.mutable_nitro_eif_signer_create_v2();
  EXPECT_EQ(Hx(nitro.SerializeAsString()), "ea0100");
  EXPECT_EQ(Hx(pbld::ThresholdOperation().SerializeAsString()), "");
  pbld::ThresholdOperation two =
      Parse<pbld::ThresholdOperation>(Unhex("ea0100d20100"));  // 29, then 26
  EXPECT_EQ(two.union_case(), pbld::ThresholdOperation::kDeleteResourceV2);
  // Field 1 is reserved: it is no member and stays an unknown field.
  pbld::ThresholdOperation reserved =
      Parse<pbld::ThresholdOperation>(Unhex("0a00"));
  EXPECT_EQ(reserved.union_case(), pbld::ThresholdOperation::UNION_NOT_SET);
  EXPECT_EQ(Hx(reserved.SerializeAsString()), "0a00");

  struct Case {
    std::string what;
    std::string got;
    std::string want;
  } cases[] = {
      {"ProposalStatus in_progress",
       [] {
         prop::ProposalStatus s;
         s.mutable_in_progress();
         return s.SerializeAsString();
       }(),
       "0a00"},
      {"ProposalEvent threshold_reached",
       [] {
         prop::ProposalEvent e;
         e.mutable_threshold_reached();
         return e.SerializeAsString();
       }(),
       "4a00"},
      {"StepResult skipped",
       [] {
         thr::StepResult r;
         r.mutable_skipped();
         return r.SerializeAsString();
       }(),
       "2200"},
      {"MaterialPlanEntry generate_secret",
       [] {
         thr::MaterialPlanEntry m;
         m.mutable_generate_secret();
         return m.SerializeAsString();
       }(),
       "2a00"},
      {"ClusterOIDCManagerSpec subject",
       [] {
         pbld::ClusterOIDCManagerSpec m;
         m.set_subject("");
         return m.SerializeAsString();
       }(),
       "1a00"},
      {"WalletCreateV2Spec bitcoin",
       [] {
         pbld::WalletCreateV2Spec m;
         m.mutable_bitcoin();
         return m.SerializeAsString();
       }(),
       "1200"},
      {"BitcoinSignSpec psbt",
       [] {
         pbld::BitcoinSignSpec m;
         m.set_psbt("");
         return m.SerializeAsString();
       }(),
       "1200"},
      {"round-trip WatchResponse keepalive",
       [] {
         rt::WatchResponse m;
         m.set_keepalive(false);
         return m.SerializeAsString();
       }(),
       "0800"},
      {"ExecutorChoices managed",
       [] {
         rt::ExecutorChoices m;
         m.mutable_managed();
         return m.SerializeAsString();
       }(),
       "1a00"},
      {"Fingerprint hash",
       [] {
         pres::GenericSectionedData::Section::Fingerprint m;
         m.set_hash("");
         return m.SerializeAsString();
       }(),
       "1200"},
      {"TeamLatestProposal empty proposal",
       [] {
         prop::TeamLatestProposal m;
         m.mutable_proposal();
         return m.SerializeAsString();
       }(),
       "1200"},
      {"NitroEIFSignerCreateV2Spec empty common",
       [] {
         pbld::NitroEIFSignerCreateV2Spec m;
         m.mutable_common();
         return m.SerializeAsString();
       }(),
       "0a00"},
      {"NitroEIFSignerCreateV2Spec no common",
       pbld::NitroEIFSignerCreateV2Spec().SerializeAsString(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hx(c.got), c.want) << c.what;
  }
  EXPECT_TRUE(Parse<rt::WatchResponse>(Unhex("0800")).has_keepalive());
  EXPECT_TRUE(Parse<prop::TeamLatestProposal>(Unhex("1200")).has_proposal());
  EXPECT_FALSE(Parse<prop::TeamLatestProposal>("").has_proposal());
  EXPECT_TRUE(Parse<thr::StepResult>(Unhex("2200")).has_skipped());
  EXPECT_EQ(Parse<thr::StepResult>("").outcome_case(),
            thr::StepResult::OUTCOME_NOT_SET);
  thr::DeliverRecipient recipient =
      Parse<thr::DeliverRecipient>(Unhex("0a001200"));
  EXPECT_EQ(recipient.class_case(), thr::DeliverRecipient::kVerifiedRecipient);
  thr::Operation operation = Parse<thr::Operation>(Unhex("0a001a00"));
  EXPECT_TRUE(operation.has_delete_());
}

TEST(EnclaveProposalsSchema, RepeatedEnumsArePacked) {
  pbld::SigningKeyCreateV2Spec spec;
  spec.add_algorithms(pbld::SIGNING_KEY_ALGORITHM_ED25519);
  spec.add_algorithms(pbld::SIGNING_KEY_ALGORITHM_UNSPECIFIED);
  spec.add_algorithms(pbld::SIGNING_KEY_ALGORITHM_SLHDSA_SHAKE_256F);
  EXPECT_EQ(Hx(spec.SerializeAsString()), "1203010017");
  for (const char* wire : {"1203010017", "100110001017"}) {
    pbld::SigningKeyCreateV2Spec back =
        Parse<pbld::SigningKeyCreateV2Spec>(Unhex(wire));
    ASSERT_EQ(back.algorithms_size(), 3) << wire;
    EXPECT_EQ(back.algorithms(0), pbld::SIGNING_KEY_ALGORITHM_ED25519);
    EXPECT_EQ(back.algorithms(1), pbld::SIGNING_KEY_ALGORITHM_UNSPECIFIED);
    EXPECT_EQ(back.algorithms(2), pbld::SIGNING_KEY_ALGORITHM_SLHDSA_SHAKE_256F);
    EXPECT_EQ(Hx(back.SerializeAsString()), "1203010017");
  }
  // An unknown algorithm number stays that number.
  pbld::SigningKeyCreateV2Spec unknown =
      Parse<pbld::SigningKeyCreateV2Spec>(Unhex("120118"));
  ASSERT_EQ(unknown.algorithms_size(), 1);
  EXPECT_EQ(static_cast<int>(unknown.algorithms(0)), 24);
  EXPECT_EQ(Hx(unknown.SerializeAsString()), "120118");

  pbld::OpenPGPKeyCreateV2Spec pgp;
  pgp.add_subkey_algorithms(pbld::OPENPGP_KEY_SUBKEY_ALGORITHM_NONE);
  EXPECT_EQ(Hx(pgp.SerializeAsString()), "1a0101");

  pbld::ChromeExtensionSignerCreateSpec chrome;
  chrome.set_algorithm(pbld::SIGNING_KEY_ALGORITHM_ED25519);
  EXPECT_EQ(Hx(chrome.SerializeAsString()), "1001");
}

TEST(EnclaveProposalsSchema, MaxPathLenHasPresence) {
  pbld::X509CACreateV1Spec ca;
  EXPECT_EQ(Hx(ca.SerializeAsString()), "");
  ca.set_max_path_len(0);
  EXPECT_EQ(Hx(ca.SerializeAsString()), "2800");
  EXPECT_TRUE(Parse<pbld::X509CACreateV1Spec>(Unhex("2800")).has_max_path_len());
  pbld::X509SubCACreateV1Spec sub;
  sub.set_max_path_len(0);
  EXPECT_EQ(Hx(sub.SerializeAsString()), "3000");
  pbld::X509PendingCACreateV1Spec pending;
  pending.set_max_path_len(0);
  EXPECT_EQ(Hx(pending.SerializeAsString()), "1800");
  pending.set_max_path_len(-1);
  EXPECT_EQ(Hx(pending.SerializeAsString()), "18ffffffffffffffffff01");
  EXPECT_EQ(Parse<pbld::X509PendingCACreateV1Spec>(
                Unhex("18ffffffffffffffffff01"))
                .max_path_len(),
            -1);
}

// Numbers, not declaration order, identify fields; numbers that carry no
// field stay unknown and are written back.
TEST(EnclaveProposalsSchema, NumbersNotDeclarationOrder) {
  // records (7) is written before use_policy (8), although declared after.
  thr::CreateOp create;
  create.mutable_use_policy();
  create.add_records();
  EXPECT_EQ(Hx(create.SerializeAsString()), "3a004200");
  thr::CreateOp reversed = Parse<thr::CreateOp>(Unhex("42003a00"));
  EXPECT_TRUE(reversed.has_use_policy());
  EXPECT_EQ(reversed.records_size(), 1);

  rt::SendRequest::Base base;
  base.set_new_proposal_scoped_enclave("n");
  base.mutable_invoke_request()->set_app_fqn("q.x");
  EXPECT_EQ(Hx(base.SerializeAsString()), "1205" "0a03712e78" "1a016e");

  // The proposals WatchRequest: fields 1 and 2 are not signed and base.
  prop::WatchRequest watch = Parse<prop::WatchRequest>(Unhex("0a01781005"));
  EXPECT_FALSE(watch.has_signed_());
  EXPECT_FALSE(watch.has_base());
  EXPECT_EQ(watch.GetReflection()->GetUnknownFields(watch).field_count(), 2);
  EXPECT_EQ(Hx(watch.SerializeAsString()), "0a01781005");
  watch.Clear();
  watch.set_last_event_id("e");
  EXPECT_EQ(watch.base().last_event_id(), "");
  EXPECT_EQ(Hx(watch.SerializeAsString()), "2a0165");
  prop::WatchRequest::Base watch_base;
  watch_base.set_last_event_id("e");
  EXPECT_EQ(Hx(watch_base.SerializeAsString()), "1a0165");

  rt::WatchRequest rt_watch = Parse<rt::WatchRequest>(Unhex("0a00"));
  EXPECT_FALSE(rt_watch.has_signed_());
  EXPECT_EQ(Hx(rt_watch.SerializeAsString()), "0a00");

  // Identity is field 3 of the request and field 5 of the document; 2 is
  // no field of the document.
  eid::CreateIdentityDocumentRequest request;
  request.mutable_identity()->set_user_id("u");
  EXPECT_EQ(Hx(request.SerializeAsString()), "1a030a0175");
  eid::IdentityDocument document =
      Parse<eid::IdentityDocument>(Unhex("1a030a01752a030a0175"));
  EXPECT_EQ(document.identity().user_id(), "u");
  EXPECT_EQ(
      document.GetReflection()->GetUnknownFields(document).field_count(), 1);

  // Entry: raw_data 16 and id 17 although declared before tone 12; 14 is
  // reserved and stays unknown.
  pres::GenericSectionedData::Section::Entry entry;
  entry.mutable_raw_data()->set_text("r");
  entry.set_id("i");
  entry.set_tone(pres::GenericSectionedData::Section::TONE_NEGATIVE);
  EXPECT_EQ(Hx(entry.SerializeAsString()), "6002" "8201030a0172" "8a010169");
  pres::GenericSectionedData::Section::Entry with_14 =
      Parse<pres::GenericSectionedData::Section::Entry>(Unhex("7001"));
  EXPECT_EQ(Hx(with_14.SerializeAsString()), "7001");
  EXPECT_EQ(
      with_14.GetReflection()->GetUnknownFields(with_14).field_count(), 1);

  // The two deletion specs encode alike; only the member number tells them
  // apart inside an operation.
  pbld::ThresholdOperation v1;
  v1.mutable_delete_resource()->set_resource_qor("r");
  pbld::ThresholdOperation v2;
  v2.mutable_delete_resource_v2()->set_resource_qor("r");
  EXPECT_EQ(Hx(v1.delete_resource().SerializeAsString()),
            Hx(v2.delete_resource_v2().SerializeAsString()));
  EXPECT_EQ(Hx(v1.SerializeAsString()), "2203" "0a0172");
  EXPECT_EQ(Hx(v2.SerializeAsString()), "d20103" "0a0172");

  // The deprecated fuses is a field like the others.
  enc::IPCResourceHandle handle;
  handle.set_fuses(5);
  EXPECT_EQ(Hx(handle.SerializeAsString()), "1805");
}

TEST(EnclaveProposalsSchema, OpenEnumsAndMaps) {
  thr::StepError error = Parse<thr::StepError>(Unhex("0809"));
  EXPECT_EQ(static_cast<int>(error.code()), 9);
  EXPECT_EQ(Hx(error.SerializeAsString()), "0809");

  pres::GenericSectionedData::Section section =
      Parse<pres::GenericSectionedData::Section>(Unhex("3003"));
  EXPECT_EQ(static_cast<int>(section.tone()), 3);
  EXPECT_EQ(Hx(section.SerializeAsString()), "3003");

  prop::ProposalCard card;
  card.set_unsupported_explainer_set(0xffffffffu);
  EXPECT_EQ(Hx(card.SerializeAsString()), "48ffffffff0f");
  EXPECT_EQ(Parse<prop::ProposalCard>(Unhex("48ffffffff0f"))
                .unsupported_explainer_set(),
            0xffffffffu);

  // A key repeated on the wire keeps the last value.
  pres::TextOrTemplate text = Parse<pres::TextOrTemplate>(
      Unhex("2207" "0a02656e1201" "61" "2207" "0a02656e1201" "62"));
  ASSERT_EQ(text.text_by_language_size(), 1);
  EXPECT_EQ(text.text_by_language().at("en"), "b");
  EXPECT_EQ(text.union_case(), pres::TextOrTemplate::UNION_NOT_SET);

  thr::ExecuteProposalRequest execute;
  (*execute.mutable_encrypted_missing_pieces())["k"];
  EXPECT_EQ(Hx(execute.SerializeAsString()), "1a05" "0a016b" "1200");

  // An Any of a type the registry lacks keeps its URL and bytes.
  thr::ExecuteProposalRequest opaque = Parse<thr::ExecuteProposalRequest>(
      Unhex("220a" "0a05782f792e5a" "120107"));
  EXPECT_EQ(opaque.unauthenticated_input().type_url(), "x/y.Z");
  EXPECT_EQ(Hx(opaque.SerializeAsString()), "220a" "0a05782f792e5a" "120107");
}

// ---------------------------------------------------------------------------
// The same bytes from the protoc tool, from the schema source tree.

class ProtocTool {
 public:
  ProtocTool() {
    char dir_template[] = "/tmp/qo_enclave_schema_XXXXXX";
    if (mkdtemp(dir_template) != nullptr) dir_ = dir_template;
  }
  ~ProtocTool() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs protoc with `mode` (--encode=T or --decode=T) on `input`; returns
  // its stdout, or "<failed>".
  std::string Run(const std::string& mode, const std::string& file,
                  const std::string& input) {
    const std::filesystem::path in = dir_ / "in";
    const std::filesystem::path out = dir_ / "out";
    {
      std::ofstream stream(in, std::ios::binary);
      stream << input;
    }
    const std::string command = "protoc --proto_path='" QO_SOURCE_DIR
                                "/proto' " + mode + " '" + file + "' < '" +
                                in.string() + "' > '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) return "<failed>";
    std::ifstream stream(out, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path dir_;
};

TEST(EnclaveProposalsSchema, ProtocEncodesTheSameBytes) {
  ProtocTool protoc;
  const std::string b = "quellora/proposalbuilder/v1/";
  struct Case {
    std::string type;
    std::string file;
    std::string text;
    std::string hex;
  } cases[] = {
      {"quellora.enclave.v1.InvokeResponse",
       "quellora/enclave/v1/invoke_response.proto", "success: \"\"", "0a00"},
      {"quellora.proposalbuilder.v1.ThresholdOperation",
       b + "threshold_operation.proto", "nitro_eif_signer_create_v2 {}",
       "ea0100"},
      {"quellora.proposalbuilder.v1.SigningKeyCreateV2Spec",
       b + "signing_key_create_v2_spec.proto",
       "algorithms: [SIGNING_KEY_ALGORITHM_ED25519, "
       "SIGNING_KEY_ALGORITHM_UNSPECIFIED, "
       "SIGNING_KEY_ALGORITHM_SLHDSA_SHAKE_256F]",
       "1203010017"},
      {"quellora.proposalbuilder.v1.OpenPGPKeyCreateV2Spec",
       b + "openpgp_key_create_v2_spec.proto",
       "subkey_algorithms: OPENPGP_KEY_SUBKEY_ALGORITHM_NONE", "1a0101"},
      {"quellora.proposalbuilder.v1.X509CACreateV1Spec",
       b + "x509_ca_create_v1_spec.proto", "max_path_len: 0", "2800"},
      {"quellora.enclaveservices.threshold.v2.ReleaseResult",
       "quellora/enclaveservices/threshold/v2/release_result.proto",
       "value: \"hello\" revision: 7", "0a0568656c6c6f1007"},
      {"quellora.enclaveroundtrip.v1.ExecutorChoices",
       "quellora/enclaveroundtrip/v1/executor_choices.proto", "managed {}",
       "1a00"},
      {"quellora.enclaveroundtrip.v1.WatchResponse",
       "quellora/enclaveroundtrip/v1/watch_response.proto", "keepalive: false",
       "0800"},
      {"quellora.enclaveroundtrip.v1.SendRequest.Base",
       "quellora/enclaveroundtrip/v1/send_request.proto",
       "new_proposal_scoped_enclave: \"n\" invoke_request { app_fqn: "
       "\"q.x\" }",
       "1205" "0a03712e78" "1a016e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hx(protoc.Run("--encode=" + c.type, c.file, c.text)), c.hex)
        << c.type;
  }

  // Decoding: unknown field 127 of the released value, and the unpacked
  // algorithm list.
  EXPECT_EQ(protoc.Run("--decode=quellora.enclaveservices.threshold.v2."
                       "ReleaseResult",
                       "quellora/enclaveservices/threshold/v2/"
                       "release_result.proto",
                       Unhex("0a0568656c6c6f1007f80701")),
            "value: \"hello\"\nrevision: 7\n127: 1\n");
  const std::string packed = protoc.Run(
      "--decode=quellora.proposalbuilder.v1.SigningKeyCreateV2Spec",
      b + "signing_key_create_v2_spec.proto", Unhex("1203010017"));
  EXPECT_EQ(packed,
            "algorithms: SIGNING_KEY_ALGORITHM_ED25519\n"
            "algorithms: SIGNING_KEY_ALGORITHM_UNSPECIFIED\n"
            "algorithms: SIGNING_KEY_ALGORITHM_SLHDSA_SHAKE_256F\n");
  EXPECT_EQ(protoc.Run(
                "--decode=quellora.proposalbuilder.v1.SigningKeyCreateV2Spec",
                b + "signing_key_create_v2_spec.proto", Unhex("100110001017")),
            packed);
}

// ---------------------------------------------------------------------------
// Every message, filled through reflection (one oneof member per pass), is
// carried through binary, JSON and Any and compares equal.

class Filler {
 public:
  explicit Filler(int pass) : pass_(pass) {}

  void Fill(pb::Message* message, int depth) {
    const pb::Descriptor* d = message->GetDescriptor();
    const pb::Reflection* r = message->GetReflection();
    const std::string& name = d->full_name();
    if (name == "google.protobuf.Any") {
      enc::InvokeRequest inner;
      inner.set_app_fqn("quellora.threshold");
      inner.set_payload(std::string("\x00\x01", 2));
      r->SetString(message, d->FindFieldByName("type_url"),
                   "type.googleapis.com/" + inner.GetDescriptor()->full_name());
      r->SetString(message, d->FindFieldByName("value"),
                   inner.SerializeAsString());
      return;
    }
    if (name == "google.protobuf.Timestamp" ||
        name == "google.protobuf.Duration") {
      r->SetInt64(message, d->FindFieldByName("seconds"), 1700000000 + depth);
      r->SetInt32(message, d->FindFieldByName("nanos"), 500000000);
      return;
    }
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* field = d->field(i);
      const pb::OneofDescriptor* oneof = field->real_containing_oneof();
      if (oneof != nullptr &&
          oneof->field(pass_ % oneof->field_count()) != field) {
        continue;
      }
      if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE &&
          depth >= kMaxDepth && !field->is_map()) {
        continue;
      }
      if (field->is_map()) {
        pb::Message* entry = r->AddMessage(message, field);
        const pb::Descriptor* ed = entry->GetDescriptor();
        SetOne(entry, ed->FindFieldByNumber(1), depth + 1);
        if (ed->FindFieldByNumber(2)->cpp_type() !=
                pb::FieldDescriptor::CPPTYPE_MESSAGE ||
            depth < kMaxDepth) {
          SetOne(entry, ed->FindFieldByNumber(2), depth + 1);
        }
      } else if (field->is_repeated()) {
        AddOne(message, field, depth, 0);
        AddOne(message, field, depth, 1);
      } else {
        SetOne(message, field, depth);
      }
    }
  }

 private:
  static constexpr int kMaxDepth = 4;

  std::string Text(const pb::FieldDescriptor* field, int k) const {
    if (field->type() == pb::FieldDescriptor::TYPE_BYTES) {
      return std::string("\x00\xff", 2) + static_cast<char>(field->number()) +
             static_cast<char>(k);
    }
    return field->name() + "-" + std::to_string(pass_) + "-" +
           std::to_string(k);
  }

  int EnumValue(const pb::FieldDescriptor* field, int k) const {
    const pb::EnumDescriptor* e = field->enum_type();
    return e->value((e->value_count() - 1 - k + e->value_count()) %
                    e->value_count())
        ->number();
  }

  void SetOne(pb::Message* m, const pb::FieldDescriptor* f, int depth) {
    const pb::Reflection* r = m->GetReflection();
    const int n = f->number();
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32:
        r->SetInt32(m, f, -n - 1000);
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        r->SetInt64(m, f, -(int64_t{1} << 40) - n);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        r->SetUInt32(m, f, 4000000000u + n);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        r->SetUInt64(m, f, (uint64_t{1} << 60) + n);
        break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        r->SetDouble(m, f, 1.5 + n);
        break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        r->SetFloat(m, f, 0.25f + n);
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(m, f, true);
        break;
      case pb::FieldDescriptor::CPPTYPE_ENUM:
        r->SetEnumValue(m, f, EnumValue(f, 0));
        break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        r->SetString(m, f, Text(f, 0));
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        Fill(r->MutableMessage(m, f), depth + 1);
        break;
    }
  }

  void AddOne(pb::Message* m, const pb::FieldDescriptor* f, int depth, int k) {
    const pb::Reflection* r = m->GetReflection();
    const int n = f->number() + k;
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32:
        r->AddInt32(m, f, -n);
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        r->AddInt64(m, f, -(int64_t{1} << 40) - n);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        r->AddUInt32(m, f, 4000000000u + n);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        r->AddUInt64(m, f, (uint64_t{1} << 60) + n);
        break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        r->AddDouble(m, f, 1.5 + n);
        break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        r->AddFloat(m, f, 0.25f + n);
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        r->AddBool(m, f, k == 0);
        break;
      case pb::FieldDescriptor::CPPTYPE_ENUM:
        r->AddEnumValue(m, f, EnumValue(f, k));
        break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        r->AddString(m, f, Text(f, k));
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        Fill(r->AddMessage(m, f), depth + 1);
        break;
    }
  }

  int pass_;
};

std::string Diff(const pb::Message& a, const pb::Message& b) {
  std::string report;
  pb::util::MessageDifferencer differencer;
  differencer.ReportDifferencesToString(&report);
  return differencer.Compare(a, b) ? "" : report;
}

TEST(EnclaveProposalsSchema, EveryMessageRoundTripsThroughBinaryJsonAndAny) {
  pb::DynamicMessageFactory dynamic(Pool());
  int checked = 0;
  int passes_total = 0;
  for (const pb::Descriptor* d : AllMessages()) {
    if (d->options().map_entry()) continue;
    ++checked;
    int passes = 1;
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      passes = std::max(passes, d->oneof_decl(i)->field_count());
    }
    const pb::Message* prototype =
        pb::MessageFactory::generated_factory()->GetPrototype(d);
    if (prototype == nullptr) prototype = dynamic.GetPrototype(d);
    ASSERT_NE(prototype, nullptr) << d->full_name();
    for (int pass = 0; pass < passes; ++pass) {
      passes_total++;
      SCOPED_TRACE(d->full_name() + " pass " + std::to_string(pass));
      std::unique_ptr<pb::Message> original(prototype->New());
      Filler(pass).Fill(original.get(), 0);
      if (d->field_count() > 0) {
        EXPECT_GT(original->ByteSizeLong(), 0u);
      }
      // The pass's member of each oneof is the one set.
      for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
        const pb::OneofDescriptor* oneof = d->oneof_decl(i);
        EXPECT_EQ(
            original->GetReflection()->GetOneofFieldDescriptor(*original, oneof),
            oneof->field(pass % oneof->field_count()));
      }

      // Binary.
      const std::string wire = original->SerializeAsString();
      std::unique_ptr<pb::Message> binary(prototype->New());
      ASSERT_TRUE(binary->ParseFromString(wire));
      EXPECT_EQ(Diff(*original, *binary), "");
      EXPECT_EQ(Hx(binary->SerializeAsString()), Hx(wire));

      // JSON, with default names.
      std::string json;
      ASSERT_TRUE(pb::util::MessageToJsonString(*original, &json).ok());
      std::unique_ptr<pb::Message> from_json(prototype->New());
      ASSERT_TRUE(pb::util::JsonStringToMessage(json, from_json.get()).ok())
          << json;
      EXPECT_EQ(Diff(*original, *from_json), "") << json;

      // Any, its type resolved from the URL through the registry and built
      // as a dynamic message.
      pb::Any any;
      any.PackFrom(*original);
      const std::string url = any.type_url();
      ASSERT_EQ(url, "type.googleapis.com/" + d->full_name());
      const pb::Descriptor* resolved =
          Pool()->FindMessageTypeByName(url.substr(url.rfind('/') + 1));
      ASSERT_EQ(resolved, d);
      std::unique_ptr<pb::Message> unpacked(
          dynamic.GetPrototype(resolved)->New());
      ASSERT_TRUE(unpacked->ParseFromString(any.value()));
      EXPECT_EQ(Diff(*original, *unpacked), "");

      // The Any in JSON names its type and resolves it again.
      std::string any_json;
      ASSERT_TRUE(pb::util::MessageToJsonString(any, &any_json).ok());
      pb::Any any_back;
      ASSERT_TRUE(pb::util::JsonStringToMessage(any_json, &any_back).ok())
          << any_json;
      std::unique_ptr<pb::Message> from_any_json(
          dynamic.GetPrototype(resolved)->New());
      ASSERT_TRUE(from_any_json->ParseFromString(any_back.value()));
      EXPECT_EQ(Diff(*original, *from_any_json), "");
    }
  }
  // Every message of the seven packages (map entries aside) was carried.
  EXPECT_EQ(checked, 6 + 5 + 19 + 56 + 54 + 46 + 25);
  EXPECT_GT(passes_total, checked);
}

}  // namespace
