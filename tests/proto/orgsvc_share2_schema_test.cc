// Organisations, drafts, seats, plans, service accounts, workload identity,
// identity pools, identity providers, SCIM, domains and audit records of the
// organisation service: the files of this share and the wire forms of their
// messages.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/support/schema.h"
#include "qo_proto/schema_files.h"
#include "quellora/orgsvc/v1/get_organization_dpa.pb.h"
#include "quellora/orgsvc/v1/get_seat_settings_response.pb.h"
#include "quellora/orgsvc/v1/get_terms_of_service_status.pb.h"
#include "quellora/orgsvc/v1/identity_pool.pb.h"
#include "quellora/orgsvc/v1/idp_config.pb.h"
#include "quellora/orgsvc/v1/idp_protocol.pb.h"
#include "quellora/orgsvc/v1/idp_protocol_input.pb.h"
#include "quellora/orgsvc/v1/list_organizations.pb.h"
#include "quellora/orgsvc/v1/list_service_account_members.pb.h"
#include "quellora/orgsvc/v1/lock_status.pb.h"
#include "quellora/orgsvc/v1/org_audit_record.pb.h"
#include "quellora/orgsvc/v1/organization_agreement.pb.h"
#include "quellora/orgsvc/v1/organization_draft_resource.pb.h"
#include "quellora/orgsvc/v1/organization_resource.pb.h"
#include "quellora/orgsvc/v1/parse_idp_metadata.pb.h"
#include "quellora/orgsvc/v1/plan_feature_access.pb.h"
#include "quellora/orgsvc/v1/price_discount.pb.h"
#include "quellora/orgsvc/v1/price_option.pb.h"
#include "quellora/orgsvc/v1/release_domain.pb.h"
#include "quellora/orgsvc/v1/resource_usage.pb.h"
#include "quellora/orgsvc/v1/scim_token.pb.h"
#include "quellora/orgsvc/v1/scim_user.pb.h"
#include "quellora/orgsvc/v1/seat_catalog_entry.pb.h"
#include "quellora/orgsvc/v1/seat_commitment_error.pb.h"
#include "quellora/orgsvc/v1/seat_usage.pb.h"
#include "quellora/orgsvc/v1/service_account_binding.pb.h"
#include "quellora/orgsvc/v1/service_account_binding_issuer.pb.h"
#include "quellora/orgsvc/v1/service_account_public_key.pb.h"
#include "quellora/orgsvc/v1/set_domain_capture_mode.pb.h"
#include "quellora/orgsvc/v1/set_seat_quantities_response.pb.h"
#include "quellora/orgsvc/v1/start_feature_trial_request.pb.h"
#include "quellora/orgsvc/v1/terms_of_service_status.pb.h"
#include "quellora/orgsvc/v1/update_audit_forwarding_policy.pb.h"
#include "quellora/orgsvc/v1/update_service_account_binding.pb.h"
#include "quellora/orgsvc/v1/update_workload_identity_provider.pb.h"
#include "quellora/orgsvc/v1/workload_identity_provider.pb.h"
#include "quellora/orgsvc/v1/workload_identity_provider_keys.pb.h"

