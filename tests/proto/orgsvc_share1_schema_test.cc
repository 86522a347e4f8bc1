/*
 * Checks the protobuf schema of one group of quellora.orgsvc.v1 files in two ways: by reading
 * descriptors through reflection, and by comparing exact wire bytes and JSON of generated
 * messages. The descriptor tests walk the file table or look names up in the registry and compare
 * compact shape strings, so a renumbered, reordered or retyped field shows up as a text
 * difference. The byte tests set or parse a few fields and compare hex, which pins presence,
 * oneof, map, open enum and unknown field behaviour. Tests share no mutable state and can run in
 * any order.
 */
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "proto/support/schema.h"
#include "qo_proto/schema_files.h"
#include "quellora/orgsvc/v1/accept_organization_dpa.pb.h"
#include "quellora/orgsvc/v1/accept_organization_draft_agreements.pb.h"
#include "quellora/orgsvc/v1/accept_terms_of_service.pb.h"
#include "quellora/orgsvc/v1/assign_seat_result.pb.h"
#include "quellora/orgsvc/v1/assign_seats_request.pb.h"
#include "quellora/orgsvc/v1/assign_seats_response.pb.h"
#include "quellora/orgsvc/v1/audit_event_scope.pb.h"
#include "quellora/orgsvc/v1/audit_forwarding_policy.pb.h"
#include "quellora/orgsvc/v1/audit_forwarding_policy_type.pb.h"
#include "quellora/orgsvc/v1/audit_retention.pb.h"
#include "quellora/orgsvc/v1/auth_method.pb.h"
#include "quellora/orgsvc/v1/billing_arrangement.pb.h"
#include "quellora/orgsvc/v1/billing_interval.pb.h"
#include "quellora/orgsvc/v1/builtin_workload_identity_provider.pb.h"
#include "quellora/orgsvc/v1/builtin_workload_identity_provider_ref.pb.h"
#include "quellora/orgsvc/v1/cancel_free_downgrade_request.pb.h"
#include "quellora/orgsvc/v1/cancel_free_downgrade_response.pb.h"
#include "quellora/orgsvc/v1/cancel_org_deletion.pb.h"
#include "quellora/orgsvc/v1/cancel_scheduled_seat_decrease.pb.h"
#include "quellora/orgsvc/v1/check_domain_verification.pb.h"
#include "quellora/orgsvc/v1/checkout_offering.pb.h"
#include "quellora/orgsvc/v1/checkout_refusal.pb.h"
#include "quellora/orgsvc/v1/claim_condition.pb.h"
#include "quellora/orgsvc/v1/create_audit_forwarding_policy.pb.h"
#include "quellora/orgsvc/v1/create_billing_portal_session_request.pb.h"
#include "quellora/orgsvc/v1/create_billing_portal_session_response.pb.h"
#include "quellora/orgsvc/v1/create_idp_config.pb.h"
#include "quellora/orgsvc/v1/create_organization_draft_request.pb.h"
#include "quellora/orgsvc/v1/create_organization_draft_response.pb.h"
#include "quellora/orgsvc/v1/create_service_account.pb.h"
#include "quellora/orgsvc/v1/create_service_account_binding.pb.h"
#include "quellora/orgsvc/v1/create_workload_identity_provider.pb.h"
#include "quellora/orgsvc/v1/deactivation_reason.pb.h"
#include "quellora/orgsvc/v1/delete_audit_forwarding_policy.pb.h"
#include "quellora/orgsvc/v1/delete_idp_config.pb.h"
#include "quellora/orgsvc/v1/delete_organization_draft.pb.h"
#include "quellora/orgsvc/v1/delete_service_account.pb.h"
#include "quellora/orgsvc/v1/delete_service_account_binding.pb.h"
#include "quellora/orgsvc/v1/delete_service_account_key.pb.h"
#include "quellora/orgsvc/v1/delete_workload_identity_provider.pb.h"
#include "quellora/orgsvc/v1/domain_capture_mode.pb.h"
#include "quellora/orgsvc/v1/domain_verification.pb.h"
#include "quellora/orgsvc/v1/domain_verification_state.pb.h"
#include "quellora/orgsvc/v1/feature_not_on_plan.pb.h"
#include "quellora/orgsvc/v1/feature_trial_state.pb.h"
#include "quellora/orgsvc/v1/finalize_free_organization_draft_request.pb.h"
#include "quellora/orgsvc/v1/finalize_free_organization_draft_response.pb.h"
#include "quellora/orgsvc/v1/free_downgrade.pb.h"
#include "quellora/orgsvc/v1/free_tier_membership_taken.pb.h"
#include "quellora/orgsvc/v1/get_audit_forwarding_policy.pb.h"
#include "quellora/orgsvc/v1/get_checkout_offerings.pb.h"
#include "quellora/orgsvc/v1/get_current_dpa.pb.h"
#include "quellora/orgsvc/v1/get_current_services_agreement.pb.h"
#include "quellora/orgsvc/v1/get_free_downgrade_request.pb.h"
#include "quellora/orgsvc/v1/get_free_downgrade_response.pb.h"
#include "quellora/orgsvc/v1/get_idp_config.pb.h"
#include "quellora/orgsvc/v1/get_org_billing_arrangement.pb.h"
#include "quellora/orgsvc/v1/get_org_features.pb.h"
#include "quellora/orgsvc/v1/get_org_resource_usage_request.pb.h"
#include "quellora/orgsvc/v1/get_org_resource_usage_response.pb.h"
#include "quellora/orgsvc/v1/get_organization.pb.h"
#include "quellora/orgsvc/v1/get_organization_checkout_url_request.pb.h"
#include "quellora/orgsvc/v1/get_organization_checkout_url_response.pb.h"
#include "quellora/orgsvc/v1/get_organization_deletion_request.pb.h"
#include "quellora/orgsvc/v1/organization_resource.pb.h"
#include "quellora/orgsvc/v1/service_account_binding_issuer.pb.h"
#include "quellora/orgsvc/v1/workload_identity_provider_keys.pb.h"