namespace {

namespace pb = google::protobuf;
namespace os = quellora::orgsvc::v1;
using qo::prototest::EnumShape;
using qo::prototest::Hex;
using qo::prototest::Imports;
using qo::prototest::Shape;
using qo::prototest::Unhex;

// FilesAndCounts and RequestShapes walk this list, so adding or dropping an entry also means
// updating the totals and the list of odd requests they expect. Names are full import paths,
// because the pool looks a file up by exactly that string. The order has no effect on the results:
// the counts are sums and RequestShapes sorts what it collects.
constexpr const char* kShareFiles[] = {
    "quellora/orgsvc/v1/get_organization_dpa.proto",
    "quellora/orgsvc/v1/get_organization_draft_request.proto",
    "quellora/orgsvc/v1/get_organization_draft_response.proto",
    "quellora/orgsvc/v1/get_request_usage_request.proto",
    "quellora/orgsvc/v1/get_request_usage_response.proto",
    "quellora/orgsvc/v1/get_seat_settings_request.proto",
    "quellora/orgsvc/v1/get_seat_settings_response.proto",
    "quellora/orgsvc/v1/get_self_serve_upgrade_request.proto",
    "quellora/orgsvc/v1/get_self_serve_upgrade_response.proto",
    "quellora/orgsvc/v1/get_service_account_binding.proto",
    "quellora/orgsvc/v1/get_service_accounts.proto",
    "quellora/orgsvc/v1/get_terms_of_service_status.proto",
    "quellora/orgsvc/v1/get_workload_identity_provider.proto",
    "quellora/orgsvc/v1/identity_pool.proto",
    "quellora/orgsvc/v1/idp_config.proto",
    "quellora/orgsvc/v1/idp_metadata_service.proto",
    "quellora/orgsvc/v1/idp_protocol.proto",
    "quellora/orgsvc/v1/idp_protocol_input.proto",
    "quellora/orgsvc/v1/initiate_domain_verification.proto",
    "quellora/orgsvc/v1/linked_user.proto",
    "quellora/orgsvc/v1/list_audit_forwarding_policies.proto",
    "quellora/orgsvc/v1/list_builtin_workload_identity_providers.proto",
    "quellora/orgsvc/v1/list_domain_verifications.proto",
    "quellora/orgsvc/v1/list_idp_configs.proto",
    "quellora/orgsvc/v1/list_linked_users.proto",
    "quellora/orgsvc/v1/list_org_audit_records.proto",
    "quellora/orgsvc/v1/list_organization_drafts_request.proto",
    "quellora/orgsvc/v1/list_organization_drafts_response.proto",
    "quellora/orgsvc/v1/list_organizations.proto",
    "quellora/orgsvc/v1/list_service_account_bindings.proto",
    "quellora/orgsvc/v1/list_service_account_keys.proto",
    "quellora/orgsvc/v1/list_service_account_members.proto",
    "quellora/orgsvc/v1/list_service_accounts.proto",
    "quellora/orgsvc/v1/list_workload_identity_providers.proto",
    "quellora/orgsvc/v1/lock_status.proto",
    "quellora/orgsvc/v1/org_audit_record.proto",
    "quellora/orgsvc/v1/org_draft_state.proto",
    "quellora/orgsvc/v1/org_seat_settings.proto",
    "quellora/orgsvc/v1/organization_agreement.proto",
    "quellora/orgsvc/v1/organization_category.proto",
    "quellora/orgsvc/v1/organization_deletion_request.proto",
    "quellora/orgsvc/v1/organization_draft_resource.proto",
    "quellora/orgsvc/v1/organization_resource.proto",
    "quellora/orgsvc/v1/parse_idp_metadata.proto",
    "quellora/orgsvc/v1/plan_compliance_status.proto",
    "quellora/orgsvc/v1/plan_feature_access.proto",
    "quellora/orgsvc/v1/plan_nudge.proto",
    "quellora/orgsvc/v1/preview_seat_quantities_request.proto",
    "quellora/orgsvc/v1/preview_seat_quantities_response.proto",
    "quellora/orgsvc/v1/price_discount.proto",
    "quellora/orgsvc/v1/price_option.proto",
    "quellora/orgsvc/v1/register_service_account_key.proto",
    "quellora/orgsvc/v1/release_domain.proto",
    "quellora/orgsvc/v1/resource_usage.proto",
    "quellora/orgsvc/v1/schedule_free_downgrade_request.proto",
    "quellora/orgsvc/v1/schedule_free_downgrade_response.proto",
    "quellora/orgsvc/v1/schedule_org_deletion.proto",
    "quellora/orgsvc/v1/scim_group.proto",
    "quellora/orgsvc/v1/scim_token.proto",
    "quellora/orgsvc/v1/scim_user.proto",
    "quellora/orgsvc/v1/seat.proto",
    "quellora/orgsvc/v1/seat_catalog_entry.proto",
    "quellora/orgsvc/v1/seat_commitment_error.proto",
    "quellora/orgsvc/v1/seat_feature_error.proto",
    "quellora/orgsvc/v1/seat_price_offering.proto",
    "quellora/orgsvc/v1/seat_quantity.proto",
    "quellora/orgsvc/v1/seat_quantity_change.proto",
    "quellora/orgsvc/v1/seat_usage.proto",
    "quellora/orgsvc/v1/service_account.proto",
    "quellora/orgsvc/v1/service_account_binding.proto",
    "quellora/orgsvc/v1/service_account_binding_issuer.proto",
    "quellora/orgsvc/v1/service_account_key.proto",
    "quellora/orgsvc/v1/service_account_member.proto",
    "quellora/orgsvc/v1/service_account_public_key.proto",
    "quellora/orgsvc/v1/set_domain_capture_mode.proto",
    "quellora/orgsvc/v1/set_seat_quantities_request.proto",
    "quellora/orgsvc/v1/set_seat_quantities_response.proto",
    "quellora/orgsvc/v1/set_seat_settings_request.proto",
    "quellora/orgsvc/v1/set_seat_settings_response.proto",
    "quellora/orgsvc/v1/set_seat_team_confirmation_required.proto",
    "quellora/orgsvc/v1/start_feature_trial_request.proto",
    "quellora/orgsvc/v1/start_feature_trial_response.proto",
    "quellora/orgsvc/v1/terms_of_service_status.proto",
    "quellora/orgsvc/v1/trial_cap.proto",
    "quellora/orgsvc/v1/update_audit_forwarding_policy.proto",
    "quellora/orgsvc/v1/update_idp_config.proto",
    "quellora/orgsvc/v1/update_service_account_binding.proto",
    "quellora/orgsvc/v1/update_workload_identity_provider.proto",
    "quellora/orgsvc/v1/workload_identity_provider.proto",
    "quellora/orgsvc/v1/workload_identity_provider_keys.proto",
};

// Gives null for a name the pool cannot find, which is why FilesAndCounts asserts on each result
// before reading from it.
const pb::FileDescriptor* File(const std::string& name) {
  return ::qo::proto::Pool()->FindFileByName(name);
}

// Uses the default print options, so a field without presence that holds its default is left out
// and names come out in lowerCamelCase. The check has to be EXPECT: the fatal ASSERT macros return
// without a value, which does not compile in a function returning a string. After a failure the
// test goes on with whatever text was produced.
std::string ToJson(const pb::Message& message) {
  std::string json;
  EXPECT_TRUE(pb::util::MessageToJsonString(message, &json).ok());
  return json;
}

// Under the default parse options an unknown JSON key is an error, so a misspelt field name in a
// test fails here, with the input printed.
void FromJson(const std::string& json, pb::Message* message) {
  EXPECT_TRUE(pb::util::JsonStringToMessage(json, message).ok()) << json;
}

// Parses `hex` into `message` and checks that it is written out unchanged.
void ExpectRoundTrip(pb::Message* message, const std::string& hex) {
  // A fatal failure leaves only this helper, not the test that called it. The caller's loop
  // therefore goes on to the next case.
  ASSERT_TRUE(message->ParseFromString(Unhex(hex))) << hex;
  // Byte equality holds only for input already in the form the serializer writes: known fields in
  // number order, repeated enums packed, then the unknown fields. The hex must also match the
  // layout Hex produces, lowercase pairs separated by single spaces, since the comparison is
  // between strings.
  EXPECT_EQ(Hex(message->SerializeAsString()), hex)
      << message->GetDescriptor()->full_name();
}

// Running totals over all the files. The test itself adds files' top-level messages, top-level
// enums and services; CountIn adds whatever is nested in messages; CountIn and CountEnum both add
// to deprecated.
struct ShareCounts {
  int top_level = 0;
  int nested = 0;
  int map_entries = 0;
  int enums = 0;
  int services = 0;
  // Fields and enum values share this one total, so the number alone does not say which kind was
  // marked.
  int deprecated = 0;
};

// Recurses through everything nested in `message` but does not count `message` itself; the caller
// does that, as top_level for a file's own messages and as nested or map_entries further down.
// Enums are only counted here, and their values are looked at by CountEnum.
void CountIn(const pb::Descriptor* message, ShareCounts& counts) {
  counts.enums += message->enum_type_count();
  for (int i = 0; i < message->field_count(); ++i) {
    // A copy, because the descriptor's options are read-only and the deprecated flag has to be
    // removed from them. What remains must serialize to nothing, which proves that no other option
    // is set on the field. Clearing also covers an explicit `deprecated = false`, which would
    // otherwise still take up bytes.
    pb::FieldOptions options = message->field(i)->options();
    if (options.deprecated()) ++counts.deprecated;
    options.clear_deprecated();
    EXPECT_EQ(options.ByteSizeLong(), 0u) << message->field(i)->full_name();
  }
  for (int i = 0; i < message->nested_type_count(); ++i) {
    const pb::Descriptor* nested = message->nested_type(i);
    // A map field makes the compiler generate a nested entry type with the map_entry option set.
    // Such a type is kept out of the nested count, and it has to skip the empty-options check,
    // which it would fail because of that very option.
    if (nested->options().map_entry()) {
      ++counts.map_entries;
    } else {
      EXPECT_EQ(nested->options().ByteSizeLong(), 0u) << nested->full_name();
      ++counts.nested;
    }
    // Entry types are descended into as well, so their key and value fields pass through the same
    // options check.
    CountIn(nested, counts);
  }
}

// Leaves counts.enums alone, since the enum was already added by the test for a file-level enum or
// by CountIn for one inside a message. Adding it here too would count it twice.
void CountEnum(const pb::EnumDescriptor* enumeration, ShareCounts& counts) {
  EXPECT_EQ(enumeration->options().ByteSizeLong(), 0u);
  for (int i = 0; i < enumeration->value_count(); ++i) {
    pb::EnumValueOptions options = enumeration->value(i)->options();
    if (options.deprecated()) ++counts.deprecated;
    options.clear_deprecated();
    EXPECT_EQ(options.ByteSizeLong(), 0u) << enumeration->value(i)->name();
  }
}

// Pins the size of the schema, and the absence of options other than deprecated, so that a
// message, enum, map or option added to these files shows up as a changed total or a failed check.
TEST(OrgSvcShare2Schema, FilesAndCounts) {
  ShareCounts counts;
  int files = 0;
  for (const char* name : kShareFiles) {
    const pb::FileDescriptor* file = File(name);
    // Fatal, because the lines below dereference the descriptor.
    ASSERT_NE(file, nullptr) << name;
    ++files;
    EXPECT_EQ(file->package(), "quellora.orgsvc.v1") << name;
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3) << name;
    // Zero bytes means that no file-level option is set, such as a language package or an optimize
    // mode.
    EXPECT_EQ(file->options().ByteSizeLong(), 0u) << name;
    counts.top_level += file->message_type_count();
    counts.enums += file->enum_type_count();
    counts.services += file->service_count();
    for (int i = 0; i < file->message_type_count(); ++i) {
      EXPECT_EQ(file->message_type(i)->options().ByteSizeLong(), 0u);
      CountIn(file->message_type(i), counts);
    }
    for (int i = 0; i < file->enum_type_count(); ++i) {
      CountEnum(file->enum_type(i), counts);
    }
    // CountIn has already added these enums to the total without looking at their values. This
    // pass checks the values of enums declared directly in a top-level message, such as
    // Organization.State.
    for (int i = 0; i < file->message_type_count(); ++i) {
      for (int e = 0; e < file->message_type(i)->enum_type_count(); ++e) {
        CountEnum(file->message_type(i)->enum_type(e), counts);
      }
    }
  }
  EXPECT_EQ(files, 90);
  EXPECT_EQ(counts.top_level, 132);
  EXPECT_EQ(counts.nested, 57);
  // The entries come from the claims maps of ServiceAccountBinding and
  // UpdateServiceAccountBindingRequest.Base, the metadata map of OrgAuditRecord and the features
  // map of SeatCatalogEntry.
  EXPECT_EQ(counts.map_entries, 4);
  EXPECT_EQ(counts.enums, 7);
  EXPECT_EQ(counts.services, 1);
  // Organization.everyone_group_qor and Seat.SEAT_PROVIDER.
  EXPECT_EQ(counts.deprecated, 2);
  // The total of two would stay the same if the mark moved from one item to another, so the two
  // marked items are also checked by name.
  EXPECT_TRUE(os::Organization::descriptor()
                  ->FindFieldByName("everyone_group_qor")
                  ->options()
                  .deprecated());
  EXPECT_TRUE(os::Seat_descriptor()
                  ->FindValueByName("SEAT_PROVIDER")
                  ->options()
                  .deprecated());

  // The identity pool file and the SCIM token file hold their procedures.
  EXPECT_EQ(File("quellora/orgsvc/v1/identity_pool.proto")->message_type_count(),
            11);
  EXPECT_EQ(File("quellora/orgsvc/v1/scim_token.proto")->message_type_count(),
            7);
}

// Compares whole vectors, so a missing, extra or reordered import fails. The cases are a selection
// from kShareFiles, not the full list.
TEST(OrgSvcShare2Schema, ImportsInStatedOrder) {
  struct Case {
    std::string file;
    std::vector<std::string> imports;
  };
  // Prefix for the file under test and for imports from the same directory. Imports from other
  // packages are spelled out in full above the table.
  const std::string v1 = "quellora/orgsvc/v1/";
  const std::string ts = "google/protobuf/timestamp.proto";
  const std::string mask = "google/protobuf/field_mask.proto";
  const std::string page = "quellora/page/v1/page_params.proto";
  const std::string sr = "quellora/requestsigning/v1/signed_request.proto";
  // Each list runs in byte order of the full path. This is why org_draft_state comes before
  // organization_category: they first differ after "org", where '_' sorts below 'a'. In the same
  // way seat.proto comes before seat_usage.proto, as '.' sorts below '_'.
  const Case cases[] = {
      {"organization_resource.proto",
       {ts, v1 + "deactivation_reason.proto", v1 + "lock_status.proto"}},
      {"list_organizations.proto", {v1 + "organization_resource.proto", sr}},
      {"lock_status.proto", {}},
      {"organization_draft_resource.proto",
       {ts, v1 + "billing_interval.proto", v1 + "org_draft_state.proto",
        v1 + "organization_category.proto"}},
      {"get_seat_settings_response.proto",
       {v1 + "org_seat_settings.proto", v1 + "seat.proto",
        v1 + "seat_usage.proto"}},
      {"plan_feature_access.proto",
       {ts, v1 + "feature_trial_state.proto", v1 + "plan_nudge.proto",
        v1 + "trial_cap.proto"}},
      {"service_account_member.proto",
       {ts, v1 + "member_role.proto", v1 + "member_state.proto"}},
      {"update_service_account_binding.proto",
       {v1 + "claim_condition.proto", v1 + "service_account_binding.proto",
        sr}},
      {"identity_pool.proto", {mask, ts, v1 + "seat.proto", page, sr}},
      {"update_idp_config.proto",
       {mask, v1 + "idp_config.proto", v1 + "idp_protocol_input.proto", sr}},
      {"idp_metadata_service.proto", {v1 + "parse_idp_metadata.proto"}},
      {"scim_user.proto", {ts, v1 + "member_role.proto", page, sr}},
      {"set_domain_capture_mode.proto",
       {v1 + "domain_capture_mode.proto", v1 + "domain_verification.proto",
        sr}},
      {"list_org_audit_records.proto",
       {ts, v1 + "org_audit_record.proto", page, sr}},
      {"update_audit_forwarding_policy.proto",
       {v1 + "audit_event_scope.proto", v1 + "audit_forwarding_policy.proto",
        sr}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Imports(v1 + c.file), c.imports) << c.file;
  }
}