namespace {

using namespace qo::prototest;
namespace pb = google::protobuf;
namespace os = quellora::orgsvc::v1;

// File names are spelled as the descriptor pool keys them, relative to the import root and with
// forward slashes. The package test prefixes use dots instead, so the two forms are not
// interchangeable.
const std::string kDir = "quellora/orgsvc/v1/";
const std::string kSigned = "quellora/requestsigning/v1/signed_request.proto";
const std::string kTimestamp = "google/protobuf/timestamp.proto";

// The files of this share with their imports, in the declared order.
const std::vector<std::pair<std::string, std::vector<std::string>>>&
ShareFiles() {
  // Turns a bare stem into a full file name: o("seat") gives "quellora/orgsvc/v1/seat.proto".
  // Files outside this directory, such as kSigned and kTimestamp, must be written out without it.
  auto o = [](const char* name) { return kDir + name + ".proto"; };
  // Built on the first call and never deleted, so no destructor runs at exit. The first call comes
  // from inside a test, when kDir and the other namespace-scope strings are already initialised.
  static const auto* files = new std::vector<
      std::pair<std::string, std::vector<std::string>>>{
      {o("billing_interval"), {}},
      {o("deactivation_reason"), {}},
      {o("feature_trial_state"), {}},
      {o("get_organization"), {o("organization_resource"), kSigned}},
      {o("get_org_features"),
       {o("audit_retention"), o("seat"), o("seat_catalog_entry"), kSigned}},
      {o("feature_not_on_plan"), {}},
      {o("get_org_resource_usage_request"), {}},
      {o("get_org_resource_usage_response"),
       {o("plan_compliance_status"), o("resource_usage")}},
      {o("get_organization_deletion_request"),
       {o("organization_deletion_request")}},
      {o("cancel_org_deletion"), {}},
      {o("get_current_dpa"), {}},
      {o("get_current_services_agreement"), {}},
      {o("accept_organization_dpa"), {o("organization_agreement"), kSigned}},
      {o("accept_organization_draft_agreements"), {kSigned}},
      {o("accept_terms_of_service"), {o("terms_of_service_status")}},
      {o("create_organization_draft_request"),
       {o("organization_category"), kSigned}},
      {o("create_organization_draft_response"), {}},
      {o("delete_organization_draft"), {kSigned}},
      {o("finalize_free_organization_draft_request"), {kSigned}},
      {o("finalize_free_organization_draft_response"), {}},
      {o("free_tier_membership_taken"), {}},
      {o("billing_arrangement"), {kTimestamp}},
      {o("get_org_billing_arrangement"), {o("billing_arrangement")}},
      {o("create_billing_portal_session_request"), {kSigned}},
      {o("create_billing_portal_session_response"), {}},
      {o("checkout_offering"), {o("price_option"), o("seat_price_offering")}},
      {o("get_checkout_offerings"), {o("checkout_offering")}},
      {o("get_organization_checkout_url_request"),
       {o("billing_interval"), o("seat"), kSigned}},
      {o("get_organization_checkout_url_response"), {}},
      {o("checkout_refusal"), {kTimestamp, o("seat")}},
      {o("free_downgrade"), {kTimestamp, o("seat")}},
      {o("get_free_downgrade_request"), {}},
      {o("get_free_downgrade_response"), {o("free_downgrade")}},
      {o("cancel_free_downgrade_request"), {kSigned}},
      {o("cancel_free_downgrade_response"), {o("billing_arrangement")}},
      {o("assign_seats_request"), {o("seat")}},
      {o("assign_seat_result"), {}},
      {o("assign_seats_response"),
       {o("assign_seat_result"), o("member_change_warning")}},
      {o("cancel_scheduled_seat_decrease"), {o("seat")}},
      {o("audit_event_scope"), {}},
      {o("audit_forwarding_policy_type"), {}},
      {o("audit_forwarding_policy"),
       {kTimestamp, o("audit_event_scope"), o("audit_forwarding_policy_type")}},
      {o("audit_retention"), {}},
      {o("create_audit_forwarding_policy"),
       {o("audit_event_scope"), o("audit_forwarding_policy"), kSigned}},
      {o("get_audit_forwarding_policy"),
       {o("audit_forwarding_policy"), kSigned}},
      {o("delete_audit_forwarding_policy"), {kSigned}},
      {o("builtin_workload_identity_provider"), {}},
      {o("builtin_workload_identity_provider_ref"), {}},
      {o("claim_condition"), {}},
      {o("create_service_account"), {o("service_account"), kSigned}},
      {o("delete_service_account"), {kSigned}},
      {o("delete_service_account_key"), {kSigned}},
      {o("create_service_account_binding"),
       {o("claim_condition"), o("service_account_binding"),
        o("service_account_binding_issuer"), kSigned}},
      {o("delete_service_account_binding"), {kSigned}},
      {o("create_workload_identity_provider"),
       {o("workload_identity_provider"), o("workload_identity_provider_keys"),
        kSigned}},
      {o("delete_workload_identity_provider"), {kSigned}},
      {o("auth_method"), {}},
      {o("domain_capture_mode"), {}},
      {o("domain_verification_state"), {}},
      {o("domain_verification"),
       {kTimestamp, o("domain_capture_mode"), o("domain_verification_state")}},
      {o("check_domain_verification"), {o("domain_verification"), kSigned}},
      {o("create_idp_config"),
       {o("idp_config"), o("idp_protocol_input"), kSigned}},
      {o("get_idp_config"), {o("idp_config"), kSigned}},
      {o("delete_idp_config"), {kSigned}},
  };
  // Hands out a reference to the one shared table, so callers may keep references to its entries
  // for the life of the process.
  return *files;
}

// Running totals over all files of the table. Messages declared at file level, messages declared
// inside others and generated map entries are kept apart, because a map field adds a nested type
// that nobody wrote in the .proto file. Enums are one total, whatever their depth.
struct ShareCounts {
  int top = 0;
  int nested = 0;
  int map_entries = 0;
  int enums = 0;
};

// Adds what lies inside `message`, at any depth, but not the message itself; the caller counts
// that one as top level. For GetOrgFeaturesResponse it adds two to map_entries, one for
// seat_features and one for package_features.
void CountInto(const pb::Descriptor* message, ShareCounts& counts) {
  // Takes only the enums declared directly in this message. File-level enums are added by the
  // caller and deeper ones by the recursion, so no enum is counted twice.
  counts.enums += message->enum_type_count();
  for (int i = 0; i < message->nested_type_count(); ++i) {
    const pb::Descriptor* nested = message->nested_type(i);
    // protobuf sets this option on the entry type it synthesises for a map field, which is how
    // such a type is told from a handwritten nested message.
    if (nested->options().map_entry()) {
      ++counts.map_entries;
    } else {
      ++counts.nested;
    }
    // Map entries are descended into as well, which adds nothing, since a synthesised entry holds
    // just a key and a value field and declares no types.
    CountInto(nested, counts);
  }
}

// Lists the file-level messages in declaration order. An unknown file gives one marker string that
// cannot be a message name, so the caller's comparison fails with a readable text instead of a
// null dereference.
std::vector<std::string> MessageNames(const std::string& file) {
  std::vector<std::string> names;
  const pb::FileDescriptor* descriptor =
      ::qo::proto::Pool()->FindFileByName(file);
  if (descriptor == nullptr) return {"<no such file>"};
  for (int i = 0; i < descriptor->message_type_count(); ++i) {
    names.push_back(descriptor->message_type(i)->name());
  }
  return names;
}

// Lists the directly nested types in declaration order, generated map entries included. Like
// MessageNames, it reports an unknown name through a marker value, so callers need no null check
// of their own.
std::vector<std::string> NestedNames(std::string_view message) {
  std::vector<std::string> names;
  const pb::Descriptor* descriptor = FindMessage(message);
  if (descriptor == nullptr) return {"<no such message>"};
  for (int i = 0; i < descriptor->nested_type_count(); ++i) {
    names.push_back(descriptor->nested_type(i)->name());
  }
  return names;
}

// Parses `hex` into `message`, expecting success, and returns the bytes that
// the message writes back.
std::string RoundTrip(pb::Message& message, std::string_view hex) {
  // ParseFromString clears the message first, so one object can serve several calls without old
  // fields leaking in. The check is EXPECT rather than ASSERT because ASSERT needs a function
  // returning void. Afterwards the message still holds the parsed state, and callers inspect it.
  EXPECT_TRUE(message.ParseFromString(Unhex(hex))) << hex;
  return Hex(message.SerializeAsString());
}

// Ties the file table to the registry: each file must have the listed imports in the listed order,
// and the totals must match. A message, map or enum added to one of these files changes a total
// even if no other test mentions it.
TEST(OrgSvcShare1Schema, FilesImportsAndCounts) {
  ShareCounts counts;
  for (const auto& [file, imports] : ShareFiles()) {
    EXPECT_EQ(Imports(file), imports) << file;
    const pb::FileDescriptor* descriptor =
        ::qo::proto::Pool()->FindFileByName(file);
    // Must be fatal, because the lines below dereference the descriptor.
    ASSERT_NE(descriptor, nullptr) << file;
    EXPECT_EQ(descriptor->package(), "quellora.orgsvc.v1");
    EXPECT_EQ(descriptor->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    // A size of zero means that no file option is set at all, so adding something like a language
    // package option fails here.
    EXPECT_EQ(descriptor->options().ByteSizeLong(), 0u) << file;
    // The service that the Procedures test looks up is therefore declared in a file outside this
    // table.
    EXPECT_EQ(descriptor->service_count(), 0) << file;
    counts.top += descriptor->message_type_count();
    counts.enums += descriptor->enum_type_count();
    // The file's own messages were added to `top` just above; this loop goes below them, where
    // CountInto fills nested, map_entries and enums.
    for (int i = 0; i < descriptor->message_type_count(); ++i) {
      CountInto(descriptor->message_type(i), counts);
    }
  }
  // Adding a file to the table means raising this number and the totals below in the same change.
  EXPECT_EQ(ShareFiles().size(), 64u);
  EXPECT_EQ(counts.top, 92);
  EXPECT_EQ(counts.nested, 53);
  // These four are the entry types that kEntries lists in the shapes test: two in
  // GetOrgFeaturesResponse, one for provider params and one for binding claims.
  EXPECT_EQ(counts.map_entries, 4);
  // Eight file-level enums plus FreeDowngradePreview.Availability, the same nine that the Enums
  // test spells out.
  EXPECT_EQ(counts.enums, 9);

  // Both lists are compared in order, so moving a message within its file fails the test although
  // the wire format would be unchanged.
  EXPECT_EQ(MessageNames(kDir + "free_downgrade.proto"),
            (std::vector<std::string>{
                "FreeDowngradePreview", "FreeDowngradeBlocker",
                "FreeDowngradeChanges", "FreeDowngradeRefusal"}));
  EXPECT_EQ(
      MessageNames(kDir + "audit_forwarding_policy.proto"),
      (std::vector<std::string>{"AuditForwardingPolicy", "SlackConfig",
                                "EmailConfig", "SyslogConfig", "SlackAppConfig",
                                "SlackWriteConfig", "SyslogWriteConfig"}));
}

// Pins the value names and numbers of the enums. Numbers are what travel in binary messages and
// names are what JSON uses, so a change to either affects data already exchanged.
TEST(OrgSvcShare1Schema, Enums) {
  // Each shape is NAME=number pairs separated by a space. AUDIT_FORWARDING_POLICY_TYPE jumps from
  // 2 to 5: 3 and 4 have no name, and the audit test below shows how a received 3 behaves.
  const std::pair<const char*, const char*> kEnums[] = {
      {"BillingInterval",
       "BILLING_INTERVAL_UNSPECIFIED=0 BILLING_INTERVAL_MONTHLY=1 "
       "BILLING_INTERVAL_YEARLY=2"},
      {"DeactivationReason",
       "DEACTIVATION_REASON_UNSPECIFIED=0 DEACTIVATION_REASON_LATE_PAYMENT=1 "
       "DEACTIVATION_REASON_CONTRACT_ENDED=2 "
       "DEACTIVATION_REASON_ADMIN_SCHEDULED=3 "
       "DEACTIVATION_REASON_OWNER_REQUESTED=4 DEACTIVATION_REASON_MANUAL=5 "
       "DEACTIVATION_REASON_PAYMENT_DISPUTED=6 DEACTIVATION_REASON_LEGACY=7 "
       "DEACTIVATION_REASON_BREACH_OF_CONTRACT=8"},
      {"FeatureTrialState",
       "FEATURE_TRIAL_STATE_UNSPECIFIED=0 FEATURE_TRIAL_STATE_AVAILABLE=1 "
       "FEATURE_TRIAL_STATE_ACTIVE=2 FEATURE_TRIAL_STATE_ENDED=3"},
      {"FreeDowngradePreview.Availability",
       "AVAILABILITY_UNSPECIFIED=0 AVAILABILITY_AVAILABLE=1 "
       "AVAILABILITY_NO_FREE_OFFERING=2 AVAILABILITY_ALREADY_FREE=3 "
       "AVAILABILITY_ALREADY_SCHEDULED=4 AVAILABILITY_WRONG_STATE=5 "
       "AVAILABILITY_NOT_SUBSCRIBED=6"},
      {"AuditEventScope",
       "AUDIT_EVENT_SCOPE_UNSPECIFIED=0 AUDIT_EVENT_SCOPE_TEAM=1 "
       "AUDIT_EVENT_SCOPE_ORG=2 AUDIT_EVENT_SCOPE_STEPAUTH=3"},
      {"AuditForwardingPolicyType",
       "AUDIT_FORWARDING_POLICY_TYPE_UNSPECIFIED=0 "
       "AUDIT_FORWARDING_POLICY_TYPE_SLACK=1 "
       "AUDIT_FORWARDING_POLICY_TYPE_SYSLOG=2 "
       "AUDIT_FORWARDING_POLICY_TYPE_EMAIL=5 "
       "AUDIT_FORWARDING_POLICY_TYPE_SLACK_APP=6"},
      {"AuthMethod",
       "AUTH_METHOD_UNSPECIFIED=0 AUTH_METHOD_OIDC=1 AUTH_METHOD_SAML2=2"},
      {"DomainCaptureMode",
       "DOMAIN_CAPTURE_MODE_UNSPECIFIED=0 DOMAIN_CAPTURE_MODE_NONE=1 "
       "DOMAIN_CAPTURE_MODE_SOFT=2 DOMAIN_CAPTURE_MODE_HARD=3"},
      {"DomainVerificationState",
       "DOMAIN_VERIFICATION_STATE_UNSPECIFIED=0 "
       "DOMAIN_VERIFICATION_STATE_PENDING=1 "
       "DOMAIN_VERIFICATION_STATE_VERIFIED=2 "
       "DOMAIN_VERIFICATION_STATE_SUPERSEDED=3"},
  };
  for (const auto& [name, shape] : kEnums) {
    const std::string full = std::string("quellora.orgsvc.v1.") + name;
    EXPECT_EQ(EnumShape(full), shape) << name;
    // EnumShape has already been compared as text; the descriptor is fetched separately for
    // properties that are checked outside that text.
    const pb::EnumDescriptor* descriptor = FindEnum(full);
    ASSERT_NE(descriptor, nullptr);
    // Rules out enum options such as allow_alias or deprecated.
    EXPECT_EQ(descriptor->options().ByteSizeLong(), 0u) << name;
    // Unused numbers stay plain gaps. For AuditForwardingPolicyType this means that 3 and 4 are
    // neither named nor reserved.
    EXPECT_EQ(descriptor->reserved_range_count(), 0) << name;
  }
}

// Covers messages whose numbering is easy to disturb: gaps, reserved numbers and names, oneofs,
// and fields declared out of number order.
TEST(OrgSvcShare1Schema, ShapesWithGapsReservationsAndOrder) {
  // A shape lists fields in declaration order as type, name=number and, where it applies, the
  // oneof, then the reserved numbers and names. In CreateServiceAccountBindingRequest.Base,
  // issuer=9 stands before name=4, so the text follows the source order and not the numbers.
  // Message names are relative to the package, and nested ones use a dot.
  const std::pair<const char*, const char*> kShapes[] = {
      {"GetOrgFeaturesResponse",
       "bool audit_forwarding_enabled=2; optional uint32 "
       "audit_retention_months=3; bool cluster_issuance_enabled=4; "
       "quellora.orgsvc.v1.Seat caller_seat=5; repeated "
       "quellora.orgsvc.v1.GetOrgFeaturesResponse.SeatFeaturesEntry "
       "seat_features=6; repeated quellora.orgsvc.v1.SeatCatalogEntry "
       "seat_catalog=7; quellora.orgsvc.v1.AuditRetention audit_retention=8; "
       "repeated quellora.orgsvc.v1.GetOrgFeaturesResponse."
       "PackageFeaturesEntry package_features=9; reserved 1"},
      {"BillingArrangement",
       "google.protobuf.Timestamp created_at=1; google.protobuf.Timestamp "
       "updated_at=2; quellora.orgsvc.v1.BillingArrangement.Stripe "
       "stripe=10 oneof kind; quellora.orgsvc.v1.BillingArrangement.Manual "
       "manual=11 oneof kind; quellora.orgsvc.v1.BillingArrangement.None "
       "none=12 oneof kind; quellora.orgsvc.v1.BillingArrangement.Free "
       "free=13 oneof kind"},
      {"CheckoutOffering",
       "string slot=1; string plan_name=2; repeated "
       "quellora.orgsvc.v1.SeatPriceOffering seat_prices=8; bool free=9; "
       "int64 member_limit=10; repeated quellora.orgsvc.v1.PriceOption "
       "options=11; reserved 3 4 5 6 7 amount_cents currency interval "
       "interval_count trial_days"},
      {"GetOrganizationCheckoutURLRequest.Base",
       "string draft_id=1 oneof target; string organization_id=3 oneof "
       "target; quellora.orgsvc.v1.GetOrganizationCheckoutURLRequest."
       "DraftSeats draft_seats=4; quellora.orgsvc.v1.BillingInterval "
       "billing_interval=5; repeated quellora.orgsvc.v1."
       "GetOrganizationCheckoutURLRequest.MemberSeat member_seats=6; bool "
       "confirm=7"},
      {"AssignSeatsRequest",
       "string org_qor=1; string reason=2; bool confirm=3; repeated "
       "quellora.orgsvc.v1.AssignSeatsRequest.Assignment assignments=10"},
      {"AuditForwardingPolicy",
       "string policy_id=1; string org_uri=2; string name=3; "
       "quellora.orgsvc.v1.AuditForwardingPolicyType type=4; bool enabled=5; "
       "quellora.orgsvc.v1.SlackConfig slack=10 oneof config; "
       "quellora.orgsvc.v1.SyslogConfig syslog=11 oneof config; "
       "quellora.orgsvc.v1.EmailConfig email=14 oneof config; "
       "quellora.orgsvc.v1.SlackAppConfig slack_app=15 oneof config; "
       "google.protobuf.Timestamp created_at=20; google.protobuf.Timestamp "
       "updated_at=21; repeated quellora.orgsvc.v1.AuditEventScope "
       "event_scopes=22"},
      {"CreateAuditForwardingPolicyRequest.Base",
       "string organization_id=1; string name=2; bool enabled=3; "
       "quellora.orgsvc.v1.SlackWriteConfig slack=10 oneof config; "
       "quellora.orgsvc.v1.SyslogWriteConfig syslog=11 oneof config; "
       "quellora.orgsvc.v1.EmailConfig email=14 oneof config; "
       "quellora.orgsvc.v1.SlackAppConfig slack_app=15 oneof config; "
       "repeated quellora.orgsvc.v1.AuditEventScope event_scopes=24"},
      {"AuditRetention",
       "uint32 days=1 oneof window; uint32 weeks=2 oneof window; uint32 "
       "months=3 oneof window; uint32 years=4 oneof window; "
       "quellora.orgsvc.v1.AuditRetention.Unlimited unlimited=5 oneof "
       "window"},
      {"ClaimCondition",
       "string exact=1 oneof union; string prefix=2 oneof union; string "
       "match_regexp=3 oneof union"},
      {"BuiltinWorkloadIdentityProviderRef",
       "string id=1; repeated quellora.orgsvc.v1."
       "BuiltinWorkloadIdentityProviderRef.ParamsEntry params=2"},
      {"CreateServiceAccountBindingRequest.Base",
       "string organization_id=1; string service_account_id=2; "
       "quellora.orgsvc.v1.ServiceAccountBindingIssuer issuer=9; string "
       "name=4; quellora.orgsvc.v1.ClaimCondition subject=10; repeated "
       "quellora.orgsvc.v1.CreateServiceAccountBindingRequest.Base."
       "ClaimsEntry claims=11; reserved 3 5 6 7 8"},
      {"CreateWorkloadIdentityProviderRequest.Base",
       "string organization_id=1; string name=2; string issuer=3; "
       "quellora.orgsvc.v1.WorkloadIdentityProviderKeys keys=8; string "
       "audience=6; reserved 4 5 7"},
      {"CreateIDPConfigRequest.Base",
       "string organization_id=1; string pool_qor=2; string name=3; string "
       "description=4; repeated string domains=5; bool active=11; "
       "quellora.orgsvc.v1.IDPProtocolInput protocol=12; reserved 6 7 8 9 "
       "10"},
      {"DomainVerification",
       "string domain=1; quellora.orgsvc.v1.DomainVerificationState state=2; "
       "quellora.orgsvc.v1.DomainCaptureMode capture_mode=3; string "
       "dns_record_name=4; string dns_record_value=5; "
       "google.protobuf.Timestamp created_at=6; google.protobuf.Timestamp "
       "updated_at=7"},
      {"AssignSeatResult.TeamConfirmationRequired",
       "repeated bytes team_ids=1"},
      {"FreeDowngradeChanges.SlotMove",
       "quellora.orgsvc.v1.Seat from=1; int64 count=2"},
  };
  // A mismatch is not fatal, so one run reports each shape that differs, with its name.
  for (const auto& [name, shape] : kShapes) {
    EXPECT_EQ(Shape(std::string("quellora.orgsvc.v1.") + name), shape) << name;
  }

  // The one deprecation of the share, and the map entries' shapes.
  const pb::Descriptor* features =
      FindMessage("quellora.orgsvc.v1.GetOrgFeaturesResponse");
  // Fatal because the field lookups below go through this pointer.
  ASSERT_NE(features, nullptr);
  EXPECT_TRUE(features->FindFieldByName("audit_retention_months")
                  ->options()
                  .deprecated());
  // A proto3 `optional` scalar is held in a synthetic oneof named after the field with a leading
  // underscore. Without `optional` the field would have no containing oneof, so this pins explicit
  // presence, on which the "18 00" check in the features test relies.
  EXPECT_EQ(features->FindFieldByName("audit_retention_months")
                ->containing_oneof()
                ->name(),
            "_audit_retention_months");
  // Protobuf gives each map entry the key as field 1 and the value as field 2. The map bytes in
  // later tests, such as "0a 01 61 10 01" for "a" -> true, follow from these shapes.
  const std::pair<const char*, const char*> kEntries[] = {
      {"GetOrgFeaturesResponse.SeatFeaturesEntry",
       "string key=1; bool value=2"},
      {"GetOrgFeaturesResponse.PackageFeaturesEntry",
       "string key=1; bool value=2"},
      {"BuiltinWorkloadIdentityProviderRef.ParamsEntry",
       "string key=1; string value=2"},
      {"CreateServiceAccountBindingRequest.Base.ClaimsEntry",
       "string key=1; quellora.orgsvc.v1.ClaimCondition value=2"},
  };
  for (const auto& [name, shape] : kEntries) {
    const std::string full = std::string("quellora.orgsvc.v1.") + name;
    EXPECT_EQ(Shape(full), shape) << name;
    // Checked before the option is read, since the next line dereferences the result of the same
    // lookup.
    ASSERT_NE(FindMessage(full), nullptr) << name;
    // Separates a real map field from a handwritten message that happens to have the same key and
    // value fields.
    EXPECT_TRUE(FindMessage(full)->options().map_entry()) << name;
  }

  // Nested declaration order where it is fixed.
  using Names = std::vector<std::string>;
  // The synthesised entries appear in the order of their map fields: seat_features before
  // package_features.
  EXPECT_EQ(NestedNames("quellora.orgsvc.v1.GetOrgFeaturesResponse"),
            (Names{"SeatFeaturesEntry", "PackageFeaturesEntry"}));
  // Five nested types but four members in the `kind` oneof: FreeDowngrade is declared here without
  // being a kind of its own.
  EXPECT_EQ(NestedNames("quellora.orgsvc.v1.BillingArrangement"),
            (Names{"Stripe", "Manual", "None", "Free", "FreeDowngrade"}));
  EXPECT_EQ(NestedNames("quellora.orgsvc.v1.GetOrganizationCheckoutURLRequest"),
            (Names{"Base", "DraftSeats", "MemberSeat"}));
  EXPECT_EQ(NestedNames("quellora.orgsvc.v1.CheckoutRefusal"),
            (Names{"AlreadyOnStripe", "ManualBilling", "PrivatePackage",
                   "WindowClosed", "SeatNotSold"}));
  EXPECT_EQ(NestedNames("quellora.orgsvc.v1.FreeDowngradeBlocker"),
            (Names{"MemberLimit", "MemberInOtherFreeOrg", "NoOwnerWithoutSSO",
                   "ResourceLimit"}));
  EXPECT_EQ(NestedNames("quellora.orgsvc.v1.FreeDowngradeChanges"),
            (Names{"SlotMove", "Member"}));
  EXPECT_EQ(NestedNames("quellora.orgsvc.v1.AssignSeatResult"),
            (Names{"Applied", "Unchanged", "SeatMaximumReached", "NotAMember",
                   "SeatNotAssignable", "TeamConfirmationRequired"}));
}

// Request messages keep their parameters in a nested Base. These checks fix whether a signing
// envelope comes before it and which number Base therefore has.
TEST(OrgSvcShare1Schema, RequestShapes) {
  // Signed shape: the envelope first as field 1, the nested Base as field 2.
  const char* kSignedRequests[] = {
      "GetOrganizationRequest",
      "GetOrgFeaturesRequest",
      "AcceptOrganizationDPARequest",
      "AcceptOrganizationDraftAgreementsRequest",
      "CreateOrganizationDraftRequest",
      "DeleteOrganizationDraftRequest",
      "FinalizeFreeOrganizationDraftRequest",
      "CreateBillingPortalSessionRequest",
      "GetOrganizationCheckoutURLRequest",
      "CancelFreeDowngradeRequest",
      "CreateAuditForwardingPolicyRequest",
      "GetAuditForwardingPolicyRequest",
      "DeleteAuditForwardingPolicyRequest",
      "CreateServiceAccountRequest",
      "DeleteServiceAccountRequest",
      "DeleteServiceAccountKeyRequest",
      "CreateServiceAccountBindingRequest",
      "DeleteServiceAccountBindingRequest",
      "CreateWorkloadIdentityProviderRequest",
      "DeleteWorkloadIdentityProviderRequest",
      "CheckDomainVerificationRequest",
      "CreateIDPConfigRequest",
      "GetIDPConfigRequest",
      "DeleteIDPConfigRequest",
  };
  // The names correspond to the files in ShareFiles that import kSigned. A new signed request
  // belongs in both lists.
  for (const char* name : kSignedRequests) {
    const std::string full = std::string("quellora.orgsvc.v1.") + name;
    // The expected text is built from the name. GetOrganizationRequest must read
    // "quellora.requestsigning.v1.SignedRequest signed=1;
    // quellora.orgsvc.v1.GetOrganizationRequest.Base base=2", so any third field fails.
    EXPECT_EQ(Shape(full),
              "quellora.requestsigning.v1.SignedRequest signed=1; " + full +
                  ".Base base=2")
        << name;
  }
  // These requests carry no envelope, so Base takes number 1. Adding signing later in the usual
  // layout would move Base to 2 and change how existing bytes are read.
  for (const char* name :
       {"GetOrgBillingArrangementRequest", "GetFreeDowngradeRequest"}) {
    const std::string full = std::string("quellora.orgsvc.v1.") + name;
    EXPECT_EQ(Shape(full), full + ".Base base=1") << name;
  }
  // Full parameter lists for a sample of the Base messages. Others, such as the checkout and audit
  // policy ones, are pinned in kShapes.
  const std::pair<const char*, const char*> kBases[] = {
      {"GetOrganizationRequest.Base", "string organization_id=1"},
      {"AcceptOrganizationDraftAgreementsRequest.Base",
       "string draft_qor=1; string accepted_dpa_version=2; string "
       "accepted_services_agreement_version=3"},
      {"CreateOrganizationDraftRequest.Base",
       "string name=1; quellora.orgsvc.v1.OrganizationCategory category=2; "
       "string accepted_dpa_version=3; string "
       "accepted_services_agreement_version=4"},
      {"GetFreeDowngradeRequest.Base",
       "string organization_id=1; bool full_report=2"},
      {"DeleteServiceAccountKeyRequest.Base",
       "string organization_id=1; string service_account_id=2; string "
       "key_id=3"},
      {"GetIDPConfigRequest.Base",
       "string organization_id=1; string idp_qor=2"},
  };
  for (const auto& [name, shape] : kBases) {
    EXPECT_EQ(Shape(std::string("quellora.orgsvc.v1.") + name), shape) << name;
  }
}

// Pins what is left out of the bytes: messages without fields, enum fields holding zero, and a
// submessage that was never set.
TEST(OrgSvcShare1Schema, EmptyMessagesAndImplicitZeros) {
  os::CancelOrgDeletionResponse cancel_deletion;
  os::GetCurrentDPARequest current_dpa;
  os::GetCurrentServicesAgreementRequest current_agreement;
  os::AcceptOrganizationDraftAgreementsResponse draft_agreements;
  os::DeleteOrganizationDraftResponse delete_draft;
  os::GetCheckoutOfferingsRequest offerings;
  os::CancelScheduledSeatDecreaseResponse cancel_decrease;
  os::DeleteAuditForwardingPolicyResponse delete_policy;
  os::DeleteServiceAccountResponse delete_account;
  os::DeleteServiceAccountKeyResponse delete_key;
  os::DeleteServiceAccountBindingResponse delete_binding;
  os::DeleteWorkloadIdentityProviderResponse delete_provider;
  os::DeleteIDPConfigResponse delete_idp;
  // Pointers to the base class let one loop treat all the types alike. They point at the locals
  // above, which outlive the loop.
  pb::Message* empties[] = {
      &cancel_deletion, &current_dpa, &current_agreement, &draft_agreements,
      &delete_draft,    &offerings,   &cancel_decrease,   &delete_policy,
      &delete_account,  &delete_key,  &delete_binding,    &delete_provider,
      &delete_idp};
  for (pb::Message* message : empties) {
    // Looks at the descriptor, so it fails as soon as a field is declared. The byte check below
    // would not notice, because an unset field is not written either.
    EXPECT_EQ(message->GetDescriptor()->field_count(), 0)
        << message->GetTypeName();
    EXPECT_EQ(message->SerializeAsString(), "") << message->GetTypeName();
    // Empty input is a valid encoding of a message without required fields, and proto3 has none.
    EXPECT_TRUE(message->ParseFromString("")) << message->GetTypeName();
  }

  // Zero enum values are not written.
  os::CreateOrganizationDraftRequest::Base draft;
  draft.set_name("a");
  // The cast selects the zero value by number. Category is field 2, so writing it would have added
  // "10 00" to the bytes below.
  draft.set_category(static_cast<os::OrganizationCategory>(0));
  // 0a is field 1 with wire type 2 (1 * 8 + 2), 01 is the length and 61 is "a".
  EXPECT_EQ(Hex(draft.SerializeAsString()), "0a 01 61");
  os::GetOrganizationCheckoutURLRequest::Base checkout;
  checkout.set_billing_interval(os::BILLING_INTERVAL_UNSPECIFIED);
  EXPECT_EQ(Hex(checkout.SerializeAsString()), "");
  checkout.set_billing_interval(os::BILLING_INTERVAL_YEARLY);
  // 28 is field 5 as a varint (5 * 8 + 0) and 02 is YEARLY. Together with the empty result above
  // it shows that an UNSPECIFIED interval cannot be told from an unset one.
  EXPECT_EQ(Hex(checkout.SerializeAsString()), "28 02");

  // A request without its Base is valid and reads every parameter as default.
  os::CreateOrganizationDraftRequest request;
  ASSERT_TRUE(request.ParseFromString(""));
  EXPECT_FALSE(request.has_base());
  // Reading an absent submessage returns its default instance and does not create it, which is why
  // the request still serialises to nothing on the next line.
  EXPECT_EQ(request.base().name(), "");
  EXPECT_EQ(Hex(request.SerializeAsString()), "");
  // The mutable accessor does create the submessage. An empty Base is then written as field 2 with
  // length 0, so "no Base" and "empty Base" differ on the wire.
  request.mutable_base();
  EXPECT_EQ(Hex(request.SerializeAsString()), "12 00");
}

// Covers the field kinds of GetOrgFeaturesResponse that a reader can easily get wrong: an optional
// scalar, a retired number and two maps.
TEST(OrgSvcShare1Schema, FeaturesPresenceMapsAndReservedNumber) {
  os::GetOrgFeaturesResponse features;
  EXPECT_EQ(Hex(features.SerializeAsString()), "");
  // The field has explicit presence, so a zero is written: 18 is field 3 as a varint, followed by
  // 00. A plain uint32 would have produced no bytes.
  features.set_audit_retention_months(0);
  EXPECT_EQ(Hex(features.SerializeAsString()), "18 00");
  os::GetOrgFeaturesResponse read;
  ASSERT_TRUE(read.ParseFromString(Unhex("18 00")));
  EXPECT_TRUE(read.has_audit_retention_months());
  // Parsing replaces the old content, so the presence seen a moment ago is gone and does not carry
  // over.
  ASSERT_TRUE(read.ParseFromString(""));
  EXPECT_FALSE(read.has_audit_retention_months());

  // Number 1 is reserved: it stays an unknown field and is written back.
  EXPECT_EQ(RoundTrip(read, "08 01"), "08 01");
  EXPECT_EQ(read.GetReflection()->GetUnknownFields(read).field_count(), 1);
  // audit_forwarding_enabled is field 2, so the value sent under the retired number 1 must not
  // show up in it.
  EXPECT_FALSE(read.audit_forwarding_enabled());

  // Repeated map keys: the last wins; an empty entry is "" -> false.
  ASSERT_TRUE(read.ParseFromString(
      Unhex("32 05 0a 01 61 10 01 32 05 0a 01 61 10 00 32 00")));
  // 32 is field 6 with a length. The input holds "a" -> true, then "a" -> false, then an entry of
  // length 0, in which key and value both fall back to their defaults. That leaves two keys.
  ASSERT_EQ(read.seat_features().size(), 2u);
  EXPECT_FALSE(read.seat_features().at("a"));
  EXPECT_FALSE(read.seat_features().at(""));
  os::GetOrgFeaturesResponse packages;
  (*packages.mutable_package_features())["x"] = true;
  // 4a is field 9 with a length, then 05 bytes of entry: 0a 01 78 for the key "x" and 10 01 for
  // true. One key is used on purpose of a stable result, since the serialisation order of several
  // map keys is not guaranteed.
  EXPECT_EQ(Hex(packages.SerializeAsString()), "4a 05 0a 01 78 10 01");
  EXPECT_EQ(Json(packages), "{\"packageFeatures\":{\"x\":true}}");
}

// Shows that bytes carry no message type: the caller must know from the procedure which response
// it is decoding.
TEST(OrgSvcShare1Schema, AgreementsDecodeByProcedureAndNeedUtf8) {
  os::GetCurrentDPAResponse dpa;
  dpa.set_version("v2");
  dpa.set_markdown("# DPA");
  const std::string bytes = dpa.SerializeAsString();
  // Field 1 has length 2 and holds "v2"; field 2 has length 5 and holds "# DPA".
  EXPECT_EQ(Hex(bytes), "0a 02 76 32 12 05 23 20 44 50 41");
  os::GetCurrentServicesAgreementResponse agreement;
  // This works because both responses use number 1 for version and 2 for markdown. Renumbering
  // either one alone would break the equality.
  ASSERT_TRUE(agreement.ParseFromString(bytes));
  EXPECT_EQ(agreement.version(), "v2");
  EXPECT_EQ(agreement.markdown(), "# DPA");
  EXPECT_NE(dpa.GetDescriptor()->full_name(),
            agreement.GetDescriptor()->full_name());
  // The byte ff never occurs in UTF-8, and proto3 string fields are validated while parsing, so
  // the whole parse fails.
  EXPECT_FALSE(dpa.ParseFromString(Unhex("12 01 ff")));

  os::AcceptOrganizationDPARequest accept;
  accept.mutable_base()->set_accepted_dpa_version("3");
  // The outer 12 03 is Base as field 2 with three bytes; the inner 12 01 33 is
  // accepted_dpa_version, also field 2, holding "3".
  EXPECT_EQ(Hex(accept.SerializeAsString()), "12 03 12 01 33");
}

// The `kind` members can be empty messages, so which member is present is itself the information.
// The test pins that it survives writing and reading.
TEST(OrgSvcShare1Schema, BillingArrangementKinds) {
  os::BillingArrangement arrangement;
  EXPECT_EQ(Hex(arrangement.SerializeAsString()), "");
  // No kind at all is a legal state with its own case value, distinct from the member called
  // `none`.
  EXPECT_EQ(arrangement.kind_case(), os::BillingArrangement::KIND_NOT_SET);
  arrangement.mutable_none();
  // None is field 12, so the tag is 12 * 8 + 2 = 98, hex 62, and length 0 follows.
  EXPECT_EQ(Hex(arrangement.SerializeAsString()), "62 00");
  arrangement.mutable_free();
  // Members of a oneof exclude each other: creating `free` destroyed `none`, so just tag 6a (13 *
  // 8 + 2) remains.
  EXPECT_FALSE(arrangement.has_none());
  EXPECT_EQ(Hex(arrangement.SerializeAsString()), "6a 00");

  os::BillingArrangement read;
  EXPECT_EQ(RoundTrip(read, "62 00"), "62 00");
  EXPECT_EQ(read.kind_case(), os::BillingArrangement::kNone);
  // When the input holds two members, the parser keeps the last one, and the earlier one is not
  // written back.
  EXPECT_EQ(RoundTrip(read, "62 00 6a 00"), "6a 00");
  EXPECT_EQ(read.kind_case(), os::BillingArrangement::kFree);

  os::BillingArrangement::Stripe stripe;
  EXPECT_EQ(Hex(stripe.SerializeAsString()), "");
  // free_downgrade is a submessage in field 3, so its mere presence is recorded as 1a 00 even when
  // nothing in it is set.
  stripe.mutable_free_downgrade();
  EXPECT_EQ(Hex(stripe.SerializeAsString()), "1a 00");
  ASSERT_TRUE(stripe.ParseFromString(Unhex("1a 00")));
  EXPECT_TRUE(stripe.has_free_downgrade());
  ASSERT_TRUE(stripe.ParseFromString(""));
  EXPECT_FALSE(stripe.has_free_downgrade());

  arrangement.mutable_created_at()->set_seconds(1);
  // Setting `stripe` also drops the `free` member left over from above, so no 6a appears in the
  // bytes. Tag 52 is field 10 with a length (10 * 8 + 2), holding the three bytes of
  // subscription_id "s".
  arrangement.mutable_stripe()->set_subscription_id("s");
  EXPECT_EQ(Hex(arrangement.SerializeAsString()), "0a 02 08 01 52 03 0a 01 73");
  // JSON uses lowerCamelCase names, writes a Timestamp as an RFC 3339 string and puts the chosen
  // oneof member directly in the object, with no `kind` key.
  EXPECT_EQ(Json(arrangement),
            "{\"createdAt\":\"1970-01-01T00:00:01Z\","
            "\"stripe\":{\"subscriptionId\":\"s\"}}");
}

// Covers the checkout request's target oneof, retired numbers in an offering, and the lookup of
// refusal messages by name.
TEST(OrgSvcShare1Schema, CheckoutTargetsRefusalsAndReservedNumbers) {
  os::GetOrganizationCheckoutURLRequest::Base base;
  // A string inside a oneof has presence, so even an empty draft id selects the target and is
  // written as 0a 00. Outside a oneof it would be left out.
  base.set_draft_id("");
  EXPECT_EQ(Hex(base.SerializeAsString()), "0a 00");
  os::GetOrganizationCheckoutURLRequest::Base read;
  ASSERT_TRUE(read.ParseFromString(Unhex("0a 00")));
  EXPECT_EQ(read.target_case(),
            os::GetOrganizationCheckoutURLRequest::Base::kDraftId);
  read.set_organization_id("o");
  // Selecting the organisation clears the draft id, so the request can name one target and not
  // both. organization_id is field 3, hence tag 1a.
  EXPECT_FALSE(read.has_draft_id());
  EXPECT_EQ(Hex(read.SerializeAsString()), "1a 01 6f");

  // Reserved numbers 3 to 7 of CheckoutOffering survive as unknown fields.
  os::CheckoutOffering offering;
  // The input is field 3 = 5, then field 9 = true. Known fields are written first and unknown ones
  // after them, so the order is swapped on the way out. The data is preserved, but the bytes are
  // not identical.
  EXPECT_EQ(RoundTrip(offering, "18 05 48 01"), "48 01 18 05");
  EXPECT_TRUE(offering.free());
  EXPECT_EQ(offering.GetReflection()->GetUnknownFields(offering).field_count(),
            1);

  os::CheckoutRefusal refusal;
  refusal.mutable_already_on_stripe();
  EXPECT_EQ(Hex(refusal.SerializeAsString()), "0a 00");
  os::CheckoutRefusal refusal_read;
  EXPECT_EQ(RoundTrip(refusal_read, "0a 00"), "0a 00");
  // An empty detail message is enough to carry the reason; the case value comes from the tag
  // alone.
  EXPECT_EQ(refusal_read.reason_case(), os::CheckoutRefusal::kAlreadyOnStripe);
  // A detail message is found by its full name through the registry.
  EXPECT_NE(FindMessage("quellora.orgsvc.v1.CheckoutRefusal"), nullptr);
  EXPECT_NE(FindMessage("quellora.orgsvc.v1.FeatureNotOnPlan"), nullptr);
  EXPECT_NE(FindMessage("quellora.orgsvc.v1.FreeTierMembershipTaken"), nullptr);
  EXPECT_NE(FindMessage("quellora.orgsvc.v1.FreeDowngradeRefusal"), nullptr);
}

// Covers the downgrade messages and the seat assignment messages, including values and fields that
// the schema does not name.
TEST(OrgSvcShare1Schema, FreeDowngradeAndSeats) {
  os::FreeDowngradeBlocker blocker;
  // A blocker without any kind parses without error, so a reader has to handle KIND_NOT_SET.
  EXPECT_EQ(RoundTrip(blocker, ""), "");
  EXPECT_EQ(blocker.kind_case(), os::FreeDowngradeBlocker::KIND_NOT_SET);

  os::FreeDowngradePreview preview;
  preview.set_availability(os::FreeDowngradePreview::AVAILABILITY_UNSPECIFIED);
  EXPECT_EQ(Hex(preview.SerializeAsString()), "");
  // Proto3 enums are open: 9 is above the highest named availability, 6, yet it is stored and
  // written back unchanged.
  EXPECT_EQ(RoundTrip(preview, "08 09"), "08 09");
  EXPECT_EQ(static_cast<int>(preview.availability()), 9);
  // With no name to print, JSON falls back to the number instead of a string.
  EXPECT_EQ(Json(preview), "{\"availability\":9}");

  os::FreeDowngradeChanges changes;
  // Added as "b" then "a" to show that a repeated field keeps insertion order and is not sorted.
  changes.add_features_stopping("b");
  changes.add_features_stopping("a");
  changes.add_to_guardian()->set_count(2);
  // to_guardian is field 1 and comes out first although it was added last: 0a 02 wraps count = 2,
  // written as 10 02. The two strings follow as field 3, tag 1a.
  EXPECT_EQ(Hex(changes.SerializeAsString()), "0a 02 10 02 1a 01 62 1a 01 61");
  os::FreeDowngradeRefusal refusal;
  // Two blockers, each field 1 with a length of 2. Inside, 0a 00 is member_limit in field 1 and 22
  // 00 is resource_limit in field 4 (4 * 8 + 2 = 34, hex 22).
  EXPECT_EQ(RoundTrip(refusal, "0a 02 0a 00 0a 02 22 00"),
            "0a 02 0a 00 0a 02 22 00");
  ASSERT_EQ(refusal.blockers_size(), 2);
  EXPECT_TRUE(refusal.blockers(0).has_member_limit());
  EXPECT_TRUE(refusal.blockers(1).has_resource_limit());

  os::AssignSeatsRequest assign;
  assign.set_confirm(true);
  // An empty element still counts in a repeated message field, so it is written as tag 52 (field
  // 10) with length 0.
  assign.add_assignments();
  EXPECT_EQ(Hex(assign.SerializeAsString()), "18 01 52 00");

  os::AssignSeatResult result;
  result.mutable_applied();
  EXPECT_EQ(Hex(result.SerializeAsString()), "52 00");
  os::AssignSeatResult result_read;
  EXPECT_EQ(RoundTrip(result_read, "52 00"), "52 00");
  EXPECT_EQ(result_read.outcome_case(), os::AssignSeatResult::kApplied);
  // Field 1 is not part of the outcome oneof. The bytes survive the trip, while the `applied`
  // outcome from the previous parse is reset.
  EXPECT_EQ(RoundTrip(result_read, "0a 01 70"), "0a 01 70");
  EXPECT_EQ(result_read.outcome_case(), os::AssignSeatResult::OUTCOME_NOT_SET);

  os::AssignSeatResult::TeamConfirmationRequired teams;
  // team_ids is a bytes field, so ff 00 is accepted; a string field would reject it as invalid
  // UTF-8, as the agreements test shows.
  EXPECT_EQ(RoundTrip(teams, "0a 02 ff 00"), "0a 02 ff 00");
  ASSERT_EQ(teams.team_ids_size(), 1);
  // The explicit length 2 is needed because a string built from a plain C literal would stop at
  // the zero byte and hold one character.
  EXPECT_EQ(teams.team_ids(0), std::string("\xff\0", 2));
}

// Covers the retention window oneof, packed scopes, and the config forms used for reading and for
// creating a policy.
TEST(OrgSvcShare1Schema, AuditPoliciesAndRetention) {
  os::AuditRetention retention;
  EXPECT_EQ(Hex(retention.SerializeAsString()), "");
  // A zero inside the window oneof is a choice, not an absence: it is written as 08 00, whereas no
  // window at all gives no bytes.
  retention.set_days(0);
  EXPECT_EQ(Hex(retention.SerializeAsString()), "08 00");
  retention.mutable_unlimited();
  EXPECT_FALSE(retention.has_days());
  EXPECT_EQ(Hex(retention.SerializeAsString()), "2a 00");

  os::AuditForwardingPolicy policy;
  policy.add_event_scopes(os::AUDIT_EVENT_SCOPE_TEAM);
  policy.add_event_scopes(os::AUDIT_EVENT_SCOPE_ORG);
  // Field 22 needs a two-byte tag: 22 * 8 + 2 = 178, which as a varint is b2 01. Then 02 is the
  // packed length and 01 02 are TEAM and ORG.
  EXPECT_EQ(Hex(policy.SerializeAsString()), "b2 01 02 01 02");
  os::CreateAuditForwardingPolicyRequest::Base create;
  create.add_event_scopes(os::AUDIT_EVENT_SCOPE_TEAM);
  create.add_event_scopes(os::AUDIT_EVENT_SCOPE_ORG);
  // The same list is field 24 here, so the tag is 194, written c2 01. Bytes of a stored policy can
  // therefore not be reused as a create request.
  EXPECT_EQ(Hex(create.SerializeAsString()), "c2 01 02 01 02");

  // Type 3 has no name: it decodes to the bare number.
  os::AuditForwardingPolicy read;
  EXPECT_EQ(RoundTrip(read, "20 03"), "20 03");
  EXPECT_EQ(static_cast<int>(read.type()), 3);
  EXPECT_EQ(Json(read), "{\"type\":3}");

  // The read and write forms share numbers 10 and 11.
  create.Clear();
  // `create` holds SlackWriteConfig under number 10, where the policy itself holds SlackConfig.
  // The number is the same but the message type is not.
  create.mutable_slack()->set_webhook_url("w");
  EXPECT_EQ(Hex(create.SerializeAsString()), "52 03 0a 01 77");
  create.mutable_syslog()->mutable_config()->set_port(514);
  EXPECT_FALSE(create.has_slack());
  // Syslog is field 11 (tag 5a) and wraps config as field 1. In it, port is field 2, and 514 = 4 *
  // 128 + 2 becomes the varint 82 04.
  EXPECT_EQ(Hex(create.SerializeAsString()), "5a 05 0a 03 10 82 04");
  policy.Clear();
  policy.mutable_slack();
  EXPECT_EQ(Hex(policy.SerializeAsString()), "52 00");
}

// Covers the claim matcher oneof and contrasts a params map with a params list that merely looks
// like one.
TEST(OrgSvcShare1Schema, WorkloadIdentityVocabulary) {
  // Pairs each ClaimCondition field number with the bytes of an empty string in that field. The
  // tag is number * 8 + 2, so 1, 2 and 3 give 0a, 12 and 1a.
  const std::pair<int, const char*> kMembers[] = {
      {1, "0a 00"}, {2, "12 00"}, {3, "1a 00"}};
  for (const auto& [member, hex] : kMembers) {
    os::ClaimCondition condition;
    if (member == 1) condition.set_exact("");
    if (member == 2) condition.set_prefix("");
    if (member == 3) condition.set_match_regexp("");
    EXPECT_EQ(Hex(condition.SerializeAsString()), hex);
    os::ClaimCondition read;
    EXPECT_EQ(RoundTrip(read, hex), hex);
    // The generated case enum uses the field numbers as its values, so the cast can be compared
    // with the member number directly.
    EXPECT_EQ(static_cast<int>(read.union_case()), member);
  }
  EXPECT_EQ(Hex(os::ClaimCondition().SerializeAsString()), "");

  os::BuiltinWorkloadIdentityProviderRef ref;
  (*ref.mutable_params())["a"] = "b";
  EXPECT_EQ(Hex(ref.SerializeAsString()), "12 06 0a 01 61 12 01 62");
  EXPECT_EQ(Json(ref), "{\"params\":{\"a\":\"b\"}}");
  ASSERT_TRUE(ref.ParseFromString(
      Unhex("12 06 0a 01 61 12 01 62 12 06 0a 01 61 12 01 63")));
  // Both entries have the key "a" with the values "b" and "c". A map field collapses them to one
  // entry and keeps the later value.
  ASSERT_EQ(ref.params().size(), 1u);
  EXPECT_EQ(ref.params().at("a"), "c");

  os::BuiltinWorkloadIdentityProvider provider;
  // Here params is field 3 and an ordinary repeated message. Two elements with the same key "k"
  // both survive, in order, so anyone who needs unique keys must check for that.
  EXPECT_EQ(
      RoundTrip(provider, "1a 06 0a 01 6b 12 01 64 1a 06 0a 01 6b 12 01 65"),
      "1a 06 0a 01 6b 12 01 64 1a 06 0a 01 6b 12 01 65");
  ASSERT_EQ(provider.params_size(), 2);
  EXPECT_EQ(provider.params(0).example(), "d");
  EXPECT_EQ(provider.params(1).key(), "k");
  EXPECT_EQ(provider.params(1).example(), "e");
}

// Steps through the states of the binding's issuer, then compares field numbers with those of the
// provider create request.
TEST(OrgSvcShare1Schema, ServiceAccountBindingsAndProviders) {
  os::CreateServiceAccountBindingRequest::Base binding;
  (*binding.mutable_claims())["x"].set_prefix("y");
  // 5a is field 11 with 8 bytes: the key "x", then a three-byte ClaimCondition as the value, in
  // which 12 01 79 is prefix "y".
  EXPECT_EQ(Hex(binding.SerializeAsString()), "5a 08 0a 01 78 12 03 12 01 79");

  binding.Clear();
  binding.mutable_issuer()->mutable_builtin()->set_id("g");
  // Three levels: issuer as field 9 (4a), builtin as field 2 (12), and id as field 1 (0a) holding
  // "g".
  EXPECT_EQ(Hex(binding.SerializeAsString()), "4a 05 12 03 0a 01 67");
  // provider_id and builtin exclude each other, so builtin disappears. The empty id is still
  // written, because being chosen counts as presence.
  binding.mutable_issuer()->set_provider_id("");
  EXPECT_EQ(Hex(binding.SerializeAsString()), "4a 02 0a 00");
  // Clearing the submessage empties it but leaves it present in the binding, hence 4a 00. It takes
  // clear_issuer, two lines below, to remove it altogether.
  binding.mutable_issuer()->Clear();
  EXPECT_EQ(Hex(binding.SerializeAsString()), "4a 00");
  binding.clear_issuer();
  EXPECT_EQ(Hex(binding.SerializeAsString()), "");
  // Declaration order is not number order; the wire goes by number.
  binding.set_name("n");
  binding.set_service_account_id("s");
  // In the shape, issuer=9 precedes name=4, and here name was set before service_account_id. The
  // bytes nevertheless run 2, then 4.
  EXPECT_EQ(Hex(binding.SerializeAsString()), "12 01 73 22 01 6e");

  // Field 9 is not the key source of the create request: it stays unknown.
  os::CreateWorkloadIdentityProviderRequest::Base create;
  // 4a is field 9, which is the issuer in a binding but undeclared here, where keys is field 8.
  // The bytes are kept as unknown and has_keys stays false.
  EXPECT_EQ(RoundTrip(create, "4a 02 0a 00"), "4a 02 0a 00");
  EXPECT_FALSE(create.has_keys());
  EXPECT_EQ(create.GetReflection()->GetUnknownFields(create).field_count(), 1);
  create.Clear();
  create.mutable_keys()->set_jwks_uri("u");
  create.set_audience("a");
  // audience is field 6 (tag 32) and goes before keys, field 8 (tag 42), although keys is declared
  // first and was set first.
  EXPECT_EQ(Hex(create.SerializeAsString()), "32 01 61 42 03 0a 01 75");
}

// Covers domain states with and without a name, the domain list as given, and retired numbers of
// the identity provider request.
TEST(OrgSvcShare1Schema, DomainsAndIdentityProviders) {
  os::DomainVerification verification;
  verification.set_state(os::DOMAIN_VERIFICATION_STATE_PENDING);
  verification.set_capture_mode(os::DOMAIN_CAPTURE_MODE_NONE);
  EXPECT_EQ(Hex(verification.SerializeAsString()), "10 01 18 01");
  verification.set_state(os::DOMAIN_VERIFICATION_STATE_UNSPECIFIED);
  verification.set_capture_mode(os::DOMAIN_CAPTURE_MODE_UNSPECIFIED);
  // Setting both enums back to zero removes them from the bytes, so they match a message that was
  // never filled in.
  EXPECT_EQ(Hex(verification.SerializeAsString()), "");
  // Neither 7 nor 9 has a name in its enum. Both are carried through, and JSON prints them as
  // plain numbers.
  EXPECT_EQ(RoundTrip(verification, "10 07 18 09"), "10 07 18 09");
  EXPECT_EQ(Json(verification), "{\"state\":7,\"captureMode\":9}");

  os::CreateIDPConfigRequest::Base base;
  // Repeated strings are kept as given: the duplicate and the empty entry both reach the receiver,
  // so normalising the list is not something the message does.
  base.add_domains("b.example");
  base.add_domains("");
  base.add_domains("b.example");
  EXPECT_EQ(Hex(base.SerializeAsString()),
            "2a 09 62 2e 65 78 61 6d 70 6c 65 2a 00 "
            "2a 09 62 2e 65 78 61 6d 70 6c 65");
  os::CreateIDPConfigRequest::Base read;
  // 30 01 is field 6 and 52 01 78 is field 10, both retired; 58 01 is active, field 11. The known
  // field moves to the front and the unknown ones follow in the order they came in.
  EXPECT_EQ(RoundTrip(read, "30 01 52 01 78 58 01"), "58 01 30 01 52 01 78");
  EXPECT_TRUE(read.active());
  // The two are fields 6 and 10; `active` is declared and so does not count as unknown.
  EXPECT_EQ(read.GetReflection()->GetUnknownFields(read).field_count(), 2);

  os::CheckDomainVerificationResponse response;
  response.mutable_domain_verification()->set_domain("d");
  EXPECT_EQ(Hex(response.SerializeAsString()), "0a 03 0a 01 64");
}

// DeactivationReason belongs to this group of files, while the Organization record that uses it is
// declared outside the table. The test covers the enum in that place.
TEST(OrgSvcShare1Schema, OpenEnumInTheOrganizationRecord) {
  os::Organization organization;
  // 40 is field 8 as a varint. The value 9 is one above the highest named reason, 8, and must
  // survive a reader that does not know it.
  EXPECT_EQ(RoundTrip(organization, "40 09"), "40 09");
  EXPECT_EQ(static_cast<int>(organization.deactivation_reason()), 9);
  organization.set_deactivation_reason(os::DEACTIVATION_REASON_UNSPECIFIED);
  EXPECT_EQ(Hex(organization.SerializeAsString()), "");
}

// Checks each listed procedure's message types, unary form and idempotency marking. It looks up
// listed names and does not compare the service's total, so a method absent from the list goes
// unnoticed here.
TEST(OrgSvcShare1Schema, Procedures) {
  const pb::ServiceDescriptor* service =
      ::qo::proto::Pool()->FindServiceByName("quellora.orgsvc.v1.OrgService");
  ASSERT_NE(service, nullptr);
  // `idempotent` states the expected marking of the method in the schema. The marking is not the
  // same as read-only: AcceptOrganizationDPA and CancelScheduledSeatDecrease are marked, while the
  // Delete procedures are not.
  struct Procedure {
    const char* name;
    bool idempotent;
  };
  const Procedure kProcedures[] = {
      {"GetOrganization", true},
      {"GetOrgFeatures", true},
      {"GetOrgResourceUsage", true},
      {"GetOrganizationDeletionRequest", true},
      {"CancelOrgDeletion", false},
      {"GetCurrentDPA", true},
      {"GetCurrentServicesAgreement", true},
      {"AcceptOrganizationDPA", true},
      {"AcceptTermsOfService", false},
      {"AcceptOrganizationDraftAgreements", true},
      {"CreateOrganizationDraft", false},
      {"DeleteOrganizationDraft", false},
      {"FinalizeFreeOrganizationDraft", false},
      {"GetOrgBillingArrangement", true},
      {"CreateBillingPortalSession", false},
      {"GetCheckoutOfferings", true},
      {"GetOrganizationCheckoutURL", false},
      {"GetFreeDowngrade", true},
      {"CancelFreeDowngrade", false},
      {"AssignSeats", false},
      {"CancelScheduledSeatDecrease", true},
      {"CreateAuditForwardingPolicy", false},
      {"GetAuditForwardingPolicy", true},
      {"DeleteAuditForwardingPolicy", false},
      {"CreateServiceAccount", false},
      {"DeleteServiceAccount", false},
      {"DeleteServiceAccountKey", false},
      {"CreateWorkloadIdentityProvider", false},
      {"DeleteWorkloadIdentityProvider", false},
      {"CreateServiceAccountBinding", false},
      {"DeleteServiceAccountBinding", false},
      {"CreateIDPConfig", false},
      {"GetIDPConfig", true},
      {"DeleteIDPConfig", false},
      {"CheckDomainVerification", true},
  };
  EXPECT_EQ(std::size(kProcedures), 35u);
  for (const Procedure& procedure : kProcedures) {
    const pb::MethodDescriptor* method =
        service->FindMethodByName(procedure.name);
    // Fatal, since the rest of the loop body uses the method; a misspelt or removed procedure ends
    // the test with its name.
    ASSERT_NE(method, nullptr) << procedure.name;
    // Types are derived from the procedure name. For GetOrganizationDeletionRequest the input is
    // therefore GetOrganizationDeletionRequestRequest, with the word doubled.
    const std::string prefix =
        "quellora.orgsvc.v1." + std::string(procedure.name);
    EXPECT_EQ(method->input_type()->full_name(), prefix + "Request");
    EXPECT_EQ(method->output_type()->full_name(), prefix + "Response");
    // True for either direction of streaming would fail, so each listed procedure is one request
    // and one response.
    EXPECT_FALSE(method->client_streaming() || method->server_streaming())
        << procedure.name;
    EXPECT_FALSE(method->options().deprecated()) << procedure.name;
    // IDEMPOTENCY_UNKNOWN is the default when the option is not set. NO_SIDE_EFFECTS matches
    // neither branch, so even a pure read has to be marked IDEMPOTENT to pass.
    EXPECT_EQ(method->options().idempotency_level(),
              procedure.idempotent ? pb::MethodOptions::IDEMPOTENT
                                   : pb::MethodOptions::IDEMPOTENCY_UNKNOWN)
        << procedure.name;
  }
}

}  // namespace