// Sorts every top-level message whose name ends in Request into one of two groups: those with the
// common signed-and-base shape, which are only counted, and the rest, which are listed by name. A
// new request of either kind therefore has to be entered here.
TEST(OrgSvcShare2Schema, RequestShapes) {
  // Every request of this share but six flat ones, one empty one and one
  // base-only one is signed = 1 and base = 2 of its own nested Base.
  int signed_shape = 0;
  // Names of the requests that do not have the common shape.
  std::vector<std::string> others;
  for (const char* name : kShareFiles) {
    const pb::FileDescriptor* file = File(name);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const pb::Descriptor* message = file->message_type(i);
      const std::string& full = message->full_name();
      // OrganizationDeletionRequest is left out by name. It matches the suffix, so without this
      // exception it would land in one of the two groups and upset the expected result.
      if (!message->name().ends_with("Request") ||
          message->name() == "OrganizationDeletionRequest") {
        continue;
      }
      // Both conditions are needed. GetOrganizationDPARequest has a nested Base but only one
      // field, so testing for Base alone would send it into the shape check below, where it would
      // fail.
      const pb::Descriptor* base = message->FindNestedTypeByName("Base");
      if (base != nullptr && message->field_count() == 2) {
        // Building the expected text from the nested type's own full name proves that base refers
        // to this request's Base and not to the Base of another message.
        EXPECT_EQ(Shape(full),
                  "quellora.requestsigning.v1.SignedRequest signed=1; " +
                      base->full_name() + " base=2");
        // The schema name is plain `signed`. Only the C++ accessors carry a trailing underscore,
        // as in has_signed_(), because the word is a C++ keyword.
        EXPECT_EQ(message->field(0)->name(), "signed");
        ++signed_shape;
      } else {
        others.push_back(message->name());
      }
    }
  }
  EXPECT_EQ(signed_shape, 39);  // ParseIDPMetadataRequest among them
  // Makes the comparison independent of the order of kShareFiles.
  std::sort(others.begin(), others.end());
  EXPECT_EQ(others, (std::vector<std::string>{
                        "GetOrganizationDPARequest", "GetRequestUsageRequest",
                        "GetSeatSettingsRequest",
                        "GetTermsOfServiceStatusRequest",
                        "PreviewSeatQuantitiesRequest",
                        "ScheduleOrgDeletionRequest", "SetSeatQuantitiesRequest",
                        "SetSeatSettingsRequest"}));
  // With no signed field, base takes number 1 here, where the common shape has it at 2.
  EXPECT_EQ(Shape("quellora.orgsvc.v1.GetOrganizationDPARequest"),
            "quellora.orgsvc.v1.GetOrganizationDPARequest.Base base=1");
  EXPECT_EQ(Shape("quellora.orgsvc.v1.GetTermsOfServiceStatusRequest"), "");
  // These two Base types exist but have no fields, so all such a base can tell the receiver is
  // whether it was sent.
  EXPECT_EQ(Shape("quellora.orgsvc.v1.ListOrganizationsRequest.Base"), "");
  EXPECT_EQ(Shape("quellora.orgsvc.v1.ListOrganizationDraftsRequest.Base"), "");
}

// Shows that an absent base and a present but empty one are different on the wire, and that a
// reader can tell them apart.
TEST(OrgSvcShare2Schema, ListOrganizationsRequestForms) {
  // The vault client sends base present and empty; device trust sends nothing.
  os::ListOrganizationsRequest with_base;
  // Calling the mutable accessor is enough to mark the field as present. It is written as tag 12,
  // which is (2 << 3) | 2 for field 2 with a length, followed by length 00.
  with_base.mutable_base();
  EXPECT_EQ(Hex(with_base.SerializeAsString()), "12 00");
  EXPECT_EQ(os::ListOrganizationsRequest().SerializeAsString(), "");

  os::ListOrganizationsRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(Unhex("12 00")));
  EXPECT_TRUE(decoded.has_base());
  EXPECT_FALSE(decoded.has_signed_());
  // Parsing clears the message first, so the base read from the previous bytes does not linger.
  ASSERT_TRUE(decoded.ParseFromString(""));
  EXPECT_FALSE(decoded.has_base());

  // An answer of two organisations carrying only id and name, in order.
  os::ListOrganizationsResponse answer;
  ASSERT_TRUE(answer.ParseFromString(
      Unhex("0a 06 0a 01 61 12 01 41 0a 06 0a 01 62 12 01 42")));
  // Each 0a 06 opens one organisation of six bytes: 0a 01 61 is id "a" and 12 01 41 is name "A".
  // The size is asserted before elements are read, because an index past the end is not allowed.
  ASSERT_EQ(answer.organizations_size(), 2);
  EXPECT_EQ(answer.organizations(0).id(), "a");
  EXPECT_EQ(answer.organizations(0).name(), "A");
  EXPECT_EQ(answer.organizations(1).id(), "b");
  EXPECT_EQ(answer.organizations(1).name(), "B");
  EXPECT_FALSE(answer.organizations(0).has_lock_status());
  ASSERT_TRUE(answer.ParseFromString(""));
  EXPECT_EQ(answer.organizations_size(), 0);

  // Signed-request shapes elsewhere: nothing set is no bytes, base alone is
  // field 2 alone.
  os::StartFeatureTrialRequest trial;
  EXPECT_EQ(trial.SerializeAsString(), "");
  trial.mutable_base()->set_feature_key("f");
  // Tag 12 and length 03 open base; inside it 12 01 66 is feature_key, also field 2, holding the
  // single byte "f".
  EXPECT_EQ(Hex(trial.SerializeAsString()), "12 03 12 01 66");
}

TEST(OrgSvcShare2Schema, DeclarationOrderAndReservations) {
  // Organization declares 6 before 5; the wire keeps number order.
  EXPECT_EQ(os::Organization::descriptor()->field(4)->name(),
            "everyone_group_qor");
  // field(i) goes by position in the .proto file, not by number. Index 4 holds field 6 and index 5
  // holds field 5, so sorting the declarations by number would break these two checks.
  EXPECT_EQ(os::Organization::descriptor()->field(5)->name(), "state");
  os::Organization org;
  org.set_everyone_group_qor("g");
  org.set_state(os::Organization::STATE_ACTIVE);
  // State was set last but comes out first: 28 01 is field 5 with value 1, then 32 01 67 is field
  // 6 with "g".
  EXPECT_EQ(Hex(org.SerializeAsString()), "28 01 32 01 67");

  EXPECT_EQ(
      EnumShape("quellora.orgsvc.v1.Organization.State"),
      "STATE_UNSPECIFIED=0 STATE_ACTIVE=1 STATE_DEACTIVATED=2 "
      "STATE_PENDING_DEACTIVATION=3 STATE_UNPAID=4 STATE_PENDING_DELETION=6 "
      "STATE_BAD_STANDING=7");
  EXPECT_EQ(EnumShape("quellora.orgsvc.v1.Seat"),
            "SEAT_UNSPECIFIED=0 SEAT_UNASSIGNED=1 SEAT_BASIC=2 SEAT_PREMIUM=3 "
            "SEAT_PROVIDER=5");
  // The EnumShape texts above list values only, so the reserved number and name of each enum are
  // checked separately. Reserving stops a later schema from reusing them, but does not stop the
  // number from arriving: OpenEnumsAndUnknownFieldsSurvive parses state 5 and seat 4.
  struct EnumReservation {
    const pb::EnumDescriptor* enumeration;
    int number;
    std::string name;
  };
  const EnumReservation enum_reservations[] = {
      {os::Organization::State_descriptor(), 5, "STATE_TRIALING"},
      {os::Seat_descriptor(), 4, "SEAT_ENTERPRISE"},
  };
  for (const EnumReservation& r : enum_reservations) {
    // Both counts are asserted because element 0 is read next. A single reserved number is a range
    // whose start and end are equal; message ranges differ, as their end is exclusive.
    ASSERT_EQ(r.enumeration->reserved_range_count(), 1);
    EXPECT_EQ(r.enumeration->reserved_range(0)->start, r.number);
    EXPECT_EQ(r.enumeration->reserved_range(0)->end, r.number);  // inclusive
    ASSERT_EQ(r.enumeration->reserved_name_count(), 1);
    EXPECT_EQ(r.enumeration->reserved_name(0), r.name);
  }

  // `message` is relative to the package, with nested types joined by dots. `shape` lists the
  // fields in declaration order, each with its full type name and number, and then the reserved
  // numbers followed by the reserved names.
  struct Case {
    std::string message;
    std::string shape;
  };
  const std::string p = "quellora.orgsvc.v1.";
  const std::string ts = "google.protobuf.Timestamp";
  // Field numbers jump where older numbers are reserved: WorkloadIdentityProvider declares keys=9
  // before audience=6 and reserves 4, 5 and 8. Map fields appear as repeated entry messages,
  // because that is their form on the wire, and the entry types have lines of their own that pin
  // key=1 and value=2.
  const Case cases[] = {
      {"ServiceAccountBinding",
       "string id=1; string name=2; " + p +
           "ServiceAccountBindingIssuer issuer=9; " + p +
           "ClaimCondition subject=10; repeated " + p +
           "ServiceAccountBinding.ClaimsEntry claims=11; " + ts +
           " created_at=7; reserved 3 4 5 6 8"},
      {"WorkloadIdentityProvider",
       "string id=1; string name=2; string issuer=3; " + p +
           "WorkloadIdentityProviderKeys keys=9; string audience=6; " + ts +
           " created_at=7; reserved 4 5 8"},
      {"UpdateWorkloadIdentityProviderRequest.Base",
       "string organization_id=1; string provider_id=2; string name=3; " + p +
           "WorkloadIdentityProviderKeys keys=7; string audience=6; "
           "reserved 4 5"},
      {"SeatUsage",
       p + "Seat seat=1; int64 count=2; int64 quantity=4; optional int64 "
           "scheduled_quantity=5; bool managed_by_quellora=7; bool "
           "assignable=8; reserved 3 6 9 high_water_mark minimum_billable "
           "maximum_billable"},
      {"SeatPriceOffering",
       p + "Seat seat=1; int64 amount_cents=2; int64 included_quantity=5; "
           "reserved 3 4 minimum_billable maximum_billable"},
      {"OrgSeatSettings", p + "Seat default_seat=1; reserved 2 maximums"},
      {"IDPConfig",
       "string idp_qor=1; string pool_qor=2; string org_qor=3; string "
       "name=4; string description=5; repeated string domains=6; bool "
       "active=11; " +
           ts + " created_at=12; " + ts +
           " updated_at=13; repeated string effective_domains=14; " + p +
           "IDPProtocol protocol=15; reserved 7 8 9 10"},
      {"UpdateIDPConfigRequest.Base",
       "string organization_id=1; " + p + "IDPConfig idp_config=2; " +
           "google.protobuf.FieldMask update_mask=3; " + p +
           "IDPProtocolInput protocol=5; reserved 4"},
      {"SCIMToken", "string token_qor=1; string label=2; " + ts +
                        " created_at=4; " + ts +
                        " updated_at=5; reserved 3 idp_qor"},
      {"CreateSCIMTokenRequest.Base",
       "string organization_id=1; string label=2; string pool_qor=3; "
       "reserved 4 idp_qor"},
      {"RegisterServiceAccountKeyRequest.Base",
       "string organization_id=1; string service_account_id=2; string "
       "name=3; " +
           p + "ServiceAccountPublicKey public_key=6; reserved 4 5"},
      {"UpdateServiceAccountBindingRequest.Base",
       "string organization_id=1; string service_account_id=2; string "
       "binding_id=3; string name=4; " +
           p + "ClaimCondition subject=8; repeated " + p +
           "UpdateServiceAccountBindingRequest.Base.ClaimsEntry claims=9; "
           "reserved 5 6 7"},
      {"OrgAuditRecord.MetadataEntry", "string key=1; string value=2"},
      {"SeatCatalogEntry.FeaturesEntry", "string key=1; bool value=2"},
      {"ListServiceAccountMembersResponse",
       "repeated " + p +
           "ServiceAccountMember service_accounts=1; bytes next_cursor=2"},
      {"SeatCommitmentError",
       p + "Seat seat=1; " + p +
           "SeatCommitmentError.BelowUsage below_usage=3 oneof reason; " + p +
           "SeatCommitmentError.SlotNotSold slot_not_sold=6 oneof reason; " +
           p +
           "SeatCommitmentError.NotOnStripe not_on_stripe=7 oneof reason; " +
           p +
           "SeatCommitmentError.ConcurrentChange concurrent_change=8 oneof "
           "reason; " +
           p +
           "SeatCommitmentError.PaymentFailed payment_failed=9 oneof reason; " +
           p +
           "SeatCommitmentError.OverMembershipLimit over_membership_limit=11 "
           "oneof reason; " +
           p +
           "SeatCommitmentError.FreeDowngradeScheduled "
           "free_downgrade_scheduled=13 oneof reason; " +
           p + "SeatCommitmentError.NoSeats no_seats=14 oneof reason; " + p +
           "SeatCommitmentError.SecretsOverAllowance "
           "secrets_over_allowance=15 oneof reason; " +
           p +
           "SeatCommitmentError.PasswordManagerOverAllowance "
           "password_manager_over_allowance=16 oneof reason; reserved 2 4 5 "
           "10 below_minimum not_an_increase not_a_decrease above_maximum"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shape(p + c.message), c.shape) << c.message;
  }
}

// Feeds the messages enum numbers without a name and field numbers without a definition, and
// checks that both are kept and written back unchanged. A reader built from this schema can thus
// pass on data it has no names for.
TEST(OrgSvcShare2Schema, OpenEnumsAndUnknownFieldsSurvive) {
  struct Case {
    pb::Message* message;
    std::string hex;
    std::string text;
  };
  // Declared outside the table because the cases hold plain pointers to them, and because the
  // checks after the loop read the parsed values again.
  os::Organization org;
  os::OrganizationDraft draft;
  os::SeatUsage usage;
  os::IdentityPool pool;
  os::PlanFeatureAccess access;
  os::PriceDiscount discount;
  os::OrgAuditRecord record;
  os::ServiceAccountBinding binding;
  os::WorkloadIdentityProvider provider;
  os::IDPConfig idp;
  os::SCIMToken token;
  os::GetSeatSettingsResponse settings;
  // In the expected text, a field name with a number is a known enum field holding an unnamed
  // value, and a bare field number is an unknown field. The tag gives the number: 50 is (10 << 3)
  // | 0, so 50 04 is default_seat 4. Unknown length-prefixed bytes print as a nested message if
  // they parse as one; 78 and 69 are each a tag with its value cut off, so they print as "x" and
  // "i".
  const Case cases[] = {
      {&org, "28 05", "state: 5"},
      {&draft, "30 01", "6: 1"},
      {&usage, "18 07 30 02", "3: 7 6: 2"},
      {&pool, "50 04", "default_seat: 4"},
      {&access, "20 09", "nudge: 9"},
      {&discount, "20 07", "duration: 7"},
      {&record, "1a 01 78 58 01", "3: \"x\" 11: 1"},
      {&binding, "18 01 40 01", "3: 1 8: 1"},
      {&provider, "20 01 2a 00 40 02", "4: 1 5: \"\" 8: 2"},
      {&idp, "38 01 50 01", "7: 1 10: 1"},
      {&token, "1a 01 69", "3: \"i\""},
      {&settings, "3a 02 04 09", "offered_seats: 4 offered_seats: 9"},
  };
  for (const Case& c : cases) {
    ExpectRoundTrip(c.message, c.hex);
    // This relies on the field-by-name, unknown-by-number layout of the debug text, with unknown
    // fields coming after the known ones.
    EXPECT_EQ(c.message->ShortDebugString(), c.text);
  }
  EXPECT_EQ(org.state(), 5);
  // The 7 that arrived under reserved number 3 stays an unknown field and does not turn up in
  // quantity, which is field 4.
  EXPECT_EQ(usage.quantity(), 0);
  EXPECT_EQ(pool.default_seat(), 4);

  // Unnamed numbers print as bare numbers in JSON; SEAT_PROVIDER by name.
  EXPECT_EQ(ToJson(settings), R"({"offeredSeats":[4,9]})");
  // The same field is used again with a named value: 3a is field 7 with a length, 01 the length
  // and 05 the number of SEAT_PROVIDER.
  settings.clear_offered_seats();
  settings.add_offered_seats(os::SEAT_PROVIDER);
  EXPECT_EQ(Hex(settings.SerializeAsString()), "3a 01 05");
  EXPECT_EQ(ToJson(settings), R"({"offeredSeats":["SEAT_PROVIDER"]})");
  EXPECT_EQ(ToJson(org), R"({"state":5})");
}

// Covers three wire rules the seat messages depend on: when a zero is sent, how repeated enums are
// packed, and which member of a oneof survives.
TEST(OrgSvcShare2Schema, SeatPresencePackingAndOneof) {
  os::SeatUsage usage;
  // quantity has no presence, so setting it to zero is the same as not setting it and writes
  // nothing. scheduled_quantity is declared optional, so its zero is written as 28 00 and can be
  // told from an unset value.
  usage.set_quantity(0);
  EXPECT_EQ(usage.SerializeAsString(), "");
  usage.set_scheduled_quantity(0);
  EXPECT_EQ(Hex(usage.SerializeAsString()), "28 00");
  os::SeatUsage read;
  ASSERT_TRUE(read.ParseFromString(Unhex("28 00")));
  EXPECT_TRUE(read.has_scheduled_quantity());
  ASSERT_TRUE(read.ParseFromString(""));
  EXPECT_FALSE(read.has_scheduled_quantity());

  // Repeated enums go out packed; an unpacked encoding is read too.
  os::GetSeatSettingsResponse settings;
  // 38 is field 7 as a plain varint, one tag for each element. Writing it back gives a single 3a
  // tag with length 02 and both values.
  ASSERT_TRUE(settings.ParseFromString(Unhex("38 01 38 05")));
  ASSERT_EQ(settings.offered_seats_size(), 2);
  EXPECT_EQ(Hex(settings.SerializeAsString()), "3a 02 01 05");

  os::SeatCommitmentError error;
  error.mutable_below_usage()->set_usage(3);
  // Choosing another member of the oneof drops below_usage along with its usage of 3. What is left
  // is 72 00: field 14, empty.
  error.mutable_no_seats();
  EXPECT_FALSE(error.has_below_usage());
  EXPECT_EQ(Hex(error.SerializeAsString()), "72 00");
  // 08 02 is the seat, 72 00 is no_seats and 1a 02 08 05 is below_usage with usage 5. The member
  // that comes last on the wire wins, although its field number is lower.
  ASSERT_TRUE(error.ParseFromString(Unhex("08 02 72 00 1a 02 08 05")));
  EXPECT_EQ(error.reason_case(), os::SeatCommitmentError::kBelowUsage);
  EXPECT_EQ(error.below_usage().usage(), 5);
  EXPECT_EQ(error.seat(), os::SEAT_BASIC);
  // The seat lies outside the oneof, so it can arrive without a reason; readers have to handle
  // REASON_NOT_SET. The reason from the previous parse is gone because parsing clears first.
  ASSERT_TRUE(error.ParseFromString(Unhex("08 03")));
  EXPECT_EQ(error.reason_case(), os::SeatCommitmentError::REASON_NOT_SET);

  EXPECT_EQ(os::SetSeatQuantitiesResponse().SerializeAsString(), "");
  os::SetSeatQuantitiesResponse empty;
  EXPECT_TRUE(empty.ParseFromString(""));
}

// On the wire a map is a list of key and value entries and may repeat a key. These checks pin that
// the last entry wins and that parts missing from an entry take their defaults.
TEST(OrgSvcShare2Schema, MapsKeepTheLastValue) {
  os::SeatCatalogEntry entry;
  // features {"a": true}, then {"a": false}.
  ASSERT_TRUE(entry.ParseFromString(
      Unhex("12 05 0a 01 61 10 01 12 05 0a 01 61 10 00")));
  // Both entries have key "a" (0a 01 61), with 10 01 for true and then 10 00 for false. They
  // collapse into one entry holding false.
  ASSERT_EQ(entry.features_size(), 1);
  EXPECT_FALSE(entry.features().at("a"));
  // A false map value is printed, unlike a plain bool field without presence, which would be left
  // out when false.
  EXPECT_EQ(ToJson(entry), R"({"features":{"a":false}})");
  os::SeatCatalogEntry from_json;
  FromJson(R"({"features":{"a":true,"b":false}})", &from_json);
  ASSERT_EQ(from_json.features_size(), 2);
  EXPECT_TRUE(from_json.features().at("a"));
  EXPECT_FALSE(from_json.features().at("b"));

  os::OrgAuditRecord record;
  ASSERT_TRUE(record.ParseFromString(
      Unhex("42 06 0a 01 6b 12 01 31 42 06 0a 01 6b 12 01 32")));
  // Field 8 carries key "k" twice, with "1" and then "2". The size check shows that the two were
  // merged and not kept side by side.
  ASSERT_EQ(record.metadata_size(), 1);
  EXPECT_EQ(record.metadata().at("k"), "2");

  // An entry without its value holds an empty condition; an empty map
  // writes nothing.
  os::ServiceAccountBinding binding;
  ASSERT_TRUE(binding.ParseFromString(Unhex("5a 03 0a 01 63")));
  // The entry is only 0a 01 63, the key "c". It still counts as an entry, so code reading claims
  // has to expect a condition with no member set.
  ASSERT_EQ(binding.claims_size(), 1);
  EXPECT_EQ(binding.claims().at("c").union_case(),
            os::ClaimCondition::UNION_NOT_SET);
  binding.clear_claims();
  EXPECT_EQ(binding.SerializeAsString(), "");
}

// Pins the number types through their bytes: a changed field type would often still compile but
// would alter the encoding checked here.
TEST(OrgSvcShare2Schema, ScalarEncodings) {
  os::PriceDiscount discount;
  discount.set_percent_off(0.0);
  EXPECT_EQ(discount.SerializeAsString(), "");
  discount.set_percent_off(0.5);
  // Tag 11 is field 2 as a fixed 64-bit value. The double 0.5 is 3fe0000000000000 in hex and is
  // sent lowest byte first.
  EXPECT_EQ(Hex(discount.SerializeAsString()), "11 00 00 00 00 00 00 e0 3f");
  // Removes percent_off, so that the next bytes hold the month count alone.
  discount.Clear();
  // A negative int32 is widened to 64 bits before encoding, so -1 takes ten bytes after the tag
  // and not five.
  discount.set_duration_in_months(-1);
  EXPECT_EQ(Hex(discount.SerializeAsString()),
            "28 ff ff ff ff ff ff ff ff ff 01");

  os::PlanFeatureAccess access;
  // One more than the largest signed 32-bit value, which shows that the field is unsigned. In the
  // varint 80 80 80 80 08 the last byte adds 8 << 28, which is 2147483648; a signed 32-bit field
  // would turn negative and take ten bytes.
  access.set_trial_retention_days(2147483648u);
  EXPECT_EQ(Hex(access.SerializeAsString()), "48 80 80 80 80 08");
  os::PlanFeatureAccess read;
  ASSERT_TRUE(read.ParseFromString(access.SerializeAsString()));
  EXPECT_EQ(read.trial_retention_days(), 2147483648u);

  os::PriceOption option;
  // The same widening as for the month count: -2 ends in fe where -1 ended in ff.
  option.set_trial_days(-2);
  EXPECT_EQ(Hex(option.SerializeAsString()),
            "20 fe ff ff ff ff ff ff ff ff 01");

  // int64 goes out as a JSON string and is read from a string or a number.
  os::ResourceUsage resource;
  resource.set_current(5);
  EXPECT_EQ(ToJson(resource), R"({"current":"5"})");
  os::ResourceUsage parsed;
  FromJson(R"({"softLimit":7})", &parsed);
  EXPECT_EQ(parsed.soft_limit(), 7);
  FromJson(R"({"softLimit":"9"})", &parsed);
  EXPECT_EQ(parsed.soft_limit(), 9);
}

// Related messages share field names but not numbers, so the bytes of one must not be parsed as
// the other; values have to be copied field by field. For example, scopes is 3 in OIDCConfig,
// while 3 is client_secret in OIDCInput.
TEST(OrgSvcShare2Schema, SameNamesOtherNumbers) {
  struct Case {
    // Used only to reach the descriptor; the contents of the message play no part in the table.
    pb::Message* message;
    std::string field;
    int number;
  };
  os::OrganizationAgreement agreement;
  os::TermsOfServiceStatus terms;
  os::IDPProtocol::OIDCConfig oidc_config;
  os::IDPProtocolInput::OIDCInput oidc_input;
  os::ParseIDPMetadataResponse metadata;
  os::IDPProtocolInput::SAML2Input saml_input;
  os::IdentityPool pool;
  os::CreateIdentityPoolRequest::Base create_pool;
  os::ServiceAccountBinding binding;
  os::UpdateServiceAccountBindingRequest::Base update_binding;
  os::WorkloadIdentityProvider provider;
  os::UpdateWorkloadIdentityProviderRequest::Base update_provider;
  const Case cases[] = {
      {&agreement, "acceptance_required", 4},
      {&terms, "acceptance_required", 3},
      {&agreement, "accept_by", 5},
      {&terms, "accept_by", 4},
      {&oidc_config, "scopes", 3},
      {&oidc_input, "scopes", 4},
      {&oidc_input, "client_secret", 3},
      {&metadata, "sso_url", 2},
      {&metadata, "signing_certificates", 3},
      {&saml_input, "sso_url", 3},
      {&saml_input, "signing_certificates", 4},
      {&pool, "name", 3},
      {&pool, "default_seat", 10},
      {&create_pool, "name", 2},
      {&create_pool, "default_seat", 6},
      {&binding, "name", 2},
      {&binding, "subject", 10},
      {&binding, "claims", 11},
      {&update_binding, "name", 4},
      {&update_binding, "subject", 8},
      {&update_binding, "claims", 9},
      {&provider, "keys", 9},
      {&update_provider, "keys", 7},
  };
  for (const Case& c : cases) {
    const pb::FieldDescriptor* field =
        c.message->GetDescriptor()->FindFieldByName(c.field);
    // Fatal, since a renamed field would give a null descriptor that the next line reads.
    ASSERT_NE(field, nullptr) << c.field;
    EXPECT_EQ(field->number(), c.number)
        << c.message->GetDescriptor()->full_name() << "." << c.field;
  }
  // The secret is part of the input form only; the config form has no such field in which it could
  // be returned.
  EXPECT_EQ(os::IDPProtocol::OIDCConfig::descriptor()->FindFieldByName(
                "client_secret"),
            nullptr);

  // The same value gets tag 1a (field 3) here and tag 22 (field 4) in the input form below.
  oidc_config.set_scopes("s");
  EXPECT_EQ(Hex(oidc_config.SerializeAsString()), "1a 01 73");
  oidc_input.set_scopes("s");
  EXPECT_EQ(Hex(oidc_input.SerializeAsString()), "22 01 73");
  metadata.set_sso_url("u");
  metadata.add_signing_certificates("c");
  // 12 01 75 is sso_url as field 2 and 1a 01 63 a certificate as field 3. In SAML2Input number 3
  // is sso_url, so the certificate would land in the wrong field if these bytes were read as that
  // type.
  EXPECT_EQ(Hex(metadata.SerializeAsString()), "12 01 75 1a 01 63");
}

// Checks for each oneof that setting or reading a second member removes the first, both through
// the setters and on the wire.
TEST(OrgSvcShare2Schema, OneofsHoldTheLastMember) {
  os::ServiceAccountPublicKey key;
  // The input carries jwk "j" and then pem "p", and pem is kept.
  ASSERT_TRUE(key.ParseFromString(Unhex("0a 01 6a 12 01 70")));
  EXPECT_EQ(key.union_case(), os::ServiceAccountPublicKey::kPem);
  key.set_jwk("j");
  EXPECT_FALSE(key.has_pem());
  EXPECT_EQ(Hex(key.SerializeAsString()), "0a 01 6a");

  os::WorkloadIdentityProviderKeys keys;
  // Here field 2 comes first and field 1 second, and field 1 is kept. Arrival order decides, not
  // the field number.
  ASSERT_TRUE(keys.ParseFromString(Unhex("12 01 6b 0a 01 75")));
  EXPECT_EQ(keys.union_case(), os::WorkloadIdentityProviderKeys::kJwksUri);

  os::ServiceAccountBindingIssuer issuer;
  ASSERT_TRUE(issuer.ParseFromString(Unhex("12 00 0a 01 70")));
  EXPECT_EQ(issuer.provider_id(), "p");
  // The builtin member is written as 12 00 even with nothing in it: its presence alone says which
  // kind of issuer is meant, and it replaces provider_id "p".
  issuer.mutable_builtin();
  EXPECT_EQ(Hex(issuer.SerializeAsString()), "12 00");

  os::IDPProtocol protocol;
  EXPECT_EQ(protocol.SerializeAsString(), "");
  protocol.mutable_oidc()->set_issuer("i");
  // Switching to saml2 discards the whole oidc config, including the issuer just set. Going back
  // to oidc would start from an empty one.
  protocol.mutable_saml2();
  EXPECT_FALSE(protocol.has_oidc());
  EXPECT_EQ(Hex(protocol.SerializeAsString()), "12 00");
  os::IDPProtocolInput input;
  ASSERT_TRUE(input.ParseFromString(""));
  EXPECT_EQ(input.union_case(), os::IDPProtocolInput::UNION_NOT_SET);
  input.mutable_saml2();
  input.mutable_oidc();
  EXPECT_EQ(Hex(input.SerializeAsString()), "0a 00");

  os::LockStatus lock;
  EXPECT_EQ(lock.SerializeAsString(), "");
  // The state is told by which member is present, 0a 00 for locked and 12 00 for unlocked. A
  // status with neither writes no bytes, so it is a third case that a reader can tell from
  // unlocked.
  lock.mutable_locked();
  EXPECT_EQ(Hex(lock.SerializeAsString()), "0a 00");
  lock.mutable_unlocked();
  EXPECT_EQ(Hex(lock.SerializeAsString()), "12 00");
}

// Pins the JSON names that clients see, including where the capitals fall in allowIdpInitiated and
// spEntityId.
TEST(OrgSvcShare2Schema, JsonNames) {
  os::IDPProtocol protocol;
  // Set first but printed second: the output follows the fields' numbers and not the order of the
  // calls.
  protocol.mutable_saml2()->set_allow_idp_initiated(true);
  protocol.mutable_saml2()->set_sso_url("u");
  protocol.mutable_saml2()->set_sp_entity_id("e");
  EXPECT_EQ(ToJson(protocol),
            R"({"saml2":{"ssoUrl":"u","allowIdpInitiated":true,)"
            R"("spEntityId":"e"}})");

  os::CreateSCIMTokenResponse created;
  created.set_bearer_token("t");
  EXPECT_EQ(ToJson(created), R"({"bearerToken":"t"})");
  os::SCIMUser user;
  user.set_external_id("x");
  user.set_user_name("n");
  user.set_display_name("d");
  EXPECT_EQ(ToJson(user),
            R"({"externalId":"x","userName":"n","displayName":"d"})");

  os::SetDomainCaptureModeRequest capture;
  capture.mutable_base()->set_capture_mode(
      static_cast<os::DomainCaptureMode>(1));
  // The 24 characters end with the quote that opens the value. That is enough to show that number
  // 1 has a name, because an unnamed number is printed without quotes, and the name itself is left
  // open.
  EXPECT_EQ(ToJson(capture).substr(0, 24), R"({"base":{"captureMode":")");
  os::SetDomainCaptureModeResponse answer;
  // A message field that is present but empty prints as {} and is not dropped.
  answer.mutable_domain_verification();
  EXPECT_EQ(ToJson(answer), R"({"domainVerification":{}})");
}

// The first checks pin that these answers and requests are zero bytes long, so a receiver must
// accept an empty body as a complete message.
TEST(OrgSvcShare2Schema, EmptyMessagesAndSeparateConfigs) {
  EXPECT_EQ(os::DeleteIdentityPoolResponse().SerializeAsString(), "");
  EXPECT_EQ(os::DeleteSCIMTokenResponse().SerializeAsString(), "");
  EXPECT_EQ(os::ReleaseDomainResponse().SerializeAsString(), "");
  EXPECT_EQ(os::GetTermsOfServiceStatusRequest().SerializeAsString(), "");
  EXPECT_EQ(os::ListOrganizationsRequest::Base().SerializeAsString(), "");

  // email and slack_app are separate fields; event scopes are packed.
  os::UpdateAuditForwardingPolicyRequest::Base base;
  base.mutable_email();
  base.mutable_slack_app();
  base.add_event_scopes(static_cast<os::AuditEventScope>(1));
  base.add_event_scopes(static_cast<os::AuditEventScope>(2));
  // Output runs by field number, not by call order: 22 02 01 02 is field 4 with both scopes
  // packed, then 32 00 and 3a 00 are the two empty configs as fields 6 and 7. Had they been
  // members of a oneof, only the one set last would be left.
  EXPECT_EQ(Hex(base.SerializeAsString()), "22 02 01 02 32 00 3a 00");
  os::UpdateAuditForwardingPolicyRequest::Base read;
  ASSERT_TRUE(read.ParseFromString(base.SerializeAsString()));
  EXPECT_TRUE(read.has_email());
  EXPECT_TRUE(read.has_slack_app());
  EXPECT_EQ(read.event_scopes_size(), 2);
}

// Checks the one service of the share: where it is declared, its single method, the method's types
// and its options.
TEST(OrgSvcShare2Schema, MetadataService) {
  const pb::ServiceDescriptor* service =
      ::qo::proto::Pool()->FindServiceByName(
          "quellora.orgsvc.v1.IDPMetadataService");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->file()->name(),
            "quellora/orgsvc/v1/idp_metadata_service.proto");
  // The service file only imports its messages; ParseIDPMetadataRequest and its response are
  // declared in parse_idp_metadata.proto.
  EXPECT_EQ(service->file()->message_type_count(), 0);
  EXPECT_EQ(service->options().ByteSizeLong(), 0u);
  ASSERT_EQ(service->method_count(), 1);
  const pb::MethodDescriptor* method = service->method(0);
  EXPECT_EQ(method->name(), "ParseIDPMetadata");
  // Compares descriptor addresses, not names, so it also shows that the pool hands out the same
  // descriptors the generated classes use. An equal schema loaded into a separate pool would fail
  // here.
  EXPECT_EQ(method->input_type(), os::ParseIDPMetadataRequest::descriptor());
  EXPECT_EQ(method->output_type(), os::ParseIDPMetadataResponse::descriptor());
  EXPECT_FALSE(method->client_streaming());
  EXPECT_FALSE(method->server_streaming());
  EXPECT_FALSE(method->options().deprecated());
  // IDEMPOTENT says that repeating a call has the same effect as making it once. It is weaker than
  // NO_SIDE_EFFECTS, so changing one to the other alters what callers may assume.
  EXPECT_EQ(method->options().idempotency_level(),
            pb::MethodOptions::IDEMPOTENT);
  // Works on a copy, as CountIn does: with the expected option cleared, zero bytes shows that no
  // other option is set on the method.
  pb::MethodOptions rest = method->options();
  rest.clear_idempotency_level();
  EXPECT_EQ(rest.ByteSizeLong(), 0u);
}

}  // namespace
